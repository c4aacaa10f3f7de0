// Tandel/documents/ServerDocument.cpp - server documents: metadata, change fan-out,
// connections, the tree and its notifications, state and storage. Loading and
// unloading are in ServerDocumentLoading.cpp, the asset nodes in
// ServerDocumentAssets.cpp.
#include <Tandel/documents/ServerDocument.hpp>

#include <Tandel/documents/ServerDocumentPrivate.hpp>
#include <Tandel/documents/ServerDocumentVideoStreams.hpp>

namespace Tandel
{
  // The settings are copied from the server once, and a document without a server works with
  // default ones. `server()` locks a weak reference, so the document does not keep its server
  // alive and callers must expect null.
  ServerDocument::ServerDocument(const Wendrel::TypeRegistry& typeRegistry, std::shared_ptr<StorageServer> server)
    : m_d(std::make_unique<D>(typeRegistry, server ? server->settings() : Settings()))
  {
    m_d->server = server;
    ++s_documentCount;
  }

  // The document is built in two steps because the video streams need a shared pointer to it,
  // which does not exist while the constructor runs.
  std::shared_ptr<ServerDocument> ServerDocument::create(const Wendrel::TypeRegistry& typeRegistry,
                                                         std::shared_ptr<StorageServer> server)
  {
    // Read before `server` is moved into the constructor on the next line; afterwards the pointer
    // would be null.
    std::shared_ptr<Async::Executor> mainThreadExecutor = server ? server->mainThreadExecutor() : nullptr;
    std::shared_ptr<ServerDocument> document(new ServerDocument(typeRegistry, std::move(server)));
    // The live video streams hand finished packets to the main thread, so a
    // document outside an engine server (no main-thread executor) has none.
    if (mainThreadExecutor)
      document->m_d->videoStreams =
        std::make_shared<ServerDocumentVideoStreams>(document, std::move(mainThreadExecutor));
    return document;
  }

  // The asset nodes and both trees are taken down in the body, while `m_d` still exists for
  // whatever they reach on the way.
  ServerDocument::~ServerDocument()
  {
    unsyncAssets();
    m_d->rootNode.reset();
    m_d->transientRootNode.reset();
    // Works on a copy, so the loop does not depend on the member list staying unchanged. Removing
    // the listener keeps a subscriber that outlives the document from holding a callback for it.
    const auto connections = m_d->connections;
    for (ServerDocumentSubscriber* connection : connections)
      connection->removeDeleteListener(this);
    --s_documentCount;
  }

  // Plain accessors

  const QByteArray& ServerDocument::documentId() const { return m_d->documentId; }
  void ServerDocument::setDocumentId(const QByteArray& id) { m_d->documentId = id; }
  const QString& ServerDocument::documentName() const { return m_d->documentName; }
  void ServerDocument::setDocumentName(const QString& name) { m_d->documentName = name; }
  const QByteArray& ServerDocument::documentType() const { return m_d->documentType; }
  int ServerDocument::documentVersion() const { return m_d->documentVersion; }
  void ServerDocument::setDocumentVersion(int version) { m_d->documentVersion = version; }
  DocumentState ServerDocument::documentState() const { return m_d->documentState; }
  // Only records the state. `changeDocumentState` is the way that also stores it, saves or reloads
  // the tree and tells the document handlers.
  void ServerDocument::setDocumentState(DocumentState state) { m_d->documentState = state; }
  bool ServerDocument::isArchived() const { return m_d->documentState == DocumentStateArchived; }
  Torvik::TimeStamp ServerDocument::createdTimestamp() const { return m_d->createdTimestamp; }
  void ServerDocument::setCreatedTimestamp(const Torvik::TimeStamp& stamp) { m_d->createdTimestamp = stamp; }
  Torvik::TimeStamp ServerDocument::modifiedTimestamp() const { return m_d->modifiedTimestamp; }
  uint64_t ServerDocument::size() const { return m_d->size; }
  bool ServerDocument::hasDefinedRootNode() const { return m_d->hasDefinedRootNode; }
  // A flag of its own, not derived from `rootNode()`: `setRootNode` does not set it, and while it
  // is false `isActive` answers false and `distributeInfoUpdate` sends nothing.
  void ServerDocument::setHasDefinedRootNode(bool defined) { m_d->hasDefinedRootNode = defined; }
  void ServerDocument::setKeepInMemory(bool keep) { m_d->keepInMemory = keep; }
  bool ServerDocument::keepInMemory() const { return m_d->keepInMemory; }
  std::shared_ptr<ServerNode>& ServerDocument::rootNode() { return m_d->rootNode; }
  const std::shared_ptr<ServerNode>& ServerDocument::rootNode() const { return m_d->rootNode; }
  const std::shared_ptr<ServerNode>& ServerDocument::transientRootNode() const { return m_d->transientRootNode; }
  const QList<ServerDocumentSubscriber*>& ServerDocument::connections() const { return m_d->connections; }
  // Scopes nest: each remembers the connection that was acting before it and puts that one back,
  // so an inner scope with null ends without losing the outer connection. This form needs a
  // document that outlives the scope.
  ServerDocumentActingScope::ServerDocumentActingScope(ServerDocument& document, ServerDocumentSubscriber* connection)
    : m_document(&document), m_previous(document.actingConnection())
  {
    document.setActingConnection(connection);
  }

