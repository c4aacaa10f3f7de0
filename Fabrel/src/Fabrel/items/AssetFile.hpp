// Fabrel/items/AssetFile.hpp - the attribute through which an item refers to a
// stored file: its value is the lowercase hexadecimal public hash of the
// asset, empty for none.
//
// On a client replica the attribute resolves its hash against the client's
// asset store (`localPath` once the local copy is verified), republishes the
// transfer state of the document's asset node of that hash, and sets new
// assets: it imports a file or buffer into the store and asks the server to
// point the attribute at it. It never assigns its own value; the server
// writes it and the change arrives through synchronisation.
#pragma once

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/elements/AssetNode.hpp>

#include <Attrix/AttributeAsset.hpp>
#include <Attrix/Event.hpp>

#include <Async/Future.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace Tandel
{
  class DocumentConnection;
  class MainThreadExecutor;
}

namespace Wendrel
{
  class TypeRegistry;
}

class QFile;

namespace Fabrel
{
  class AssetFile : public Attrix::AttributeAsset
  {
  public:
    using ItemPtr = std::shared_ptr<Tandel::AssetStorage::Item>;
    using StateEvent = Attrix::Event<Tandel::AssetNode::ClientState, std::pair<uint64_t, uint64_t>, QString>;
    using ImportStep = std::function<Async::Future<ItemPtr>(std::shared_ptr<Tandel::AssetStorage>)>;

    /// The two outcomes of a set operation.
    struct SetAssetFuture
    {
      /// The store item (null when the reference is cleared), once the
      /// request was handed to the document connection.
      Async::Future<ItemPtr> item;
      /// When the server answered the request.
      Async::Future<Async::Unit> done;
    };

    AssetFile(Attrix::Node& host, const QByteArray& name);
    /// Without a host: unattached until the owner adds it.
    explicit AssetFile(const QByteArray& name);
    ~AssetFile() override;

    /// Binds the attribute to an open document: its store, its main-thread
    /// executor and its asset node; starts a set operation that was waiting.
    void initialize(Tandel::DocumentConnection& connection);

    /// The store side alone: resolves the value against `store`, with the
    /// store's and the item's events delivered through `executor`.
    /// `initialize` does this with the document's store and executor.
    void bindStore(const std::shared_ptr<Tandel::AssetStorage>& store,
                   std::shared_ptr<Tandel::MainThreadExecutor> executor);

    /// Set operations. Before the item has joined a document the operation
    /// waits and starts in `initialize`; a newer one interrupts a waiting
    /// one ("Operation interrupted").
    SetAssetFuture setAsset(ItemPtr item);
    SetAssetFuture setAssetFromBuffer(const QByteArray& data, const QString& name);
    /// Copies the file into the store.
    SetAssetFuture setAssetFromFile(const QString& path, const QString& name);
    /// Moves the file into the store.
    SetAssetFuture setAssetFromTemporaryFile(const QString& path, const QString& name);
    /// Copies an opened file into the store, reading only its descriptor:
    /// the file is never opened again by name. The file stays open until the
    /// copy ended.
    SetAssetFuture setAssetFromOpenFile(std::shared_ptr<QFile> file, const QString& name);
    /// Asks the server to clear the reference.
    void reset();

    /// The bound node's client state; NotInitialized when none is bound.
    [[nodiscard]] Tandel::AssetNode::ClientState state() const;
    [[nodiscard]] Tandel::AssetNode* assetNode() const;
    /// The current store item; null when none or expired.
    [[nodiscard]] ItemPtr item() const;
    [[nodiscard]] QByteArray publicHashBin() const;
    [[nodiscard]] QString publicHashHex() const;
    /// The first 12 lowercase hex digits; empty when no asset is set.
    [[nodiscard]] QString publicHashHexShort() const;

    /// Raised with the bound node's client state, progress and message.
    StateEvent& onStateChanged();
    /// The absolute path of the verified local copy (user layer); empty
    /// while the asset is absent or not verified.
    Attrix::AttributeT<QString>& localPath();
    const Attrix::AttributeT<QString>& localPath() const;

    /// Lets the serializer lookup by exact class find the asset type.
    static void registerType(Wendrel::TypeRegistry& registry);

  private:
    void valueChanged();
    void updateListeners();
    void updateItem(const ItemPtr& item);
    void findAssetNode(Tandel::DocumentConnection& connection);
    void initAssetNode(Tandel::AssetNode* node);
    void assetNodeDeleted();
    SetAssetFuture queueItem(ImportStep step);
    Async::Future<ItemPtr> startSet(std::shared_ptr<Tandel::DocumentConnection> connection,
                                    Async::Future<ItemPtr> item);

    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
