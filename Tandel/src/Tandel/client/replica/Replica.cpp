// Tandel/client/replica/Replica.cpp - creation, states, the received document, sending
// and local transactions of the client replica.
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/client/replica/ClientActions.hpp>
#include <Tandel/client/replica/ClientDocumentConnectionVideoStreams.hpp>
#include <Tandel/client/replica/ClientNodeSyncAction.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/MonitorAttribute.hpp>
#include <Tandel/client/replica/MonitorNode.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/messages/EngineMessagesDocumentStream.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/video/VideoStreamHandler.hpp>

#include <Async/Promise.hpp>
#include <Torvik/executors/BGThreadExecutor.hpp>
#include <Torvik/formats/BinaryData.hpp>

#include <stdexcept>

namespace Tandel
{
  // Keeps the client's replica of one open document and carries its traffic to and from the server
  // through the link. Incoming actions enter at receiveAction and change the trees at once, or are
  // gathered in m_incomingTransaction while a server transaction is being received. Outgoing
  // messages pass through sendMessage, which buffers them while a local transaction is open;
  // endTransaction and commitTransaction later send the buffer framed by begin and end messages. A
  // download runs receiveDocumentBegin, setDocumentRoot and receiveDocumentEnd in that order, and
  // the connected state is refused without a document root. Commits wait in m_pendingCommits for
  // the server's answer or a permanent failure.
  ReplicaLink::~ReplicaLink() = default;
  std::shared_ptr<ClientToServerConnection> ReplicaLink::connection() const { return nullptr; }
  std::shared_ptr<VideoStreamHandler> ReplicaLink::videoStreamHandler() const { return nullptr; }

  DocumentConnectionInternal::DocumentConnectionInternal() : m_incomingTransaction(this) {}

  // Takes ownership of `root`, which the destructor deletes. A null root gives a replica that
  // waits for a download in state NoDocument; a given root counts as complete at once and is
  // marked for upload on the first connected state.
  std::shared_ptr<DocumentConnectionInternal>
  DocumentConnectionInternal::create(DocumentConnection* handle, Attrix::Node* eventTarget,
                                     std::shared_ptr<ReplicaLink> link, std::shared_ptr<ElementFactory> factory,
                                     Element* root)
  {
    // uploadDocumentToServer registers the root's monitor under the element's name, so a nameless
    // root gets a unique one before anything else uses it.
    if (root && root->name().isEmpty())
    {
      Torvik::Trace::warning("DocumentConnectionInternal::create # Root node lacks name, naming it");
      root->setName(generateUuid());
    }
    std::shared_ptr<DocumentConnectionInternal> replica(new DocumentConnectionInternal());
    replica->m_hostConnection = handle;
    replica->m_eventTarget = eventTarget;
    replica->m_link = std::move(link);
    replica->m_elementFactory = std::move(factory);
    replica->m_documentRoot = root;
    std::unique_ptr<Element> transient;
    // A missing factory and a factory that returns null both end in a plain Element, so the code
    // below can rely on a transient root.
    if (replica->m_elementFactory)
      transient = replica->m_elementFactory->createTransientRoot();
    if (!transient)
      transient = std::make_unique<Element>();
    // Ownership passes to the raw member here; the destructor deletes it.
    replica->m_transientRoot = transient.release();
    replica->m_transientRoot->setName("transient_root");
    replica->m_documentState = root ? DocumentComplete : NoDocument;
    if (replica->m_link)
    {
      replica->m_mainThreadExecutor = replica->m_link->mainThreadExecutor();
      replica->m_connectionId = replica->m_link->connectionId();
      replica->m_protocolVersion = replica->m_link->protocolVersion();
    }
    // Frames are coded on the shared background scheduler and sent from the
    // main thread.
    replica->m_videoStreams = std::make_shared<ClientDocumentConnectionVideoStreams>(
      replica->m_link ? replica->m_link->videoStreamHandler() : nullptr, replica->m_mainThreadExecutor,
      std::make_shared<Torvik::BGThreadExecutor>());
    // setState reads this flag when the replica becomes connected. A replica created without a
    // root has nothing of its own to upload.
    replica->m_uploadPending = root != nullptr;
    if (root)
      replica->guardRoot(root);
    return replica;
  }