  // This form shares ownership, so the document lives at least as long as the scope. A null
  // document makes a scope that does nothing.
  ServerDocumentActingScope::ServerDocumentActingScope(std::shared_ptr<ServerDocument> document,
                                                       ServerDocumentSubscriber* connection)
    : m_keepAlive(std::move(document)), m_document(m_keepAlive.get())
  {
    if (!m_document)
      return;
    m_previous = m_document->actingConnection();
    m_document->setActingConnection(connection);
  }

  ServerDocumentActingScope::~ServerDocumentActingScope()
  {
    // The members are released after this body, so the document held by `m_keepAlive` is still
    // there for the reset.
    if (m_document)
      m_document->setActingConnection(m_previous);
  }

  ServerDocumentSubscriber* ServerDocument::actingConnection() const { return m_d->actingConnection; }
  void ServerDocument::setActingConnection(ServerDocumentSubscriber* connection) { m_d->actingConnection = connection; }
  const QList<std::shared_ptr<ServerDocumentOperator>>& ServerDocument::operators() const { return m_d->operators; }
  ServerDocumentPasswords& ServerDocument::passwords() { return m_d->passwords; }
  const ServerDocumentPasswords& ServerDocument::passwords() const { return m_d->passwords; }
  std::shared_ptr<ServerDocumentNodeTypes> ServerDocument::nodeTypes() const { return m_d->nodeTypes; }
  void ServerDocument::setNodeTypes(std::shared_ptr<ServerDocumentNodeTypes> types)
  {
    m_d->nodeTypes = std::move(types);
  }
  const Wendrel::TypeRegistry& ServerDocument::typeRegistry() const { return m_d->typeRegistry; }
  std::shared_ptr<ServerDocumentVideoStreams> ServerDocument::videoStreams() const { return m_d->videoStreams; }
  // Locks a weak reference: null when the document was made without a server or the server is
  // gone.
  std::shared_ptr<StorageServer> ServerDocument::server() const { return m_d->server.lock(); }
  const Settings& ServerDocument::serverSettings() const { return m_d->settings; }
  // Null when no storage is set or it no longer exists, so each use tests the result.
  std::shared_ptr<DocumentStorage> ServerDocument::documentStorage() const { return m_d->storage.lock(); }
  bool ServerDocument::dataBaseLoadingInProgress() const { return m_d->dataBaseLoadingInProgress.load(); }
  bool ServerDocument::hasLoadError() const { return m_d->loadFailed; }
  const QString& ServerDocument::loadError() const { return m_d->loadError; }

  // The recursive count leaves out the root itself, hence the + 1: a root with 3 nodes below it
  // gives 4. The transient tree is not counted.
  int ServerDocument::nodeCount() const { return m_d->rootNode ? m_d->rootNode->childNodeCountRecursive() + 1 : 0; }

  int ServerDocument::attributeCount() const { return m_d->rootNode ? m_d->rootNode->attributeCountRecursive() : 0; }

