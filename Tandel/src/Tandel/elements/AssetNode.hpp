// Tandel/elements/AssetNode.hpp - the element type "asset_node".
#pragma once

#include <Tandel/elements/Element.hpp>

#include <Attrix/Event.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <utility>

namespace Tandel
{
  class AssetStorageItem;

  /// The element of one asset in a client document, named by the lower-case
  /// hexadecimal text of the asset's public hash. The server writes its five
  /// attributes: "size", "received-size", "server-state" (stored and sent
  /// under the names "not-initialized", "idle", "receiving" and "ready"),
  /// "original-filename" and "connection-id".
  ///
  /// On a client the node joins them with the client's own copy of the asset
  /// and with the transfers of its connection: once initialised it starts a
  /// download when the server has the file and this client lacks it, and an
  /// upload when this client has it and the server waits for it, and it
  /// reports every change of its client state through `clientStateChanged`.
  /// That logic lives with the client's assets (client/assets/ClientAssetNode.cpp).
  ///
  /// The client state, the error message and the store item are kept on the
  /// thread of the document's main-thread executor; the read accessors take
  /// no lock and compute nothing.
  class AssetNode : public Element
  {
  public:
    enum ServerState : int
    {
      NotInitialized = 0,
      Idle = 1,
      Receiving = 2,
      Ready = 3,
    };

    /// Where this client stands with the asset's file.
    enum class ClientState : int32_t
    {
      NotInitialized = 0,
      Downloading = 1,
      Uploading = 2,
      WaitingForUpload = 3,
      Ready = 4,
      Error = 5,
    };

    /// Bytes done and bytes in all of the transfer.
    using Progress = std::pair<uint64_t, uint64_t>;
    using ClientStateEvent = Attrix::Event<ClientState, Progress, QString>;

    AssetNode();
    ~AssetNode() override;

    /// Binds the node to its document's client connection: its id, its
    /// transfer events and the process-wide download event; then raises the
    /// document's `assetNodeInitialized` with the node.
    void initialize(DocumentConnection& connection) override;

    /// "Not initialized", "Idle", "Receiving", "Ready"; "Unknown state" for
    /// any other value.
    [[nodiscard]] static QString serverStateStr(int32_t state);

    // The server's attributes.
    [[nodiscard]] uint64_t size() const;
    [[nodiscard]] uint64_t receivedSize() const;
    [[nodiscard]] ServerState serverState() const;
    [[nodiscard]] QString originalFilename() const;
    /// The connection whose upload the server receives (state Receiving).
    [[nodiscard]] uint32_t uploaderConnectionId() const;

    /// The node's name decoded from hexadecimal: the 32-byte public hash.
    [[nodiscard]] QByteArray publicHashBin() const;

    /// "Not initialized", "Downloading", "Uploading", "Waiting for other
    /// client to upload the file", "Ready", "Error"; "Unknown state" for any
    /// other value.
    [[nodiscard]] static QString clientStateStr(int32_t state);

    /// The stored client state.
    [[nodiscard]] ClientState clientState() const;
    /// The stored error message itself: the reference stays valid while the
    /// node lives and shows every later change; copy it to keep the text.
    [[nodiscard]] const QString& errorMessage() const;
    /// A new reference to the store item; empty when the node has none.
    [[nodiscard]] std::shared_ptr<AssetStorageItem> item() const;
    /// Bytes done and in all, as last reported.
    [[nodiscard]] Progress progress() const;

    /// Raised with the state, the progress and the error text whenever one
    /// of them changed.
    ClientStateEvent& clientStateChanged();

    // Used by the node's transfer logic.
    /// Stores the state, progress and message; raises `clientStateChanged`
    /// when any of them differs from what was last reported.
    void setClientState(ClientState state, Progress progress, const QString& errorMessage);
    void setItem(std::shared_ptr<AssetStorageItem> item);

  private:
    /// Any of the five attributes changed.
    void attributeChanged();
    /// Starts a download or an upload when the states call for it, else
    /// recomputes the client state.
    void check();
    void updateClientState();
    void setClientState(ClientState state);

    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Tandel