  // The order matters: m_destroying has to be set before the roots are deleted, because the
  // listener from guardRoot fires during `delete` and would otherwise report a forbidden deletion.
  // The object map lets go of its monitors while their elements still exist.
  DocumentConnectionInternal::~DocumentConnectionInternal()
  {
    m_destroying = true;
    m_deletingDocument = true;
    m_objectMap.clear();
    m_lockedAttributes.clear();
    delete m_documentRoot;
    m_documentRoot = nullptr;
    delete m_transientRoot;
    m_transientRoot = nullptr;
    // Only forgotten, not deleted, since this destructor deletes just the two roots.
    m_myTransientNode = nullptr;
  }

  // Registers a delete listener, so that a root deleted by other code is noticed and
  // reservedNodeDeleted can clear the pointer. Deletions by the replica itself also reach the
  // listener and are told apart by m_destroying.
  void DocumentConnectionInternal::guardRoot(Element* element)
  {
    std::weak_ptr<DocumentConnectionInternal> weak;
    // The replica may still be under construction (no shared owner yet): the
    // guard then checks the raw pointer's `m_destroying`, which the
    // destructor sets before it deletes the roots.
    DocumentConnectionInternal* self = this;
    element->addListener([self, element] { self->reservedNodeDeleted(element); }, Attrix::Attribute::DELETE_ROLE);
  }

  void DocumentConnectionInternal::reservedNodeDeleted(Element* element)
  {
    // Set in the destructor and, for the time of one delete, in setDocumentRoot; those deletions
    // are intended and need no report.
    if (m_destroying)
      return;
    Torvik::Trace::error("DocumentConnectionInternal::reservedNodeDeleted # Must not delete the root node or "
                         "transient root outside DocumentConnection");
    // The pointer would dangle: forget the node.
    if (element == m_documentRoot)
      m_documentRoot = nullptr;
    if (element == m_myTransientNode)
      m_myTransientNode = nullptr;
  }

  // Cuts the replica off from its handle. From then on events are dropped, and receiveAction and
  // receiveDocumentBegin return without touching the trees.
  void DocumentConnectionInternal::resetHost()
  {
    m_hostConnection = nullptr;
    m_eventTarget = nullptr;
  }

  void DocumentConnectionInternal::raise(const QByteArray& event)
  {
    if (m_eventTarget)
      m_eventTarget->eventSend(event);
  }

  void DocumentConnectionInternal::raiseErrorMessage(const QString& text, int severity)
  {
    if (!m_eventTarget)
      return;
    // Listeners have to read the data in this order: the text, then the severity as a 32-bit
    // integer.
    Torvik::BinaryData data;
    data.writeString(text);
    data.writeInt32(severity);
    m_eventTarget->eventSend("error-message", data);
  }

  // Stores the new state and does the work tied to it: the upload, events and queued errors on
  // connecting, and the failing of outstanding requests on a permanent failure. Connecting without
  // a root throws before the stored state changes.
  void DocumentConnectionInternal::setState(ConnectionState state)
  {
    const ChangeScope change(*this);
    if (state == ConnectionStateConnected && !m_documentRoot)
      throw std::invalid_argument("DocumentConnectionInternal::setState # Cannot be connected, without a valid "
                                  "document");
    m_connectionState = state;
    if (state == ConnectionStateConnected)
    {
      // The upload comes before the event, so listeners to "state-changed" run after the
      // document's messages were passed on for sending.
      if (m_uploadPending)
        uploadDocumentToServer();
      // From the first connected state on, connectionStateChanged passes every state of the link
      // through, not just failures.
      m_followConnectionState = true;
      if (m_eventTarget)
      {
        raise("state-changed");
        for (const QueuedError& queued : m_queuedErrorMessages)
          raiseErrorMessage(queued.text, queued.severity);
      }
      // The queue is emptied even without an event target, so errors gathered before connecting
      // are raised at most once.
      m_queuedErrorMessages.clear();
      return;
    }
    raise("state-changed");
    // A temporary failure keeps asset and commit callbacks waiting, as their answers may still
    // arrive.
    if (state != ConnectionStateFailedPermanent)
      return;
    // The callbacks are moved out before they run, so one that registers a new request changes the
    // emptied member and not the container being walked.
    auto assetSets = std::move(m_pendingAssetSets);
    m_pendingAssetSets.clear();
    for (auto& callback : assetSets)
    {
      MessageAssetSetResponse response;
      response.status = 2;
      callback(response, QStringLiteral("Disconnected"));
    }
    // Each waiting commit gets a made-up failed response. Error code 0 makes completeCommit fail
    // the future with a runtime_error carrying the text "Disconnected".
    auto commits = std::move(m_pendingCommits);
    m_pendingCommits.clear();
    for (auto& callback : commits)
    {
      MessageTransactionResponse response;
      response.result = MessageTransactionResponse::ResultFailed;
      response.errorCode = 0;
      response.text = QStringLiteral("Disconnected");
      callback(response);
    }
  }