  int ServerDocument::totalDocumentCount() { return s_documentCount.load(); }

  // Returns the resolution that was in force before, so a caller can put it back later. The value
  // is shared by the documents of the whole process.
  double ServerDocument::setModifiedTimestampResolution(double seconds)
  {
    return s_modifyTimestampResolution.exchange(seconds);
  }

  float ServerDocument::unloadFromRAMTimeoutSeconds() { return s_unloadFromRAMTimeoutSeconds.load(); }

  void ServerDocument::setUnloadFromRAMTimeoutSeconds(float seconds) { s_unloadFromRAMTimeoutSeconds.store(seconds); }

  // Type, operators and permission

  void ServerDocument::setDocumentType(const QByteArray& type)
  {
    // The type is stored first, so that the factories, which get only the document, can read the
    // new one.
    m_d->documentType = type;
    ServerDocumentTypeOperators::applyFactories(*this);
  }

  // The operator is in the list before it is told, so it finds itself there during
  // `addedToDocument`. The document must already be owned by a shared pointer, or
  // `shared_from_this` throws.
  void ServerDocument::addOperator(std::shared_ptr<ServerDocumentOperator> op)
  {
    if (!op)
      return;
    m_d->operators << op;
    op->addedToDocument(shared_from_this());
  }

  bool ServerDocument::perNodePermissionChecking() const
  {
    return m_d->documentType == "server-index" || m_d->documentType == "quillon-action" ||
           m_d->documentType == "client-state";
  }

  bool ServerDocument::permitDocumentConnection(ClientConnection& client, std::shared_ptr<StorageServer> server,
                                                QString& reason)
  {
    // Iterates over a copy, so an operator that adds another one while it is asked does not
    // disturb the loop. The first refusal ends the search, and `reason` is left as that operator
    // wrote it; without operators the connection is permitted.
    const auto operators = m_d->operators;
    for (const auto& op : operators)
    {
      if (!op->permitDocumentConnection(client, server, reason))
        return false;
    }
    return true;
  }

  // A defined root is required in each state. An archived document counts as active only for the
  // one type named below.
  bool ServerDocument::isActive() const
  {
    if (!m_d->hasDefinedRootNode)
      return false;
    switch (m_d->documentState)
    {
    case DocumentStateActiveAutosave:
    case DocumentStateDisabledAutosave:
      return true;
    case DocumentStateArchived:
      return m_d->documentType == "zorv-tessary";
    case DocumentStateInvalidated:
      return false;
    }
    return false;
  }

  // Connections

  void ServerDocument::addConnection(ServerDocumentSubscriber* connection)
  {
    // `connectionSet` mirrors the list for quick look-ups; the two must change together. A null or
    // repeated connection is ignored, so each subscriber is listed once.
    if (!connection || m_d->connectionSet.contains(connection))
      return;
    m_d->connections << connection;
    m_d->connectionSet.insert(connection);
    toOperators([&](ServerDocumentOperator& op) { op.connectionAdded(connection); });
    std::weak_ptr<ServerDocument> weak = weak_from_this();
    // The callback holds the document weakly, so a subscriber does not keep it alive, and one that
    // outlives it does nothing here.
    connection->addDeleteListener(this, [weak, connection] {
      if (auto doc = weak.lock())
        doc->removeConnection(connection);
    });
    // Assets are synced when the count reaches one, so again when a subscriber comes back after
    // the last one left, but not for a second or third.
    if (m_d->connections.size() == 1)
      syncAssets();
  }

