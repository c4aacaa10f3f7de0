// Tandel/sync/ServerDocumentConnectionPrivate.hpp - the state of a document
// connection, shared by its source files. Not part of the engine's interface.
#pragma once

#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <Tandel/base/MemTracker.hpp>
#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/sync/ForwardedTransaction.hpp>
#include <Tandel/sync/HolderT.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QHash>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace Tandel
{
  class ClientConnection;
  class DocumentStorage;
  class MessageStatistics;
  class StorageServer;

  /// A node-sync message that the document connection writes: its type and a
  /// function that writes its fields. The server never reads these back.
  class WrittenMessage : public MessageObject
  {
  public:
    WrittenMessage(MessageType type, std::function<void(MessageWriter&)> fields)
      : m_type(type), m_fields(std::move(fields))
    {
    }
    void read(MessageReader&) override;
    void write(MessageWriter& writer) const override;

  private:
    MessageType m_type;
    std::function<void(MessageWriter&)> m_fields;
  };

  /// What a document connection needs of its client connection, in one place.
  namespace ClientAccess
  {
    /// The stream the document connections and the node-sync handler send on.
    constexpr int NodeSyncStream = 2;

    uint32_t connectionId(const ClientConnection* client);
    /// Null when the server is gone (shutting down).
    std::shared_ptr<StorageServer> server(const ClientConnection* client);
    /// Hands the bytes to the transport for stream 2; false without a transport.
    bool sendNodeSync(ClientConnection* client, const QByteArray& bytes);
    /// The fan-out's memory hint towards the node-sync stream (see
    /// ClientConnection::prefetchForSend).
    void prefetchNodeSync(const ClientConnection* client, int step);
    MessageStatistics* statistics(ClientConnection* client);
    uint32_t protocolVersion(const ClientConnection* client);
    QByteArray peerAddress(const ClientConnection* client);
    void stopAfterError(ClientConnection* client, const QString& reason);
    /// The version of a data-model module the client announced, or none.
    std::optional<uint32_t> migrationVersion(const ClientConnection* client, const QByteArray& module);
    /// The acting user's id and name (for log lines and rules).
    int64_t userId(const ClientConnection* client);
    QByteArray userName(const ClientConnection* client);
  } // namespace ClientAccess

  /// Longest texts of the outgoing messages, and the largest value.
  constexpr unsigned GuidMaxLength = 100;
  constexpr unsigned TypeNameMaxLength = 100;
  constexpr unsigned NameMaxLength = 128;
  constexpr unsigned ValueMaxLength = 100000000;

  class ServerDocumentConnection::D
  {
  public:
    D(ServerNodeSyncHandler* handler, ClientConnection* client, std::shared_ptr<ServerDocument> document,
      uint32_t wireId, bool viewOnly);

    ServerNodeSyncHandler* handler;
    ClientConnection* client;
    std::shared_ptr<ServerDocument> document;
    PermissionManager* permissionManager = nullptr;
    std::shared_ptr<ServerNode> clientTransientRoot;
    uint32_t documentWireId;
    bool viewOnly;
    AttributeIdTable attributes;
    NodeIdTable nodes;
    /// One counter for nodes and attributes; ids are never given twice.
    uint32_t nextWriteId = 1;
    /// Set once every 32-bit id has been given.
    bool writeIdsExhausted = false;
    std::unique_ptr<ServerTransaction> transaction;
    uint64_t outgoingTransactionId = 0;
    QHash<uint64_t, ForwardedTransaction> forwardedTransactions;
    bool waitingForDocument = false;
    /// Set while the destructor runs the delete listeners.
    bool destroying = false;
    bool documentWritten = false;
    /// Set when a rewrite of the document dropped the ids of the tree it
    /// replaced (a reload from the store), until a transaction of the client
    /// passes its validation again.
    bool treeReplaced = false;
    Wendrel::BundleCore bundle;
    MessageWriter writer;
    std::shared_ptr<DocumentStorage> documentStorage;
    std::map<ServerDocument*, std::function<void()>> deleteListeners;
    std::set<std::shared_ptr<ServerAttribute>> lockedAttributes;
    /// Every listener the connection registers is tied to this token, so
    /// that none is called once the connection is gone.
    std::shared_ptr<int> listenerOwner = std::make_shared<int>(0);
    /// This client's adapter to the document's live video streams.
    std::shared_ptr<ServerDocumentConnectionVideoStreams> videoStreams;
    MemTracker tracker{"ServerDocumentConnection"};
    /// The "canvas-id" attributes of a client state that were examined for
    /// this client (shown or kept from it) that name one canvas, with the
    /// canvas's entry in the folder tree.
    struct CanvasReferences
    {
      std::weak_ptr<ServerNode> entry;
      std::set<std::weak_ptr<ServerAttribute>, std::owner_less<std::weak_ptr<ServerAttribute>>> attributes;
    };
    /// By the entry's id. Each attribute is looked at again when the rights
    /// on its entry or on a folder above it change, so that a share shows it
    /// and a revoked right takes it back.
    std::map<uint64_t, CanvasReferences> canvasReferences;
    /// The folder-tree entry of this canvas, found on the first change of
    /// rights and looked up again once it is gone.
    std::weak_ptr<ServerNode> canvasEntry;
  };
} // namespace Tandel