  // Before the replica has been connected once, only the two failure states get through. A link
  // that reports connected early is therefore ignored, and the document path (setDocumentRoot or
  // receiveDocumentEnd) calls setState when a root is there.
  void DocumentConnectionInternal::connectionStateChanged()
  {
    if (!m_link || !m_link->isAlive())
      return;
    const ConnectionState state = m_link->state();
    if (state == ConnectionStateFailedTemporary || state == ConnectionStateFailedPermanent || m_followConnectionState)
      setState(state);
  }

  // Clears the old document to make room for a download. The root element itself stays until
  // setDocumentRoot replaces it; its child elements and the monitors outside the transient tree go
  // now.
  void DocumentConnectionInternal::receiveDocumentBegin()
  {
    if (!m_eventTarget)
      return;
    if (m_documentState != NoDocument)
      Torvik::Trace::warning("DocumentConnectionInternal::receiveDocumentBegin # Receiving new document");
    // Raised before anything is removed, so listeners can still look at the old tree.
    if (m_documentRoot)
      sendBeforeNewDocumentRootEvent();
    m_deletingDocument = true;
    // Drop every monitor outside the transient tree; the transient tree (this
    // client's and the peers' transient nodes) survives a new download.
    const auto nodes = m_objectMap.nodesByLocalId();
    // `nodes` is a copy of the table, so removeNode can erase from the map during the loop, and
    // the copied items keep each monitor alive until the loop ends. The ids gathered here decide
    // which attribute monitors go next.
    QSet<int64_t> removed;
    for (const auto& entry : nodes)
    {
      const NodeMonitorPtr& monitor = entry.second->item;
      Element* node = monitor->node();
      // A monitor whose element is already gone is skipped too, and as its id is not recorded, its
      // attribute entries also stay.
      if (!node || node == m_transientRoot || node->hasAncestor(*m_transientRoot))
        continue;
      removed.insert(monitor->nodeId());
      m_objectMap.removeNode(entry.first, monitor->guid());
    }
    const auto attributes = m_objectMap.attributesByLocalId();
    for (const auto& entry : attributes)
      if (removed.contains(entry.second->item->nodeId()))
        m_objectMap.removeAttributeByLocalId(entry.first);
    if (m_documentRoot)
    {
      // The children are gathered first, so that no element is deleted while the root's attributes
      // are being iterated. Attributes that are not elements stay on the root.
      QList<Element*> children;
      for (const auto& child : m_documentRoot->attributes())
        if (auto* element = dynamic_cast<Element*>(child.second))
          children.append(element);
      for (Element* child : children)
        delete child;
    }
    m_deletedNodeGuids.clear();
    m_deletingDocument = false;
    // receiveDocumentEnd relies on this state to see that a download was running and to raise
    // "document-ready".
    m_documentState = WaitingForDocumentEnd;
  }

  // Replaces the document root and takes ownership of the new one; the old root is deleted first,
  // so `root` must be a different element. A null root is possible only while
  // m_waitUntilDocumentIsComplete is set, because otherwise the connected state below throws.
  void DocumentConnectionInternal::setDocumentRoot(Element* root)
  {
    if (m_documentRoot)
    {
      // Keeps the old root's delete listener quiet for this one intended deletion.
      m_destroying = true;
      delete m_documentRoot;
      m_destroying = false;
    }
    m_documentRoot = root;
    if (root)
      guardRoot(root);
    // A root that arrives from the server carries the handle too, so that
    // every element of the document finds its open document
    // (Element::documentConnection), as in a document this client made.
    if (root && m_hostConnection && !root->attribute(ClientRootInfoNode::NAME))
      new ClientRootInfoNode(root, m_hostConnection->shared_from_this());
    // Without waiting, the replica is usable as soon as the root exists. As the state is then
    // DocumentComplete, receiveDocumentEnd does not raise "document-ready" a second time.
    if (!m_waitUntilDocumentIsComplete)
    {
      setState(ConnectionStateConnected);
      m_documentState = DocumentComplete;
      raise("document-ready");
    }
  }