  void ServerDocument::removeConnection(ServerDocumentSubscriber* connection)
  {
    // The connection's streams stop and it leaves the receivers first, while
    // the other connections are still in the list to be told.
    if (connection && m_d->videoStreams)
    {
      if (auto adapter = connection->videoStreams())
        m_d->videoStreams->unsubscribe(std::move(adapter));
    }
    // Taken off before the lists change, so a later deletion of the connection does not call back
    // into this document.
    if (connection)
      connection->removeDeleteListener(this);
    m_d->connectionSet.remove(connection);
    ++m_d->connectionRemovals;
    // A connection that is not listed is logged, yet the steps below still run for it.
    if (m_d->connections.removeAll(connection) == 0)
      Torvik::Trace::error("ServerDocument::removeConnection # Connection %p not in list",
                           static_cast<void*>(connection));
    // Cleared so that no pointer to a departed subscriber stays behind as the acting one.
    if (connection && connection == m_d->actingConnection)
    {
      Torvik::Trace::warning("ServerDocument::removeConnection # Removing the acting connection");
      m_d->actingConnection = nullptr;
    }
    if (m_d->connections.isEmpty())
    {
      // The time is noted before the unload is scheduled. `keepInMemory` suppresses the scheduling
      // but not the time stamp.
      m_d->lastConnectionRemovedTime = Torvik::TimeStamp::currentTime();
      if (!m_d->keepInMemory)
        scheduleUnload();
    }
    // Operators are told last and so see the connection list without the one that left.
    toOperators([&](ServerDocumentOperator& op) { op.connectionRemoved(connection); });
  }

  // Returns the first subscriber of that client in the order they joined, or null.
  ServerDocumentSubscriber* ServerDocument::findServerDocumentConnection(const ClientConnection* client) const
  {
    for (ServerDocumentSubscriber* connection : m_d->connections)
    {
      if (connection->client() == client)
        return connection;
    }
    return nullptr;
  }

  // The creator is known by the connection id in the root's metadata. The result is null without a
  // root, without a readable id, or when that connection is not among the present subscribers.
  ServerDocumentSubscriber* ServerDocument::findCreator() const
  {
    if (!m_d->rootNode)
      return nullptr;
    const QVariant creator = m_d->rootNode->metadata(QStringLiteral("creator_connection_id"));
    if (!creator.isValid())
      return nullptr;
    bool ok = false;
    const uint32_t id = creator.toUInt(&ok);
    if (!ok)
      return nullptr;
    for (ServerDocumentSubscriber* connection : m_d->connections)
    {
      if (connection->connectionId() == id)
        return connection;
    }
    return nullptr;
  }

  // Tree

  void ServerDocument::createTransientRoot()
  {
    // Makes repeated calls harmless: `addClientTransientNode` and `loadFromStorage` both call this
    // without testing first.
    if (m_d->transientRootNode)
      return;
    auto root = std::make_shared<ServerNode>(this);
    root->setName("transient_root");
    root->setIsTransientNode(true);
    root->setGuid(generateUuid());
    m_d->transientRootNode = std::move(root);
    // Indexed by hand, because this root is not added below a parent and so does not pass through
    // `childNodeAdded`.
    m_d->indexGuids(m_d->transientRootNode);
  }

  void ServerDocument::addClientTransientNode(std::shared_ptr<ServerNode> node)
  {
    // The transient root is created on demand, so a client may add a node before anything was
    // loaded.
    createTransientRoot();
    m_d->transientRootNode->addChildNode(std::move(node), true);
  }

  // Takes a null root too, which clears the tree. The order matters: the new root is in place and
  // the guid index reset before operators hear of it, then the asset nodes are rebuilt, and last
  // come the subscribers and waiters, who find a finished document.
  bool ServerDocument::setRootNode(std::shared_ptr<ServerNode> root)
  {
    // After a failed load a new root would take the place of a stored tree that was never read.
    // While a load is running the flag does not block, so a new attempt can deliver its root.
    if (m_d->loadFailed && !dataBaseLoadingInProgress())
    {
      Torvik::Trace::error("ServerDocument::setRootNode # Document %s could not be loaded; its stored tree is kept and "
                           "no new root is taken",
                           m_d->documentId.constData());
      return false;
    }
    m_d->rootNode = std::move(root);
    m_d->resetGuidIndex();
    toOperators([](ServerDocumentOperator& op) { op.rootNodeUpdated(); });
    // The items stay alive while the asset nodes are rebuilt.
    std::vector<std::shared_ptr<AssetStorageItem>> items;
    for (const AssetNodeItem& entry : std::as_const(m_d->assetNodes))
      items.push_back(entry.item);
    // The old asset nodes go even when the new root is null; only the rebuilding needs a root.
    unsyncAssets();
    if (m_d->rootNode)
      syncAssets();
    // While a load is running neither the subscribers nor the waiters are served here.
    if (m_d->rootNode && !dataBaseLoadingInProgress())
    {
      // Subscribers that came before the first root get the tree now.
      m_d->rootRefusal.clear();
      auto self = shared_from_this();
      toConnections(true, [&](ServerDocumentSubscriber& c) {
        // Subscribers that already got the document are passed over, so replacing the root does
        // not write it to them again from here.
        if (!c.isDocumentWritten())
          c.writeDocumentToClient(self);
      });
      runRootWaiters();
    }
    return true;
  }

