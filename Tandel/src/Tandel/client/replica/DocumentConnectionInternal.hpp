// Tandel/client/replica/DocumentConnectionInternal.hpp - the client replica of one open document.
//
// The replica holds the document's element trees, the object map that ties
// each monitored node and attribute to its wire ids, the download and
// connection states, the local edit transaction being built, the commits
// awaiting the server's verdict, the attributes this client holds locked and
// the server transaction being received. Received sync actions change its
// trees; the monitors report local changes, which the change senders turn
// into node-sync messages, buffered while a local transaction is open.
//
// The replica reaches its connection only through a ReplicaLink, so that
// losing the connection is one null check and tests can record what the
// replica sends. Main thread only; no lock.
#pragma once

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/client/replica/ReplicaObjectMap.hpp>
#include <Tandel/client/replica/ReplicaTransaction.hpp>
#include <Tandel/elements/DocumentMonitor.hpp>

#include <Attrix/Node.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

namespace Attrix
{
  class Attribute;
  class AttributeAsset;
} // namespace Attrix

namespace Wendrel
{
  class TypeRegistry;
}

namespace Tandel
{
  class AttributeMonitorSimple;
  class AttributeMonitorVectorContainer;
  class ClientDocumentConnectionVideoStreams;
  class ClientNodeSyncAction;
  class ClientToServerConnection;
  class DocumentInfo;
  class DocumentConnection;
  class DocumentConnectionInternal;
  class Element;
  class ElementFactory;
  class MainThreadExecutor;
  class MessageAssetSetResponse;
  class MessageObject;
  class MessageTransactionResponse;
  class VideoStreamHandler;

  /// What a replica needs of the connection that carries its document.
  class ReplicaLink
  {
  public:
    virtual ~ReplicaLink();
    /// False once the connection is gone; every other call is then skipped.
    [[nodiscard]] virtual bool isAlive() const = 0;
    [[nodiscard]] virtual uint32_t connectionId() const = 0;
    [[nodiscard]] virtual uint32_t protocolVersion() const = 0;
    [[nodiscard]] virtual ConnectionState state() const = 0;
    /// The document's wire id on the connection; 0 when it has none.
    [[nodiscard]] virtual uint32_t documentWireId() const = 0;
    /// Announces the document as the active one (when another was) and
    /// queues the message on the node-sync stream.
    virtual void send(uint32_t documentWireId, std::shared_ptr<MessageObject> message) = 0;
    /// Stops the whole connection after a broken stream or a fatal mismatch.
    virtual void stopAfterError(const QString& text) = 0;
    /// Unsubscribes the document and forgets its wire id.
    virtual void closeDocument(DocumentConnectionInternal& replica, uint32_t documentWireId) = 0;
    virtual void loadDocument() = 0;
    virtual void saveDocument() = 0;
    [[nodiscard]] virtual std::shared_ptr<MainThreadExecutor> mainThreadExecutor() const = 0;
    /// The registry whose codecs the attribute monitors use; null when none.
    [[nodiscard]] virtual Wendrel::TypeRegistry* typeRegistry() const = 0;
    /// The public connection object; null when the link has none or it is gone.
    [[nodiscard]] virtual std::shared_ptr<ClientToServerConnection> connection() const;
    /// The connection's video stream handler; null when the link has none
    /// (the document's video sends are then skipped with an error line).
    [[nodiscard]] virtual std::shared_ptr<VideoStreamHandler> videoStreamHandler() const;
  };