  // Finishes a download, and also the round trip after an upload, since uploadDocumentToServer
  // leaves the state at WaitingForDocumentEnd.
  void DocumentConnectionInternal::receiveDocumentEnd()
  {
    if (!m_documentRoot)
    {
      // The server sent no root this client could build (it withholds a root
      // whose node type belongs to a module the client does not announce):
      // the replica fails instead of connecting without a document.
      Torvik::Trace::error("DocumentConnectionInternal::receiveDocumentEnd # %s", NoReadableRootText);
      m_complete = true;
      setState(ConnectionStateFailedPermanent);
      return;
    }
    // The flag is lowered while the events run and put back afterwards, so listeners do not find
    // the document marked as being deleted.
    const bool deleting = m_deletingDocument;
    m_deletingDocument = false;
    // "document-complete" is tied to m_complete and is not repeated for a later download, while
    // "document-ready" depends on the document state and is.
    if (!m_complete)
    {
      m_complete = true;
      raise("document-complete");
    }
    if (m_documentState != DocumentComplete)
    {
      m_documentState = DocumentComplete;
      setState(ConnectionStateConnected);
      raise("document-ready");
    }
    m_deletingDocument = deleting;
  }

  void DocumentConnectionInternal::sendBeforeNewDocumentRootEvent() { raise("before-document-root-node-updated"); }

  void DocumentConnectionInternal::sendNewDocumentRootEvent() { raise("document-root-node-updated"); }

  // Introduces the whole local tree to the server and closes it with a document end message. Needs
  // a document root, which setState has checked before it calls this.
  void DocumentConnectionInternal::uploadDocumentToServer()
  {
    // Cleared first, so that the connected state set again by receiveDocumentEnd does not start a
    // second upload.
    m_uploadPending = false;
    NodeMonitorPtr rootMonitor = m_objectMap.findNodeMonitorById(uint64_t(m_documentRoot->id()));
    // A root that already has a monitor is introduced through it; otherwise a new monitor is
    // entered in the map before it starts to monitor, so that it can be found by local id from
    // then on.
    if (rootMonitor)
    {
      if (!localNodeIntroduce(rootMonitor))
        Torvik::Trace::error("DocumentConnectionInternal::uploadDocumentToServer # Could not introduce root node");
    }
    else
    {
      rootMonitor = std::make_shared<NodeMonitor>(this, QByteArray(), m_documentRoot->name());
      m_objectMap.addItemByLocalId(uint64_t(m_documentRoot->id()), rootMonitor);
      rootMonitor->monitor(m_documentRoot, true);
    }
    // The transient root has to be dealt with before the end message, which closes the upload.
    transientRootMonitor();
    sendMessage(std::make_shared<MessageDocumentEnd>());
    m_documentState = WaitingForDocumentEnd;
  }

  void DocumentConnectionInternal::receiveAction(const std::shared_ptr<ClientNodeSyncAction>& action)
  {
    // Every action counts, whatever it does: no route by which a message
    // changes the trees (values, vectors, nodes, a new document, a verdict)
    // can go uncounted.
    const ChangeScope change(*this);
    if (!m_eventTarget)
      return;
    // A nonzero id means that a server transaction is being received: the action is stored with it
    // and takes effect later as part of the whole.
    if (m_incomingTransaction.transactionId() != 0)
      action->addToTransaction(m_incomingTransaction);
    else
      action->performDocumentSync(*this);
  }

  void DocumentConnectionInternal::receiveTransactionBegin(uint64_t id) { m_incomingTransaction.begin(id); }

  // Puts the connection id in the upper 32 bits and a counter in the lower ones, so clients with
  // different connection ids do not collide. Connection 3 with a fresh counter at 0 gives 3 *
  // 4294967296 + 1 = 12884901889. Counting before use keeps the first id off 0, which stands for
  // no transaction.
  uint64_t DocumentConnectionInternal::allocateTransactionId()
  {
    return (uint64_t(m_connectionId) << 32) | ++m_transactionCounter;
  }

  // Only one local transaction can be open at a time. A second attempt returns 0 and leaves the
  // open one as it was; the other transaction methods reject 0 as an id.
  uint64_t DocumentConnectionInternal::beginTransaction()
  {
    if (m_openTransactionId != 0)
    {
      Torvik::Trace::error("DocumentConnectionInternal::beginTransaction # Already in transaction");
      return 0;
    }
    m_openTransactionId = allocateTransactionId();
    noteChange();
    return m_openTransactionId;
  }

