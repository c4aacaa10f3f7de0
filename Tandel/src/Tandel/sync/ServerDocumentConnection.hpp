// Tandel/sync/ServerDocumentConnection.hpp - one client's open document on the
// server: the ids the client knows the document's nodes and attributes by,
// the introductions of nodes and attributes before their first use, every
// change of the document turned into node-sync messages for this client, the
// client's transactions, held locks and transient root.
//
// The node-sync handler of the client connection creates one per subscribed
// document (keyed by the client's wire id for it), hands it the client's
// actions and finishes it when the client unsubscribes or goes away. The
// document keeps a plain pointer to it and calls the fan-out operations of
// `ServerDocumentSubscriber`. It reaches its client through the
// `ClientConnection` interface and the engine through the engine services
// (`StorageServer`), never the concrete connection or server.
#pragma once

#include <Tandel/sync/ServerDocumentConnectionBase.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QString;

namespace Async
{
  template <typename T>
  class Future;
}

namespace Tandel
{
  class AssetStorageItem;
  class AttributeIdTable;
  class MessageAssetDuplicate;
  class MessageAssetSet;
  class MessageObject;
  class NodeIdTable;
  class PermissionManager;
  class ServerAttribute;
  class ServerAttributeSimple;
  class ServerAttributeVectorContainer;
  class ServerDocument;
  class ServerNode;
  class ServerNodeSyncAction;
  class ServerNodeSyncHandler;
  class ClientConnection;
  class ServerTransaction;
  class ServerTransactionState;
  class StorageServer;
  struct ForwardedTransaction;

