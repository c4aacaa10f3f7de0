// Tandel/documents/ServerDocument.hpp - the server's in-memory image of one stored
// document: identity and metadata, the node tree, the document connections
// of the clients that have it open, the operators, the passwords and the
// store it lives in.
//
// Every change of the tree reaches the document through the notification
// methods below; the document fans each one out to its connections, its
// operators, its modified time and, where the tree itself does not, to the
// store. The tree is loaded on demand and dropped again after the last
// client has been gone for the unload delay.
#pragma once

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Used by the document JSON export block at the end of ServerDocument.
namespace Async
{
  class Executor;
}
namespace Tandel
{
  struct DocumentJSON;
}

namespace Wendrel
{
  class TypeRegistry;
}

namespace Tandel
{
  class AssetStorageItem;
  class ClientConnection;
  class DocumentStorage;
  class ServerAttribute;
  class ServerAttributeSimple;
  class ServerAttributeVectorContainer;
  class ServerDocumentNodeTypes;
  class ServerDocumentOperator;
  class ServerDocumentSubscriber;
  class ServerDocumentVideoStreams;
  class ServerNode;
  class Settings;
  class StorageServer;

  /// What `changeDocumentState` does with the store besides storing the state.
  enum DocumentStateChangeFlags
  {
    DocumentStateChangeNone = 0,
    /// Save the in-memory document to the store.
    DocumentStateChangeSave = 1,
    /// Reload the document from the store.
    DocumentStateChangeReload = 2,
  };

  /// Everything runs on the main thread, without locks; the stores post their
  /// completions (`setRootNode`, `setDataBaseLoadingInProgress(false)`) there.
  class ServerDocument : public std::enable_shared_from_this<ServerDocument>
  {
  public:
    /// One asset that the document refers to, shown as a transient node.
    struct AssetNodeItem
    {
      std::shared_ptr<ServerNode> node;
      /// The asset attributes that refer to the asset; the entry lives while
      /// this is not empty.
      std::vector<const ServerAttributeSimple*> attributes;
      std::shared_ptr<AssetStorageItem> item;
    };

    /// `server` may be null (a document outside an engine server: no
    /// clients, no asset nodes, default settings). The registry must outlive
    /// the document.
    static std::shared_ptr<ServerDocument> create(const Wendrel::TypeRegistry& typeRegistry,
                                                  std::shared_ptr<StorageServer> server);
    virtual ~ServerDocument();
    ServerDocument(const ServerDocument&) = delete;
    ServerDocument& operator=(const ServerDocument&) = delete;

    // Identity and metadata.
    [[nodiscard]] const QByteArray& documentId() const;
    void setDocumentId(const QByteArray& id);
    [[nodiscard]] const QString& documentName() const;
    void setDocumentName(const QString& name);
    [[nodiscard]] const QByteArray& documentType() const;
    /// Stores the type and attaches the operators registered for it; called
    /// once per document object.
    void setDocumentType(const QByteArray& type);
    [[nodiscard]] int documentVersion() const;
    void setDocumentVersion(int version);
    [[nodiscard]] DocumentState documentState() const;
    /// Only stores the state (while listing and creating).
    void setDocumentState(DocumentState state);
    [[nodiscard]] bool isArchived() const;
    [[nodiscard]] Torvik::TimeStamp createdTimestamp() const;
    void setCreatedTimestamp(const Torvik::TimeStamp& stamp);
    [[nodiscard]] Torvik::TimeStamp modifiedTimestamp() const;
    /// Ignored within the resolution of the last stored time; otherwise
    /// stored and, unless loading and once the document has a root, written
    /// to the store and sent to the clients' document lists.
    void setModifiedTimestamp(const Torvik::TimeStamp& stamp);
    [[nodiscard]] uint64_t size() const;
    /// A changed size is propagated like the modified time.
    void setSize(uint64_t size);
    [[nodiscard]] bool hasDefinedRootNode() const;
    void setHasDefinedRootNode(bool defined);
    void setKeepInMemory(bool keep);
    [[nodiscard]] bool keepInMemory() const;