  // Nothing has to be undone at the server, because the messages were merely buffered and not yet
  // sent.
  void DocumentConnectionInternal::rollbackTransaction(uint64_t id)
  {
    if (id == 0 || id != m_openTransactionId)
    {
      Torvik::Trace::error("DocumentConnectionInternal::rollbackTransaction # Invalid transaction ID");
      return;
    }
    m_transactionMessages.clear();
    m_openTransactionId = 0;
    noteChange();
  }

  // Sends the buffered messages without asking for a verdict. An empty transaction sends nothing
  // at all, and with a dead link the buffer is discarded.
  void DocumentConnectionInternal::endTransaction(uint64_t id)
  {
    if (id == 0 || id != m_openTransactionId)
    {
      Torvik::Trace::error("DocumentConnectionInternal::endTransaction # Invalid ID");
      return;
    }
    m_openTransactionId = 0;
    noteChange();
    if (m_transactionMessages.empty())
      return;
    std::vector<std::shared_ptr<MessageObject>> messages;
    messages.swap(m_transactionMessages);
    if (!m_link || !m_link->isAlive())
      return;
    auto end = std::make_shared<MessageTransactionEnd>();
    end->transactionId = id;
    end->requestResponse = 0;
    messages.push_back(end);
    auto begin = std::make_shared<MessageTransactionBegin>();
    begin->transactionId = id;
    // The begin message goes out first and the end message, already appended, last.
    // sendMessageImpl is called directly so that nothing lands in the buffer again.
    sendMessageImpl(begin);
    for (auto& message : messages)
      sendMessageImpl(std::move(message));
  }

  namespace
  {
    /// Completes a commit from the server's verdict.
    void completeCommit(Async::Promise<Async::Unit>& promise, const MessageTransactionResponse& response)
    {
      if (response.result == MessageTransactionResponse::ResultApplied)
      {
        promise.setValue(Async::Unit());
        return;
      }
      if (response.result != MessageTransactionResponse::ResultRefused &&
          response.result != MessageTransactionResponse::ResultFailed)
        return; // released unfulfilled: the future fails as a broken promise
      const std::string text = response.text.toStdString();
      // The cast turns a negative code into a large number, -1 into 0xffffffff for instance, which
      // ends in the default branch and is logged in hexadecimal.
      switch (uint32_t(response.errorCode))
      {
      case 0:
      case 1:
        promise.setException(std::runtime_error(text));
        return;
      case 2:
        promise.setException(NotFoundError(text));
        return;
      case 3:
        promise.setException(MissingFieldError(text));
        return;
      case 4:
        promise.setException(DuplicateError(text));
        return;
      case 5:
        promise.setException(PermissionDeniedError(text));
        return;
      case 6:
        promise.setException(std::invalid_argument(text));
        return;
      case 7:
        promise.setException(std::logic_error(text));
        return;
      default:
        Torvik::Trace::error("DocumentConnectionInternal::commitTransaction # Received unknown error code 0x%x [%s]",
                             unsigned(response.errorCode), text.c_str());
        promise.setException(std::runtime_error(text));
        return;
      }
    }
  } // namespace

  // Like endTransaction, but asks for a verdict and returns a future for it. A wrong id fails at
  // once and leaves the open transaction alone; an empty transaction succeeds without contacting
  // the server; a dead link fails it and the buffered messages are lost.
  Async::Future<Async::Unit> DocumentConnectionInternal::commitTransaction(uint64_t id,
                                                                           QHash<QByteArray, QString> passwords)
  {
    if (id == 0 || id != m_openTransactionId)
      return Async::makeFuture<Async::Unit>(std::runtime_error("Invalid transaction ID"));
    // The transaction is closed on every path from here on, so a failed commit cannot be retried
    // with the same id.
    m_openTransactionId = 0;
    noteChange();
    std::vector<std::shared_ptr<MessageObject>> messages;
    messages.swap(m_transactionMessages);
    if (messages.empty())
      return Async::makeFuture(Async::Unit());
    if (!m_link || !m_link->isAlive())
      return Async::makeFuture<Async::Unit>(std::runtime_error("Connection lost"));
    auto end = std::make_shared<MessageTransactionEnd>();
    end->transactionId = id;
    end->requestResponse = 1;
    end->passwords = std::move(passwords);
    messages.push_back(end);
    auto promise = std::make_shared<Async::Promise<Async::Unit>>();
    Async::Future<Async::Unit> future = promise->getFuture();
    // Registered before the first message is sent, so that an answer finds its callback however
    // early it comes. The callback shares the promise and keeps it alive until the verdict.
    m_pendingCommits.insert(
      id, [promise](const MessageTransactionResponse& response) { completeCommit(*promise, response); });
    auto begin = std::make_shared<MessageTransactionBegin>();
    begin->transactionId = id;
    sendMessageImpl(begin);
    for (auto& message : messages)
      sendMessageImpl(std::move(message));
    return future;
  }