  /// Used on the main thread only; always owned by a shared pointer (made by
  /// `create`).
  class ServerDocumentConnection final : public ServerDocumentConnectionBase,
                                         public std::enable_shared_from_this<ServerDocumentConnection>
  {
  public:
    /// What `ensureThatAttributeIsIntroduced` did.
    enum IntroduceResult : int
    {
      /// The client knew the attribute already; nothing was sent.
      AttributeAlreadyKnown = 0,
      /// Introduced now.
      AttributeIntroduced = 1,
      /// Not introduced (not written yet, not supported, not visible, or its
      /// host could not be introduced); nothing about it may be sent.
      AttributeNotIntroduced = 2,
    };

    /// Constructs the connection and registers its listeners. `handler` and
    /// `client` are not owned and must outlive it.
    static std::shared_ptr<ServerDocumentConnection> create(ServerNodeSyncHandler* handler, ClientConnection* client,
                                                            std::shared_ptr<ServerDocument> document,
                                                            uint32_t documentWireId, bool viewOnly);
    /// Runs the remaining delete listeners (each document drops the
    /// connection from its list) before the members go.
    ~ServerDocumentConnection() override;
    ServerDocumentConnection(const ServerDocumentConnection&) = delete;
    ServerDocumentConnection& operator=(const ServerDocumentConnection&) = delete;

    // Identity.

    /// The client connection's id: the lock holder id of this client and the
    /// client id passed to every value setter on its behalf.
    [[nodiscard]] uint32_t connectionId() const override;
    [[nodiscard]] const ClientConnection* client() const override;
    [[nodiscard]] ClientConnection* clientConnection() const;
    [[nodiscard]] ServerNodeSyncHandler* nodeSyncHandler() const;
    [[nodiscard]] QByteArray peerAddress() const override;
    [[nodiscard]] std::shared_ptr<ServerDocument> document() const override;
    /// The protocol version negotiated with the client.
    [[nodiscard]] uint32_t protocolVersion() const override;
    [[nodiscard]] ServerDocumentConnection& documentConnection() override;
    [[nodiscard]] std::weak_ptr<ServerDocumentConnectionBase> weakConnection() override;
    /// The client's id for this document on the node-sync stream.
    [[nodiscard]] uint32_t documentWireId() const;
    /// This client's adapter to the document's live video streams, made by
    /// the initialisation; null without a video-stream handler or registry.
    [[nodiscard]] std::shared_ptr<ServerDocumentConnectionVideoStreams> videoStreams() const override;
    /// The server's permission manager taken at construction; null when the
    /// server was gone or has none.
    [[nodiscard]] PermissionManager* permissionManager() const;

    /// A view-only connection changes nothing but transient nodes of a canvas
    /// (and their attributes). The flag may change while the connection lives.
    [[nodiscard]] bool isViewOnly() const;
    void setViewOnly(bool viewOnly);

    // Id tables. Write ids are the server's ids in messages to the client
    // (from 1, one counter for nodes and attributes, never reused); read ids
    // are the client's ids in its own messages.

    /// The write id the next introduction gets.
    [[nodiscard]] uint32_t nextWriteId() const;
    /// Returns the next write id and advances the counter. Throws
    /// std::overflow_error once the 32-bit range is used up (an id is never
    /// given twice).
    uint32_t takeNextWriteId();
    /// 0 when the node (attribute) is not introduced to this client.
    [[nodiscard]] uint32_t nodeWriteId(const ServerNode& node) const;
    [[nodiscard]] uint32_t attributeWriteId(const ServerAttribute& attribute) const;
    /// Null when the client has no object under that id.
    [[nodiscard]] std::shared_ptr<ServerNode> nodeByReadId(uint32_t readId) const;
    [[nodiscard]] std::shared_ptr<ServerAttribute> attributeByReadId(uint32_t readId) const;
    [[nodiscard]] std::shared_ptr<ServerNode> nodeByWriteId(uint32_t writeId) const;
    [[nodiscard]] std::shared_ptr<ServerAttribute> attributeByWriteId(uint32_t writeId) const;
    [[nodiscard]] std::shared_ptr<ServerNode> nodeByGuid(const QByteArray& guid) const;
    /// The tables themselves: the node-sync actions bind the client's read ids
    /// in them.
    [[nodiscard]] NodeIdTable& nodeIds() override;
    [[nodiscard]] const NodeIdTable& nodeIds() const;
    [[nodiscard]] AttributeIdTable& attributeIds() override;
    [[nodiscard]] const AttributeIdTable& attributeIds() const;
    /// Removes the attribute from the attribute table (every index).
    void forgetAttribute(const ServerAttribute& attribute);

    // Writing the document and introductions.

    /// Sets the document-written mark without writing: a brand-new document
    /// that the client itself fills.
    void markDocumentWritten();
    [[nodiscard]] bool isDocumentWritten() const override;
    [[nodiscard]] bool isWaitingForDocument() const;
    void setWaitingForDocument(bool waiting) override;
    /// Sends the whole document: document begin, the root's and the transient
    /// root's subtrees (parents first, children by name), document end.
    /// A second write (after a reload from the store) first drops the ids
    /// of the nodes and attributes of the tree the loaded one replaced: a
    /// change the client made to its old copy before the new one reached it
    /// names ids that no longer resolve, and is refused instead of going
    /// into a tree the document no longer holds.
    void writeDocumentToClient(const std::shared_ptr<ServerDocument>& document) override;
    void documentLoadFailed(const QString& reason) override;
    [[nodiscard]] bool hasReplacedTree() const override;
    void clearReplacedTree() override;

    /// Introduces the node when the client does not know it (or `force`):
    /// unknown ancestors first, with `withChildren` its attributes and
    /// subtree too. True when the client knows the node afterwards. Throws
    /// std::invalid_argument "ServerDocumentConnection::ensureThatNodeIsIntroduced
    /// # Still waiting for document", "... # Null node", "... # Node misses the
    /// name" or "... # Node misses the type".
    bool ensureThatNodeIsIntroduced(const std::shared_ptr<ServerNode>& node, bool withChildren, bool force,
                                    bool idOnly);
    /// Throws std::invalid_argument "ServerDocumentConnection::ensureThatAttributeIsIntroduced
    /// # Unknown attribute type" for an attribute that is neither simple nor a vector.
    IntroduceResult ensureThatAttributeIsIntroduced(const std::shared_ptr<ServerAttribute>& attribute, bool force,
                                                    bool idOnly);
    /// Drops the node, its attributes and its subtree from the id tables;
    /// sends nothing.
    void forgetIntroducedNodeRecursive(const std::shared_ptr<ServerNode>& node) override;
    /// Takes the node out of the client's view: its introduced descendants
    /// first (children before parents), each announced as hidden and forgotten.
    void hideNode(const std::shared_ptr<ServerNode>& node);

    // Permissions, visibility and what the client's data model supports.

    /// Whether this client may apply an attribute message of that type (100,
    /// 101, 103, 104, 105, 800) to the attribute; `host` null means the
    /// attribute's own host.
    bool isAllowed(uint32_t messageType, const std::shared_ptr<ServerAttribute>& attribute,
                   const std::shared_ptr<ServerNode>& host);
    /// Whether this client may apply a node message of that type (20, 23, 24,
    /// 26) to the node under `newHost` (the new parent for 23 and 24; may be null).
    bool isAllowed(uint32_t messageType, const std::shared_ptr<ServerNode>& node,
                   const std::shared_ptr<ServerNode>& newHost);
    [[nodiscard]] bool isNodeVisibleToClient(const std::shared_ptr<ServerNode>& node) const;
    [[nodiscard]] bool isAttributeVisibleToClient(const std::shared_ptr<ServerAttribute>& attribute) const;
    /// Whether the client's data-model versions know the node's type. Throws
    /// std::invalid_argument for a node whose type the document does not
    /// define (unless transient) or whose transient flag differs from its type's.
    [[nodiscard]] bool isNodeSupportedByClient(const std::shared_ptr<ServerNode>& node) const;
    [[nodiscard]] bool isAttributeSupportedByClient(const std::shared_ptr<ServerNode>& host,
                                                    const std::shared_ptr<ServerAttribute>& attribute) const;
    /// The host is the attribute's own; false without one.
    [[nodiscard]] bool isAttributeSupportedByClient(const std::shared_ptr<ServerAttribute>& attribute) const;

    /// The user's view of a node of this (server-index) document changed: a
    /// node the client may now see is sent again with its subtree and current
    /// values; one it may no longer see leaves the client's view from its
    /// highest ancestor that is not visible either. Listens to the client
    /// connection's `nodePermissionsChanged`.
    void onIndexNodeChanged(const std::shared_ptr<ServerNode>& node);
    /// The rights on a folder-tree node changed: when the node is this
    /// canvas's entry or a folder above it, the connection turns view-only
    /// or editable as the user's edit right on the canvas now says. Nothing
    /// is sent; the client's next changes meet the new flag. Listens to the
    /// permission manager's change event.
    void onPermissionsChanged(const std::shared_ptr<ServerNode>& node);
    /// What the user may see of a canvas entry changed: the "canvas-id"
    /// attributes of this (client-state) document that were kept from the
    /// client for that canvas are examined again, and sent when the user may
    /// now see the canvas. Listens to the client connection's
    /// `nodePermissionsChanged`.
    void onCanvasNodeChanged(const std::shared_ptr<ServerNode>& node);

    // Change fan-out from the document.

    void attributeSimpleChanged(const std::shared_ptr<ServerAttributeSimple>& attribute) override;
    void attributeVectorChanged(const std::shared_ptr<ServerAttributeVectorContainer>& container) override;
    void attributeVectorElementChanged(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                       int index) override;
    void attributeVectorElementErased(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                      int index) override;
    void attributeVectorElementInserted(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                        int index) override;
    void childAttributeAdded(const std::shared_ptr<ServerNode>& node,
                             const std::shared_ptr<ServerAttribute>& attribute) override;
    void childNodeAdded(const std::shared_ptr<ServerNode>& parent, const std::shared_ptr<ServerNode>& child) override;
    void parentChange(const std::shared_ptr<ServerNode>& node, const std::shared_ptr<ServerNode>& newParent) override;
    void nodeDeleted(const std::shared_ptr<ServerNode>& node) override;
    void attributeLocked(const std::shared_ptr<ServerAttribute>& attribute) override;
    void attributeUnLocked(const std::shared_ptr<ServerAttribute>& attribute) override;
    void prefetchForChange(int step) const override;
    /// Node events have no client-side handler: nothing is sent.
    void deliverEventToNode(const std::shared_ptr<ServerNode>& node, const QByteArray& event,
                            const QByteArray& data) override;

    // Sending.

    /// Announces this document on the node-sync stream when the previous
    /// node-sync message to the client concerned another one, then sends the
    /// message in a bundle of its own on stream 2 (dropped without a transport).
    void sendMessage(const MessageObject& message) override;
    /// MESSAGE_DOCUMENT_END: the answer to the client's own document end.
    void sendDocumentEnd();
    /// Throws std::invalid_argument "ServerDocumentConnection::sendTransactionBegin
    /// # Already has a transaction!" while one is open towards the client.
    void sendTransactionBegin(uint64_t id) override;
    /// Throws std::invalid_argument "ServerDocumentConnection::sendTransactionEnd
    /// # Id mismatch" (the open id stays) for another id than the open one.
    void sendTransactionEnd(uint64_t id) override;
    /// A forwarded transaction towards this (the creator's) client: begin, and
    /// an end that asks for a response. Neither touches the open id.
    void transactionBegin(uint64_t id) override;
    void transactionEnd(uint64_t id) override;
    /// The id of the transaction open towards the client; 0 for none.
    [[nodiscard]] uint64_t outgoingTransactionId() const;

    // The client's actions and transactions.

    // `receiveAction` (the routing of the client's actions) and
    // `makeTransactionId` come with the base.
    [[nodiscard]] ServerTransaction& transaction() override;
    /// Throws std::logic_error "ServerDocumentConnection already has forwarded
    /// transaction with the same ID" for an id that is present.
    void addForwardedTransaction(uint64_t forwardedId, const ForwardedTransaction& record) override;
    [[nodiscard]] std::optional<ForwardedTransaction> forwardedTransaction(uint64_t forwardedId) const override;
    void removeForwardedTransaction(uint64_t forwardedId) override;
    [[nodiscard]] bool hasForwardedTransactions() const override;

    /// The attributes whose lock this client holds (released at `finish`).
    void addHeldLock(const std::shared_ptr<ServerAttribute>& attribute);
    void removeHeldLock(const std::shared_ptr<ServerAttribute>& attribute);
    /// Same as `addHeldLock` / `removeHeldLock`.
    void addLockedAttribute(const std::shared_ptr<ServerAttribute>& attribute);
    void removeLockedAttribute(const std::shared_ptr<ServerAttribute>& attribute);
    [[nodiscard]] bool holdsLock(const ServerAttribute& attribute) const;

    // Document bookkeeping.

    /// The client has introduced the root of a new document: marks it and
    /// stores the document.
    void rootAddedToDocument();
    /// Records the client's transient root and puts it under the document's
    /// transient root; a second one is refused (logged).
    void setClientTransientRoot(std::shared_ptr<ServerNode> node);
    [[nodiscard]] const std::shared_ptr<ServerNode>& clientTransientRoot() const;

    void addDeleteListener(ServerDocument* document, std::function<void()> callback) override;
    void removeDeleteListener(ServerDocument* document) override;

    /// The client unsubscribed or went away: held locks are released, the
    /// client transient root is removed, pending forwarded transactions are
    /// answered as failed. Never throws.
    void finish();

    // Asset attribute requests (bodies in ServerDocumentConnectionAssets.cpp).

    /// Points an asset attribute at the announced upload of a private hash;
    /// answers with MESSAGE_ASSET_SET_RESPONSE.
    void assetSet(const MessageAssetSet& message);
    /// Points an asset attribute at a stored asset the client may read.
    void assetDuplicate(const MessageAssetDuplicate& message);

  private:
    void setAttributeAsset(uint32_t requestId, uint32_t attributeReadId, const QByteArray& publicHash,
                           const std::function<Async::Future<std::shared_ptr<AssetStorageItem>>()>& itemSource);

    /// The folder tree's per-node rules for a client's attribute change and
    /// node change: which right of the permission manager each one needs.
    [[nodiscard]] bool isIndexAttributeChangeAllowed(uint32_t messageType, const ServerAttribute& attribute,
                                                     const ServerNode& host) const;
    [[nodiscard]] bool isIndexNodeChangeAllowed(uint32_t messageType, const ServerNode& node,
                                                const ServerNode* host) const;
    /// The marker-card action rules for a client's node change.
    [[nodiscard]] bool isActionNodeChangeAllowed(uint32_t messageType, const ServerNode& node, const ServerNode* host,
                                                 StorageServer& server) const;
    ServerDocumentConnection(ServerNodeSyncHandler* handler, ClientConnection* client,
                             std::shared_ptr<ServerDocument> document, uint32_t documentWireId, bool viewOnly);
    /// What the introduction of one node finds.
    enum class NodeStep
    {
      Known,
      Refused,
      Introduce,
    };

    void initialize();
    void bindNodeWriteId(const std::shared_ptr<ServerNode>& node, uint32_t writeId);
    void bindAttributeWriteId(const std::shared_ptr<ServerAttribute>& attribute, uint32_t writeId);
    void forgetNode(const ServerNode& node);
    /// Drops the bindings of this document's nodes (and their attributes)
    /// that are outside its root's and transient root's trees.
    void forgetReplacedTree(const ServerDocument& document);
    /// The node and its attributes, not its subtree.
    void forgetNodeAndAttributes(const ServerNode& node);
    [[nodiscard]] bool isNodeKnownToClient(const ServerNode& node) const;
    void checkNodeForIntroduction(const std::shared_ptr<ServerNode>& node) const;
    NodeStep examineNode(const std::shared_ptr<ServerNode>& node, bool force);
    void introduceSubtree(const std::shared_ptr<ServerNode>& top, bool withChildren, bool force, bool idOnly);
    void introduceOneNode(const std::shared_ptr<ServerNode>& node, bool withChildren, bool force, bool idOnly);
    void sendIntroduction(const std::shared_ptr<ServerNode>& node, uint32_t writeId);
    void sendAttributeIntroduction(const std::shared_ptr<ServerAttribute>& attribute, uint32_t writeId,
                                   uint32_t hostWriteId, bool idOnly);

    class D;
    std::unique_ptr<D> m_d;

    // What the node actions need of the client behind the connection
    // (bodies in ServerDocumentConnectionNodes.cpp).
  public:
    /// The id of the user the client acts for; 0 without a client.
    [[nodiscard]] int64_t actingUserId() const;
    /// Ends the client's connection with the reason (the client is told);
    /// logged when there is no client.
    void stopClientAfterError(const QString& reason);
    /// MESSAGE_NODE_DELETE_BY_GUID {guid, 0}: the client drops its node of
    /// that guid (a refused or an already deleted introduction).
    void sendNodeDeleteByGuid(const QByteArray& guid);
  };
} // namespace Tandel