  // The counterpart of `setRootNode` for a root that will not come. It does nothing once a root
  // exists or is defined, or while a load may still bring one.
  void ServerDocument::rootIntroductionRefused(const QString& reason)
  {
    if (m_d->rootNode || m_d->hasDefinedRootNode || dataBaseLoadingInProgress())
      return;
    Torvik::Trace::warning("ServerDocument::rootIntroductionRefused # Document %s: %s", m_d->documentId.constData(),
                           reason.toUtf8().constData());
    m_d->rootRefusal = reason;
    const auto connections = m_d->connections;
    for (ServerDocumentSubscriber* connection : connections)
    {
      // The loop runs over a copy, and a callback may have removed other subscribers meanwhile, so
      // membership is tested again before the pointer is used. The set test must come first for
      // that reason.
      if (!m_d->connectionSet.contains(connection) || connection->isDocumentWritten())
        continue;
      // Removed before it is told, so the subscriber is no longer listed here when it reacts to
      // the failure.
      removeConnection(connection);
      connection->documentLoadFailed(reason);
    }
    // Waiters run after a refusal as well, so a waiter must not assume a root; `rootNode()` and
    // `rootRefusal()` tell the outcome.
    runRootWaiters();
  }

  const QString& ServerDocument::rootRefusal() const { return m_d->rootRefusal; }

  void ServerDocument::runWhenRootDecided(std::function<void()> waiter)
  {
    // With a root present the waiter runs inside this call, before it returns; otherwise it is
    // kept for the next `runRootWaiters`.
    if (m_d->rootNode)
    {
      waiter();
      return;
    }
    m_d->rootWaiters.push_back(std::move(waiter));
  }

  void ServerDocument::runRootWaiters()
  {
    // Each waiter runs once: the list is taken before any of them runs.
    auto waiters = std::move(m_d->rootWaiters);
    // A moved-from container has no guaranteed content, so it is emptied explicitly. A waiter that
    // queues another one during the loop adds to this fresh list, which is kept for the next
    // decision.
    m_d->rootWaiters.clear();
    for (auto& waiter : waiters)
    {
      if (waiter)
        waiter();
    }
  }

  // Knows the guids that `nodeDeleted` recorded; deletions during a load are not among them.
  bool ServerDocument::hasNodeBeenDeleted(const QByteArray& guid) const { return m_d->deletedNodeIds.contains(guid); }

  void ServerDocument::deliverEventToNode(const std::shared_ptr<ServerNode>& node, const QByteArray& event,
                                          const QByteArray& data, uint32_t connectionId)
  {
    toConnections(true, [&](ServerDocumentSubscriber& c) {
      // A connection id of 0 addresses all the connections visited; another id picks the one that
      // carries it.
      if (connectionId == 0 || c.connectionId() == connectionId)
        c.deliverEventToNode(node, event, data);
    });
  }

  void ServerDocument::debugDump() const
  {
    Torvik::Trace::info("ServerDocument::debugDump # Document %s", m_d->documentId.constData());
    if (!m_d->rootNode)
      return;
    m_d->rootNode->debugDump(0);
    if (m_d->transientRootNode)
      m_d->transientRootNode->debugDump(0);
  }

  // Exceptions are caught for each connection, so one failing subscriber does not keep the others
  // from hearing of the transaction.
  void ServerDocument::transactionBegin(uint64_t id)
  {
    toConnections(true, [&](ServerDocumentSubscriber& c) {
      try
      {
        c.sendTransactionBegin(id);
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("ServerDocument::transactionBegin # Connection %u: %s", c.connectionId(), e.what());
      }
    });
  }