  void DocumentConnectionInternal::processTransactionResponse(const MessageTransactionResponse& response)
  {
    auto it = m_pendingCommits.find(response.transactionId);
    if (it == m_pendingCommits.end())
    {
      Torvik::Trace::error("Unexpected MessageTransactionResponse with id #%llu",
                           (unsigned long long)response.transactionId);
      return;
    }
    // The entry is removed before the callback runs, so a callback that starts another commit
    // cannot disturb `it`. A second answer with the same id is logged as unexpected.
    auto callback = std::move(it.value());
    m_pendingCommits.erase(it);
    callback(response);
  }

  // The common way out for single messages: while a local transaction is open they wait in order,
  // otherwise they go to the link directly.
  void DocumentConnectionInternal::sendMessage(std::shared_ptr<MessageObject> message)
  {
    if (m_openTransactionId != 0)
      m_transactionMessages.push_back(std::move(message));
    else
      sendMessageImpl(std::move(message));
  }

  void DocumentConnectionInternal::sendMessageImpl(std::shared_ptr<MessageObject> message)
  {
    if (!m_link || !m_link->isAlive())
    {
      Torvik::Trace::warning("DocumentConnectionInternal::sendMessage # Main connection is gone");
      return;
    }
    // Zero means that the document's wire id is not known yet. It is asked from the link on the
    // first send, unless setDocumentWireId supplied it earlier.
    if (m_documentWireId == 0)
      m_documentWireId = m_link->documentWireId();
    if (m_videoStreams)
      m_videoStreams->setDocumentWireId(m_documentWireId);
    m_link->send(m_documentWireId, std::move(message));
  }

  void DocumentConnectionInternal::setDocumentWireId(uint32_t id)
  {
    m_documentWireId = id;
    if (m_videoStreams)
      m_videoStreams->setDocumentWireId(id);
  }

  bool DocumentConnectionInternal::affectbyCurrentTransaction(AttributeMonitorSimple& monitor) const
  {
    return m_incomingTransaction.affects(&monitor);
  }

  bool DocumentConnectionInternal::isInternalRootNode(const Element* element) const
  {
    return element && (element == m_documentRoot || element == m_myTransientNode || element == m_transientRoot);
  }

  void DocumentConnectionInternal::addErrorMessage(const QString& text, Torvik::Trace::Severity severity)
  {
    // States that compare below ConnectionStateConnected queue the error, and setState raises the
    // queue once the replica connects.
    if (m_connectionState >= ConnectionStateConnected)
    {
      raiseErrorMessage(text, int(severity));
      return;
    }
    m_queuedErrorMessages.append(QueuedError{text, int(severity)});
  }

  void DocumentConnectionInternal::loadDocumentFromPersistentStorage()
  {
    if (m_link && m_link->isAlive())
      m_link->loadDocument();
  }

  void DocumentConnectionInternal::saveDocumentToPersistentStorage()
  {
    if (m_link && m_link->isAlive())
      m_link->saveDocument();
  }

  Wendrel::TypeRegistry* DocumentConnectionInternal::typeRegistry() const
  {
    return m_link ? m_link->typeRegistry() : nullptr;
  }

  // Ends the replica's connection but keeps its trees, which the destructor deletes. The state is
  // set while the link still exists, so waiting commits and asset requests fail first; the link is
  // then told to close the document and is released. Messages sent afterwards are dropped with a
  // warning.
  void DocumentConnectionInternal::close()
  {
    const ChangeScope change(*this);
    m_deletingDocument = true;
    setState(ConnectionStateFailedPermanent);
    if (m_link && m_link->isAlive())
      m_link->closeDocument(*this, m_documentWireId);
    m_lockedAttributes.clear();
    m_link.reset();
    m_objectMap.clear();
  }
} // namespace Tandel