    // Tree.
    [[nodiscard]] std::shared_ptr<ServerNode>& rootNode();
    [[nodiscard]] const std::shared_ptr<ServerNode>& rootNode() const;
    [[nodiscard]] const std::shared_ptr<ServerNode>& transientRootNode() const;
    /// Stores the root, tells the operators and rebuilds the asset nodes;
    /// writes nothing to the store. Refused (false, logged) while the document
    /// is in its load-error state, so a client cannot replace a stored tree
    /// that could not be read.
    bool setRootNode(std::shared_ptr<ServerNode> root);
    /// Makes the transient root when there is none.
    void createTransientRoot();
    /// Adds the node below the transient root (made first when missing).
    void addClientTransientNode(std::shared_ptr<ServerNode> node);
    [[nodiscard]] bool hasNodeBeenDeleted(const QByteArray& guid) const;
    /// The node of the root's or the transient root's tree that carries the
    /// guid; null when there is none. The stores and the explicit
    /// permissions name nodes by their guids, so a document never takes a
    /// second node under a guid it holds. Built on the first call after a
    /// new root and kept by the tree notifications.
    [[nodiscard]] std::shared_ptr<ServerNode> findNodeByGuid(const QByteArray& guid) const;
    /// The same with the guid's `guidHash`, for a caller that holds it.
    [[nodiscard]] std::shared_ptr<ServerNode> findNodeByGuid(const QByteArray& guid, uint64_t hash) const;
    /// Asks for the memory a look-up of a guid of that hash reads first.
    void prefetchNodeByGuid(uint64_t hash) const;
    [[nodiscard]] int nodeCount() const;
    [[nodiscard]] int attributeCount() const;

    // Connections, operators, permission.
    [[nodiscard]] const QList<ServerDocumentSubscriber*>& connections() const;
    void addConnection(ServerDocumentSubscriber* connection);
    void removeConnection(ServerDocumentSubscriber* connection);
    [[nodiscard]] ServerDocumentSubscriber* findServerDocumentConnection(const ClientConnection* client) const;
    /// The connection whose id is the root's "creator_connection_id" metadata.
    [[nodiscard]] ServerDocumentSubscriber* findCreator() const;
    [[nodiscard]] ServerDocumentSubscriber* actingConnection() const;
    void setActingConnection(ServerDocumentSubscriber* connection);
    void addOperator(std::shared_ptr<ServerDocumentOperator> op);
    [[nodiscard]] const QList<std::shared_ptr<ServerDocumentOperator>>& operators() const;
    /// Documents of these types check permissions per node.
    [[nodiscard]] bool perNodePermissionChecking() const;
    /// Asks every operator in order; the first refusal wins.
    virtual bool permitDocumentConnection(ClientConnection& client, std::shared_ptr<StorageServer> server,
                                          QString& reason);
    [[nodiscard]] bool isActive() const;

    // Loading and unloading.
    /// Registers the subscriber, loads the tree when needed and sends it
    /// (now, or when the load ends). False, with the subscriber told and not
    /// registered, while the document is in its load-error state.
    bool sendDocumentToNewSubscriber(ServerDocumentSubscriber* connection);
    [[nodiscard]] bool dataBaseLoadingInProgress() const;
    /// Called by the stores on the main thread: true when a load starts,
    /// false when it has finished (after `setRootNode`).
    void setDataBaseLoadingInProgress(bool loading);
    /// Called by a store, before it clears the loading flag, when the stored
    /// tree could not be read. The document then refuses subscribers and new
    /// roots until a later load succeeds; waiting subscribers are told.
    void setLoadError(const QString& reason);
    [[nodiscard]] bool hasLoadError() const;
    [[nodiscard]] const QString& loadError() const;
    /// Runs `waiter` when the running load ends, or at once when none runs.
    void runWhenLoaded(std::function<void()> waiter);
    /// A root introduction for a document that has never had a root was
    /// refused (a type the document does not declare): the subscribers that
    /// wait for its tree are told, since none would come, and later ones are
    /// refused with `reason` until a root is taken.
    void rootIntroductionRefused(const QString& reason);
    /// The reason of the last refused root while the document has none;
    /// empty otherwise.
    [[nodiscard]] const QString& rootRefusal() const;
    /// Runs `waiter` once the document without a root takes one or refuses
    /// one, or at once when it has a root.
    void runWhenRootDecided(std::function<void()> waiter);
    /// Loads the tree when it is neither loaded nor loading.
    void ensureLoading();

