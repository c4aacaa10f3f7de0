// DocumentTestSupport.hpp - a small engine server for document tests and a
// document connection that records what the document tells it.
#pragma once

#include "support/TandelTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/documents/DocumentHandlerInterface.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentSubscriber.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/documents/StorageServer.hpp>

#include <Async/ManualExecutor.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <memory>

namespace TandelTest
{
  /// The engine server as documents and their registry see it.
  class DocServer : public Tandel::StorageServer
  {
  public:
    std::shared_ptr<Tandel::ServerDocumentTypes> types = std::make_shared<Tandel::ServerDocumentTypes>();
    std::shared_ptr<Async::ManualExecutor> main = std::make_shared<Async::ManualExecutor>();
    Wendrel::TypeRegistry registry;
    std::shared_ptr<Tandel::AssetStorage> assets;
    std::weak_ptr<Tandel::ServerDocuments> registryOfDocuments;
    std::weak_ptr<Tandel::DocumentStorage> storage;
    QList<std::shared_ptr<Tandel::DocumentHandlerInterface>> handlers;

    std::shared_ptr<Tandel::ServerDocumentTypes> documentTypes() const override { return types; }
    bool isStartupListingDone() const override { return true; }
    bool hasAssetStore() const override { return bool(assets); }
    QSet<QByteArray> assetHashesStoredBefore(const QDateTime&) override { return {}; }
    void deleteAssets(const QSet<QByteArray>&) override {}
    std::shared_ptr<Async::Executor> mainThreadExecutor() const override { return main; }
    const Wendrel::TypeRegistry* typeRegistry() const override { return &registry; }
    std::shared_ptr<Tandel::ServerDocuments> documents() const override { return registryOfDocuments.lock(); }
    std::shared_ptr<Tandel::DocumentStorage> db() const override { return storage.lock(); }
    std::shared_ptr<Tandel::AssetStorage> assetStorage() const override { return assets; }
    QList<std::shared_ptr<Tandel::DocumentHandlerInterface>> documentHandlers() const override { return handlers; }
  };

  /// Records each call as one line ("nodeDeleted <guid>", ...).
  class RecordingConnection : public Tandel::ServerDocumentSubscriber
  {
  public:
    explicit RecordingConnection(uint32_t id) : m_id(id) {}
    /// Tells the document it is gone, as a real connection does.
    ~RecordingConnection() override;

    QStringList calls;
    bool waiting = false;
    int documentsWritten = 0;
    QString failure;
    /// Runs inside the next fan-out call, once.
    std::function<void()> duringNextCall;
    /// The steps of the fan-out's memory hints, in the order they came.
    mutable QList<int> prefetchSteps;

    void prefetchForChange(int step) const override { prefetchSteps << step; }

    uint32_t connectionId() const override { return m_id; }
    const Tandel::ClientConnection* client() const override { return nullptr; }
    QByteArray peerAddress() const override { return "127.0.0.1"; }
    void attributeSimpleChanged(const std::shared_ptr<Tandel::ServerAttributeSimple>& a) override;
    void attributeVectorChanged(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c) override;
    void attributeVectorElementChanged(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c,
                                       int i) override;
    void attributeVectorElementErased(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c, int i) override;
    void attributeVectorElementInserted(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c,
                                        int i) override;
    void childAttributeAdded(const std::shared_ptr<Tandel::ServerNode>& node,
                             const std::shared_ptr<Tandel::ServerAttribute>& a) override;
    void childNodeAdded(const std::shared_ptr<Tandel::ServerNode>& parent,
                        const std::shared_ptr<Tandel::ServerNode>& child) override;
    void parentChange(const std::shared_ptr<Tandel::ServerNode>& node,
                      const std::shared_ptr<Tandel::ServerNode>& parent) override;
    void nodeDeleted(const std::shared_ptr<Tandel::ServerNode>& node) override;
    void attributeLocked(const std::shared_ptr<Tandel::ServerAttribute>& a) override;
    void attributeUnLocked(const std::shared_ptr<Tandel::ServerAttribute>& a) override;
    void deliverEventToNode(const std::shared_ptr<Tandel::ServerNode>&, const QByteArray& event,
                            const QByteArray&) override;
    void sendTransactionBegin(uint64_t id) override;
    void sendTransactionEnd(uint64_t id) override;
    void forgetIntroducedNodeRecursive(const std::shared_ptr<Tandel::ServerNode>& node) override;
    void writeDocumentToClient(const std::shared_ptr<Tandel::ServerDocument>& document) override;
    void setWaitingForDocument(bool w) override { waiting = w; }
    bool isDocumentWritten() const override { return true; }
    void documentLoadFailed(const QString& reason) override;
    void addDeleteListener(Tandel::ServerDocument* document, std::function<void()> callback) override;
    void removeDeleteListener(Tandel::ServerDocument* document) override;

  private:
    void record(const QString& line);
    uint32_t m_id;
    std::map<Tandel::ServerDocument*, std::function<void()>> m_deleteListeners;
  };

  /// A node of the document with that guid, type and name.
  std::shared_ptr<Tandel::ServerNode> makeNode(Tandel::ServerDocument* document, const QByteArray& guid,
                                               const QByteArray& type = "test_item");
  /// A new document of the server with a root node (guid "root").
  std::shared_ptr<Tandel::ServerDocument> makeDocument(const std::shared_ptr<DocServer>& server,
                                                       const QByteArray& id = "doc");
  QByteArray encodeValue(const Wendrel::TypeRegistry& registry, uint32_t type, const QVariant& value);
  /// Runs the Qt events and the executor until `done` or the time-out.
  bool processUntil(Async::ManualExecutor& executor, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
} // namespace TandelTest