  // Caught one by one as in `transactionBegin`: a subscriber that was told of the start must still
  // get the end when another one fails.
  void ServerDocument::transactionEnd(uint64_t id)
  {
    toConnections(true, [&](ServerDocumentSubscriber& c) {
      try
      {
        c.sendTransactionEnd(id);
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("ServerDocument::transactionEnd # Connection %u: %s", c.connectionId(), e.what());
      }
    });
  }


  // Tree notifications

  void ServerDocument::attributeChanged(const std::shared_ptr<ServerAttributeSimple>& attribute)
  {
    // Values set while the document is loaded are not news: telling subscribers or touching the
    // modified time would make a plain load look like an edit. The tree notifications below test
    // the same flag.
    if (dataBaseLoadingInProgress() || !attribute)
      return;
    // The value itself is stored by the attribute after this call returns; here only the
    // subscribers, the modified time and the asset nodes are handled.
    toConnections(true, [&](ServerDocumentSubscriber& c) { c.attributeSimpleChanged(attribute); });
    // An attribute that is never stored (a mirror kept for the subscribers)
    // leaves the stored document as it was.
    if (attribute->isPersistent() && attribute->host() && attribute->host()->recordPersistentChanges())
      modified();
    // Without an asset root there are no asset nodes to keep in step, so a changed asset value
    // needs nothing more.
    if (isAssetAttribute(*attribute) && m_d->assetRootNode)
    {
      // The asset node changes reach every client, the acting one too.
      const ServerDocumentActingScope everyone(*this, nullptr);
      syncAssetNode(assetHashOf(*attribute), *attribute);
    }
  }

  void ServerDocument::attributeVectorChanged(const std::shared_ptr<ServerAttributeVectorContainer>& container)
  {
    if (dataBaseLoadingInProgress() || !container)
      return;
    // Subscribers get the whole array here; the three element notifications below pass the index
    // as well, so that one element can be sent alone.
    toConnections(true, [&](ServerDocumentSubscriber& c) { c.attributeVectorChanged(container); });
    if (container->host() && container->host()->recordPersistentChanges())
      modified();
  }

  void ServerDocument::attributeVectorElementChanged(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                                     int index)
  {
    if (dataBaseLoadingInProgress() || !container)
      return;
    // The container already holds the new element at `index`.
    toConnections(true, [&](ServerDocumentSubscriber& c) { c.attributeVectorElementChanged(container, index); });
    if (container->host() && container->host()->recordPersistentChanges())
      modified();
  }

  void ServerDocument::attributeVectorElementErased(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                                    int index)
  {
    if (dataBaseLoadingInProgress() || !container)
      return;
    // The element is already gone from the container, so `index` tells only where it was.
    toConnections(true, [&](ServerDocumentSubscriber& c) { c.attributeVectorElementErased(container, index); });
    if (container->host() && container->host()->recordPersistentChanges())
      modified();
  }

  void ServerDocument::attributeVectorElementInserted(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                                      int index)
  {
    if (dataBaseLoadingInProgress() || !container)
      return;
    // The container already holds the new element at `index`, with the later ones moved up.
    toConnections(true, [&](ServerDocumentSubscriber& c) { c.attributeVectorElementInserted(container, index); });
    if (container->host() && container->host()->recordPersistentChanges())
      modified();
  }

  void ServerDocument::childAttributeAdded(const std::shared_ptr<ServerNode>& node,
                                           const std::shared_ptr<ServerAttribute>& attribute)
  {
    if (dataBaseLoadingInProgress())
      return;
    toConnections(true, [&](ServerDocumentSubscriber& c) { c.childAttributeAdded(node, attribute); });
    // A missing attribute counts as a persistent one; only an attribute known to be unsaved leaves
    // the modified time alone.
    if (node && node->recordPersistentChanges() && (!attribute || attribute->isPersistent()))
      modified();
  }

  void ServerDocument::childNodeAdded(const std::shared_ptr<ServerNode>& parent,
                                      const std::shared_ptr<ServerNode>& child)
  {
    // Comes before the loading test on purpose: nodes added during a load must be found by guid
    // too, although nobody is notified of them.
    m_d->indexGuids(child);
    if (dataBaseLoadingInProgress())
      return;
    toConnections(true, [&](ServerDocumentSubscriber& c) { c.childNodeAdded(parent, child); });
    toOperators([&](ServerDocumentOperator& op) { op.childNodeAdded(parent, child); });
    if (parent && parent->recordPersistentChanges())
      modified();
  }