  class DocumentConnectionInternal : public Attrix::Node,
                                     public std::enable_shared_from_this<DocumentConnectionInternal>
  {
  public:
    enum State : int
    {
      NoDocument = 0,
      WaitingForDocumentEnd = 1,
      DocumentComplete = 2,
    };

    /// Makes a replica. `root` is null for a document to be received, else
    /// this client's new document (uploaded at the first connected state).
    /// `eventTarget` is the node user events are raised on (the handle).
    static std::shared_ptr<DocumentConnectionInternal> create(DocumentConnection* handle, Attrix::Node* eventTarget,
                                                              std::shared_ptr<ReplicaLink> link,
                                                              std::shared_ptr<ElementFactory> factory, Element* root);
    ~DocumentConnectionInternal() override;

    /// Counts the changes of the replica: every action received from the
    /// server (whatever it does), every state change, every step of a local
    /// transaction (begin, end, commit, rollback) and every local change that
    /// the monitors see. Whatever is built from the replica's content and
    /// kept under the revision it was built at is current while the revision
    /// is the same and `isApplying` is false. The count may move without any
    /// visible change; what is kept is then only rebuilt. Main thread.
    [[nodiscard]] uint64_t revision() const { return m_revision; }
    /// True while a change is being applied (a received action, a state
    /// change, a monitored local change): the content may be half done, and
    /// nothing built now is to be kept.
    [[nodiscard]] bool isApplying() const { return m_applyDepth > 0; }
    /// Counts one change whose effect is complete.
    void noteChange() { ++m_revision; }

    /// Counts a change on entry and again on exit, and marks the replica as
    /// applying in between, so that nothing built while the change is half
    /// applied keeps the revision that follows it. Holds the replica for its
    /// life, so that a listener that drops the last handle mid-change does
    /// not free it under the change.
    class ChangeScope
    {
    public:
      explicit ChangeScope(DocumentConnectionInternal& replica)
        : m_replica(replica), m_hold(replica.weak_from_this().lock())
      {
        ++m_replica.m_revision;
        ++m_replica.m_applyDepth;
      }
      ~ChangeScope()
      {
        --m_replica.m_applyDepth;
        ++m_replica.m_revision;
      }
      ChangeScope(const ChangeScope&) = delete;
      ChangeScope& operator=(const ChangeScope&) = delete;

    private:
      DocumentConnectionInternal& m_replica;
      /// Null while the replica is still being made (it has no owner yet).
      std::shared_ptr<DocumentConnectionInternal> m_hold;
    };

    void close();
    void resetHost();
    /// std::invalid_argument for the connected state without a document root.
    void setState(ConnectionState state);
    /// Follows the connection: only failures until the first connected state.
    void connectionStateChanged();
    void setWaitUntilDocumentIsComplete(bool wait) { m_waitUntilDocumentIsComplete = wait; }
    /// Also the wire id of the document's video streams.
    void setDocumentWireId(uint32_t id);

    // Received document.
    void receiveDocumentBegin();
    /// Completes the replica; without a root it fails for good
    /// (ConnectionStateFailedPermanent) instead, and its subscription fails
    /// with `NoReadableRootText`.
    void receiveDocumentEnd();
    static constexpr const char* NoReadableRootText = "The document arrived without a root node this client can read";
    void setDocumentRoot(Element* root);
    void sendBeforeNewDocumentRootEvent();
    void sendNewDocumentRootEvent();
    void receiveAction(const std::shared_ptr<ClientNodeSyncAction>& action);
    void receiveTransactionBegin(uint64_t id);
    void processTransactionResponse(const MessageTransactionResponse& response);
    void addDeletedNodeId(const QByteArray& guid) { m_deletedNodeGuids.insert(guid); }
    [[nodiscard]] bool hasNodeBeenDeleted(const QByteArray& guid) const { return m_deletedNodeGuids.contains(guid); }

    // Local transactions.
    uint64_t beginTransaction();
    [[nodiscard]] uint64_t allocateTransactionId();
    void endTransaction(uint64_t id);
    void rollbackTransaction(uint64_t id);
    Async::Future<Async::Unit> commitTransaction(uint64_t id, QHash<QByteArray, QString> passwords);
    void sendMessage(std::shared_ptr<MessageObject> message);
    void sendMessageImpl(std::shared_ptr<MessageObject> message);

    // Local change senders.
    bool localNodeIntroduce(const std::shared_ptr<NodeMonitor>& monitor);
    bool localNodeHostChanged(const std::shared_ptr<NodeMonitor>& monitor, int64_t newHostId);
    void localNodeDeleted(const std::shared_ptr<NodeMonitor>& monitor);
    void eraseAllLinks(const std::shared_ptr<NodeMonitor>& monitor);
    void localAttributeIntroduce(AttributeMonitor& monitor);
    bool localAttributeIntroduceOnlyId(AttributeMonitor& monitor);
    bool localAttributeSimpleIntroduce(AttributeMonitorSimple& monitor, const QByteArray& value);
    void localAttributeSimpleChanged(AttributeMonitorSimple& monitor, const QByteArray& value, bool* ok);
    bool localVectorIntroduce(AttributeMonitorVectorContainer& container);
    bool localVectorIntroduce(AttributeMonitorVectorContainer& container, const QByteArray& bytes, uint32_t count);
    void localVectorChanged(AttributeMonitorVectorContainer& container, const QByteArray& bytes, uint32_t count);
    void localVectorElementInserted(AttributeMonitorVectorContainer& container, int index, const QByteArray& bytes,
                                    bool introduceWhole);
    void localVectorElementChanged(AttributeMonitorVectorContainer& container, int index, const QByteArray& bytes,
                                   bool introduceWhole);
    void localVectorElementErased(AttributeMonitorVectorContainer& container, int index, bool introduceWhole);

    // Transient nodes.
    [[nodiscard]] static QByteArray clientTransientNodeName(uint32_t connectionId);
    [[nodiscard]] static uint32_t peerConnectionId(const Element* element);
    void setMyTransientNode(Element* node);
    std::shared_ptr<NodeMonitor> transientRootMonitor();

    // Locks.
    void setLock(Attrix::Attribute& attribute, bool lock, const Torvik::TimeStamp& time);
    [[nodiscard]] AttributeLockStatus lockStatus(Attrix::Attribute& attribute) const;
    void addLockedAttribute(const std::shared_ptr<AttributeMonitor>& monitor) { m_lockedAttributes.insert(monitor); }
    void removeLockedAttribute(const std::shared_ptr<AttributeMonitor>& monitor) { m_lockedAttributes.erase(monitor); }
    void releaseOldLocks(const Torvik::TimeStamp& now);
    void setLockTimeout(float seconds) { m_lockTimeOutSeconds = seconds; }
    [[nodiscard]] size_t lockedAttributeCount() const { return m_lockedAttributes.size(); }

    // Asset sets.
    void setAsset(Attrix::AttributeAsset& attribute, const QByteArray& privateHash, const QByteArray& publicHash,
                  uint64_t size, const QString& fileName, std::shared_ptr<Async::Promise<Async::Unit>> promise);
    void processAssetSetResponse(const MessageAssetSetResponse& response);

    [[nodiscard]] bool affectbyCurrentTransaction(AttributeMonitorSimple& monitor) const;
    [[nodiscard]] bool isInternalRootNode(const Element* element) const;
    void addErrorMessage(const QString& text, Torvik::Trace::Severity severity);
    void loadDocumentFromPersistentStorage();
    void saveDocumentToPersistentStorage();

    // Accessors.
    [[nodiscard]] Element* documentRoot() const { return m_documentRoot; }
    [[nodiscard]] Element* transientRoot() const { return m_transientRoot; }
    [[nodiscard]] Element* myTransientNode() const { return m_myTransientNode; }
    [[nodiscard]] ClientDocumentObjectMap& objectMap() { return m_objectMap; }
    [[nodiscard]] DocumentMonitor& documentMonitor() { return m_documentMonitor; }
    [[nodiscard]] const std::shared_ptr<ElementFactory>& elementFactory() const { return m_elementFactory; }
    void setElementFactory(std::shared_ptr<ElementFactory> factory) { m_elementFactory = std::move(factory); }
    [[nodiscard]] DocumentConnection* hostConnection() const { return m_hostConnection; }
    [[nodiscard]] const std::shared_ptr<ReplicaLink>& link() const { return m_link; }
    [[nodiscard]] std::shared_ptr<DocumentInfo> documentInfo() const { return m_documentInfo; }
    void setDocumentInfo(std::shared_ptr<DocumentInfo> info) { m_documentInfo = std::move(info); }
    [[nodiscard]] std::shared_ptr<MainThreadExecutor> mainThreadExecutor() const { return m_mainThreadExecutor; }
    /// The document's live video streams; made with the replica.
    [[nodiscard]] const std::shared_ptr<ClientDocumentConnectionVideoStreams>& videoStreams() const
    {
      return m_videoStreams;
    }
    [[nodiscard]] Wendrel::TypeRegistry* typeRegistry() const;
    [[nodiscard]] uint32_t connectionId() const { return m_connectionId; }
    [[nodiscard]] uint32_t documentWireId() const { return m_documentWireId; }
    [[nodiscard]] ConnectionState connectionState() const { return m_connectionState; }
    [[nodiscard]] State documentState() const { return m_documentState; }
    [[nodiscard]] float lockTimeOutSeconds() const { return m_lockTimeOutSeconds; }
    [[nodiscard]] ClientTransaction& incomingTransaction() { return m_incomingTransaction; }

    [[nodiscard]] bool blockChangeTransmission() const
    {
      return m_deletingDocument || m_uploadPending || m_connectionState < ConnectionStateConnected;
    }
    [[nodiscard]] bool suppressingLocalDeleteEcho() const { return m_localDeleteEchoCounter > 0; }
    void raiseLocalDeleteEcho() { ++m_localDeleteEchoCounter; }
    void lowerLocalDeleteEcho() { --m_localDeleteEchoCounter; }
    [[nodiscard]] bool useLocking() const { return m_lockTimeOutSeconds > 0; }
    [[nodiscard]] bool isCreatingTransaction() const { return m_openTransactionId != 0; }
    [[nodiscard]] bool isPerformingTransaction() const { return m_incomingTransaction.isPerforming(); }
    [[nodiscard]] bool isComplete() const { return m_complete; }
    [[nodiscard]] bool isWaitingForDocumentEnd() const { return m_documentState == WaitingForDocumentEnd; }
    [[nodiscard]] uint32_t currentTransactionId() const { return uint32_t(m_openTransactionId); }
    void clearDeletingDocument() { m_deletingDocument = false; }
    [[nodiscard]] int pendingCommitCount() const { return int(m_pendingCommits.size()); }

  private:
    DocumentConnectionInternal();
    void uploadDocumentToServer();
    void raise(const QByteArray& event);
    void raiseErrorMessage(const QString& text, int severity);
    void guardRoot(Element* element);
    void reservedNodeDeleted(Element* element);
    /// The host's write id for an attribute message, introducing the host
    /// when needed; 0 when that fails. `missingText` is traced when the
    /// monitor of the host is missing.
    uint32_t attributeHostWriteId(AttributeMonitor& monitor, const char* missingText, bool checkEchoGuard);
    std::shared_ptr<AttributeMonitor> shared(AttributeMonitor& monitor);

    struct QueuedError
    {
      QString text;
      int severity;
    };

    DocumentConnection* m_hostConnection = nullptr;
    Attrix::Node* m_eventTarget = nullptr;
    std::shared_ptr<ReplicaLink> m_link;
    std::shared_ptr<DocumentInfo> m_documentInfo;
    ClientDocumentObjectMap m_objectMap;
    Element* m_documentRoot = nullptr;
    Element* m_transientRoot = nullptr;
    Element* m_myTransientNode = nullptr;
    std::shared_ptr<ElementFactory> m_elementFactory;
    ConnectionState m_connectionState = ConnectionStateConnecting;
    State m_documentState = NoDocument;
    std::shared_ptr<MainThreadExecutor> m_mainThreadExecutor;
    std::shared_ptr<ClientDocumentConnectionVideoStreams> m_videoStreams;
    bool m_deletingDocument = false;
    bool m_uploadPending = false;
    int m_localDeleteEchoCounter = 0;
    bool m_followConnectionState = false;
    uint64_t m_openTransactionId = 0;
    uint32_t m_transactionCounter = 2000000000u;
    uint32_t m_documentWireId = 0;
    uint32_t m_connectionId = 0;
    uint32_t m_protocolVersion = 0;
    float m_lockTimeOutSeconds = 0;
    bool m_destroying = false;
    bool m_waitUntilDocumentIsComplete = true;
    bool m_complete = false;
    ClientTransaction m_incomingTransaction;
    std::vector<std::shared_ptr<MessageObject>> m_transactionMessages;
    std::unordered_set<std::shared_ptr<AttributeMonitor>> m_lockedAttributes;
    QSet<QByteArray> m_deletedNodeGuids;
    QList<QueuedError> m_queuedErrorMessages;
    uint32_t m_nextAssetSetSequence = 1;
    /// The text is empty for the server's answers, "Disconnected" for the
    /// ones the replica makes up when its connection fails for good.
    QHash<uint32_t, std::function<void(const MessageAssetSetResponse&, const QString&)>> m_pendingAssetSets;
    QHash<uint64_t, std::function<void(const MessageTransactionResponse&)>> m_pendingCommits;
    DocumentMonitor m_documentMonitor;
    uint64_t m_revision = 0;
    int m_applyDepth = 0;
  };
} // namespace Tandel