    // Tree notifications (see the fan-out rules in the source).
    void attributeChanged(const std::shared_ptr<ServerAttributeSimple>& attribute);
    void attributeVectorChanged(const std::shared_ptr<ServerAttributeVectorContainer>& container);
    void attributeVectorElementChanged(const std::shared_ptr<ServerAttributeVectorContainer>& container, int index);
    void attributeVectorElementErased(const std::shared_ptr<ServerAttributeVectorContainer>& container, int index);
    void attributeVectorElementInserted(const std::shared_ptr<ServerAttributeVectorContainer>& container, int index);
    void childAttributeAdded(const std::shared_ptr<ServerNode>& node,
                             const std::shared_ptr<ServerAttribute>& attribute);
    void childNodeAdded(const std::shared_ptr<ServerNode>& parent, const std::shared_ptr<ServerNode>& child);
    void parentChange(const std::shared_ptr<ServerNode>& node, const std::shared_ptr<ServerNode>& newParent);
    void nodeDeleted(const std::shared_ptr<ServerNode>& node);
    void attributeLocked(const std::shared_ptr<ServerAttribute>& attribute);
    void attributeUnLocked(const std::shared_ptr<ServerAttribute>& attribute);
    void nodeGuidRecreated(const std::shared_ptr<ServerNode>& node, const QByteArray& oldId);
    void attributeDeleted(ServerAttributeSimple* attribute);
    /// To every connection but the acting one; only to `connectionId` when not 0.
    void deliverEventToNode(const std::shared_ptr<ServerNode>& node, const QByteArray& event, const QByteArray& data,
                            uint32_t connectionId);
    /// Sends the transaction begin (end) to every connection but the acting
    /// one. A connection that fails is logged and the others still get theirs,
    /// so every client that saw a begin also sees its end.
    void transactionBegin(uint64_t id);
    void transactionEnd(uint64_t id);

    // State and storage.
    void changeDocumentState(DocumentState newState, DocumentStateChangeFlags flags);
    void setStorage(std::shared_ptr<DocumentStorage> storage);
    void addToStorage(std::shared_ptr<DocumentStorage> storage);
    void saveToStorage(std::shared_ptr<DocumentStorage> storage);
    void loadFromStorage(std::shared_ptr<DocumentStorage> storage);
    [[nodiscard]] std::shared_ptr<DocumentStorage> documentStorage() const;

    // Other accessors.
    [[nodiscard]] ServerDocumentPasswords& passwords();
    [[nodiscard]] const ServerDocumentPasswords& passwords() const;
    [[nodiscard]] std::shared_ptr<ServerDocumentNodeTypes> nodeTypes() const;
    void setNodeTypes(std::shared_ptr<ServerDocumentNodeTypes> types);
    [[nodiscard]] const Wendrel::TypeRegistry& typeRegistry() const;
    /// The live video streams; null for a document outside an engine server.
    [[nodiscard]] std::shared_ptr<ServerDocumentVideoStreams> videoStreams() const;
    [[nodiscard]] std::shared_ptr<StorageServer> server() const;
    /// The copy of the server's settings taken at construction.
    [[nodiscard]] const Settings& serverSettings() const;
    /// The asset entry of a public hash (raw bytes), or null.
    [[nodiscard]] const AssetNodeItem* assetNodeItem(const QByteArray& publicHash) const;
    /// The public hashes (raw bytes) of the stored assets that the tree
    /// refers to, those with an asset node; empty while the asset nodes are
    /// not built.
    [[nodiscard]] QList<QByteArray> assetNodeHashes() const;
    void debugDump() const;

    [[nodiscard]] static int totalDocumentCount();
    /// Returns the previous value.
    static double setModifiedTimestampResolution(double seconds);
    [[nodiscard]] static float unloadFromRAMTimeoutSeconds();
    static void setUnloadFromRAMTimeoutSeconds(float seconds);

  private:
    ServerDocument(const Wendrel::TypeRegistry& typeRegistry, std::shared_ptr<StorageServer> server);
    void modified();
    void distributeInfoUpdate();
    void scheduleUnload();
    void checkForRemovingFromRAM();
    void failWaitingSubscribers();
    void runRootWaiters();
    void syncAssets();
    void unsyncAssets();
    void buildAssetList(const std::shared_ptr<ServerNode>& node);
    void syncAssetNode(const QByteArray& publicHash, const ServerAttributeSimple& attribute);
    void syncAssetNode(AssetNodeItem& entry, const std::shared_ptr<AssetStorageItem>& item);
    void recalcSize();
    template <typename F>
    void toConnections(bool skipActing, F&& call);
    template <typename F>
    void toOperators(F&& call);

    class D;
    std::unique_ptr<D> m_d;

    // --- Document JSON export (ServerDocumentJSON.cpp) ---
  public:
    using DocumentJSONCallback = std::function<void(const DocumentJSON&)>;
    /// Hands the whole document as `DocumentJSON` to `callback`, always
    /// through `executor` and once per request: after the running load when
    /// one runs (the tree is loaded first when needed), else as soon as the
    /// texts are compressed on the shared background scheduler. A document
    /// without a tree (no store, a failed load) gives an empty `DocumentJSON`.
    void requestDocumentJSON(std::shared_ptr<Async::Executor> executor, DocumentJSONCallback callback);

  private:
    void deliverJSON(std::shared_ptr<Async::Executor> executor, DocumentJSONCallback callback);
    // --- end of the document JSON export ---
  };
} // namespace Tandel