  void ServerDocument::parentChange(const std::shared_ptr<ServerNode>& node,
                                    const std::shared_ptr<ServerNode>& newParent)
  {
    // Told before the move by the node's old document: the look-up of the
    // document it moves into learns of it here.
    if (node && newParent)
    {
      // Only a target whose index is already built needs the entry, and only if the guid does not
      // lead to this node yet. Within one document the node is normally found, so nothing is
      // added.
      ServerDocument* target = newParent->document();
      if (target && target->m_d->guidIndexBuilt && target->findNodeByGuid(node->guid()) != node)
        target->m_d->indexGuids(node);
    }
    if (dataBaseLoadingInProgress())
      return;
    // Runs before the move, so the node still has its old parent here and subscribers can compare
    // it with the new one.
    toConnections(false, [&](ServerDocumentSubscriber& c) { c.parentChange(node, newParent); });
    toOperators([&](ServerDocumentOperator& op) { op.nodeParentChanged(newParent, node); });
    if (node && node->recordPersistentChanges())
      modified();
  }

  void ServerDocument::nodeDeleted(const std::shared_ptr<ServerNode>& node)
  {
    if (dataBaseLoadingInProgress() || !node)
      return;
    // Recorded before anyone is told, so `hasNodeBeenDeleted` already answers true inside the
    // callbacks.
    m_d->deletedNodeIds.insert(node->guid());
    toConnections(false, [&](ServerDocumentSubscriber& c) { c.nodeDeleted(node); });
    // Read once, before the operators run, so the modified time and the store follow the same
    // answer even if an operator changes the node.
    const bool record = node->recordPersistentChanges();
    if (record)
      modified();
    toOperators([&](ServerDocumentOperator& op) { op.nodeDeleted(node); });
    if (!record)
      return;
    // The store comes last, after subscribers and operators have handled the node.
    if (const auto storage = m_d->storage.lock())
      (void)storage->deleteNode(node);
  }

  void ServerDocument::attributeLocked(const std::shared_ptr<ServerAttribute>& attribute)
  {
    // A lock is passed on but not stored: neither this nor the unlocking touches the modified
    // time.
    toConnections(false, [&](ServerDocumentSubscriber& c) { c.attributeLocked(attribute); });
  }

  void ServerDocument::attributeUnLocked(const std::shared_ptr<ServerAttribute>& attribute)
  {
    toConnections(false, [&](ServerDocumentSubscriber& c) { c.attributeUnLocked(attribute); });
  }

  void ServerDocument::nodeGuidRecreated(const std::shared_ptr<ServerNode>& node, const QByteArray& oldId)
  {
    // The index moves to the new guid first, so operators can already look the node up by it; the
    // old one is passed along for what they keep themselves.
    m_d->guidChanged(node, oldId);
    toOperators([&](ServerDocumentOperator& op) { op.nodeGuidRecreated(node, oldId); });
  }

  void ServerDocument::attributeDeleted(ServerAttributeSimple* attribute)
  {
    // Called while the attribute is being destroyed, when no shared pointer to it can be made any
    // more, hence the raw pointer. Attributes that were never recorded as asset attributes end
    // here.
    if (!attribute || !m_d->assetAttributes.contains(attribute))
      return;
    const ServerDocumentActingScope everyone(*this, nullptr);
    syncAssetNode(QByteArray(), *attribute);
  }

  // Modified time and size

  void ServerDocument::modified() { setModifiedTimestamp(Torvik::TimeStamp::currentTime()); }

  void ServerDocument::setModifiedTimestamp(const Torvik::TimeStamp& stamp)
  {
    // The distance counts in both directions, so an older stamp is judged like a newer one. With a
    // resolution of 5 seconds and a held time of 100, a stamp of 103 is dropped and one of 106 is
    // taken and distributed. Dropped stamps do not move the held time, so steady editing still
    // gets through once the resolution has passed.
    const double seconds = std::fabs((stamp - m_d->modifiedTimestamp).secondsD());
    if (seconds < s_modifyTimestampResolution.load())
      return;
    m_d->modifiedTimestamp = stamp;
    distributeInfoUpdate();
  }

  void ServerDocument::setSize(uint64_t size)
  {
    // An unchanged size ends here, which spares the store and the clients an update without news.
    if (size == m_d->size)
      return;
    m_d->size = size;
    distributeInfoUpdate();
  }

  void ServerDocument::distributeInfoUpdate()
  {
    // During a load, or before the root is defined, the metadata is not yet worth publishing; the
    // new time or size stays in memory.
    if (dataBaseLoadingInProgress() || !m_d->hasDefinedRootNode)
      return;
    // The store is written before the server spreads the information. Storage and server are each
    // optional, and the lack of one does not hold up the other.
    if (const auto storage = m_d->storage.lock())
      (void)storage->updateDocumentMetadata(*this);
    if (const auto server = m_d->server.lock())
    {
      if (const auto documents = server->documents())
        documents->distributeDocumentInfoUpdate(*this);
    }
  }

  // State and storage

  void ServerDocument::changeDocumentState(DocumentState newState, DocumentStateChangeFlags flags)
  {
    // An unchanged state ends here, so the flags have no effect either: asking for a reload of a
    // document already in that state loads nothing.
    if (newState == m_d->documentState)
      return;
    const DocumentState oldState = m_d->documentState;
    // Set before the store and the handlers are called, because they are given the document and
    // read the state from it. The old state is kept aside for the autosave test below.
    m_d->documentState = newState;
    if (const auto storage = m_d->storage.lock())
    {
      auto self = shared_from_this();
      (void)storage->updateDocumentState(self);
      if (newState == DocumentStateActiveAutosave)
      {
        // Entering autosave has to settle which side counts: reload takes the stored tree, save
        // writes the one in memory. Other flags leave both as they are.
        if (flags == DocumentStateChangeReload)
          loadFromStorage(storage);
        else if (flags == DocumentStateChangeSave)
          saveToStorage(storage);
      }
      else if (newState == DocumentStateDisabledAutosave && oldState == DocumentStateActiveAutosave)
      {
        // Stored once in its current form before autosave stops.
        saveToStorage(storage);
      }
    }
    // The state and the store are already updated here, so without a server only the message to
    // the document handlers is left out.
    const auto server = m_d->server.lock();
    if (!server)
    {
      Torvik::Trace::error("ServerDocument::setDocumentState # No server");
      return;
    }
    const auto self = shared_from_this();
    server->pushToDocumentHandlers([&](DocumentHandlerInterface& handler) { handler.sendDocumentState(self); });
  }

  // The storage is held weakly, so somebody else must keep it alive. This only connects it;
  // nothing is written or read.
  void ServerDocument::setStorage(std::shared_ptr<DocumentStorage> storage) { m_d->storage = storage; }

  void ServerDocument::addToStorage(std::shared_ptr<DocumentStorage> storage)
  {
    m_d->storage = storage;
    if (!storage)
      return;
    // The order is document, root node, then the link between them, so that each step refers only
    // to what the store was already given. Without a root only the document is added. The
    // transient root is not handed over.
    auto self = shared_from_this();
    (void)storage->addDocumentToStorage(self);
    if (!m_d->rootNode)
      return;
    (void)storage->addNodeToStorage(m_d->rootNode, nullptr);
    (void)storage->setDocumentRootNode(self, m_d->rootNode);
  }

  void ServerDocument::saveToStorage(std::shared_ptr<DocumentStorage> storage)
  {
    // The given storage replaces the former one even when it is null, which leaves the document
    // without storage.
    m_d->storage = storage;
    if (storage)
      (void)storage->saveDocumentToStorage(shared_from_this());
  }

  void ServerDocument::loadFromStorage(std::shared_ptr<DocumentStorage> storage)
  {
    m_d->storage = storage;
    if (!storage)
      return;
    // Made before the load starts, so the transient root exists whatever the load brings.
    createTransientRoot();
    storage->loadDocumentFromStorage(shared_from_this());
  }

} // namespace Tandel
