// Tandel/documents/ServerDocument.cpp - server documents: metadata, change fan-out,
// loading and unloading, and the asset nodes.
#include <Tandel/documents/ServerDocument.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/DocumentHandlerInterface.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocumentActingScope.hpp>
#include <Tandel/documents/ServerDocumentOperator.hpp>
#include <Tandel/documents/ServerDocumentSubscriber.hpp>
#include <Tandel/documents/ServerDocumentTypeOperators.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/elements/AssetNode.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/memory/Prefetch.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QVariant>

#include <atomic>
#include <cmath>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    std::atomic<int> s_documentCount{0};
    // Written once at start (and by tests), read on the main thread.
    std::atomic<float> s_unloadFromRAMTimeoutSeconds{10.0f};
    std::atomic<double> s_modifyTimestampResolution{1.0};

    constexpr uint32_t TypeUInt32 = Wendrel::WireTypeId::UInt32;
    constexpr uint32_t TypeUInt64 = Wendrel::WireTypeId::UInt64;
    constexpr uint32_t TypeText = Wendrel::WireTypeId::Text;

    QByteArray encodeVariant(const Wendrel::TypeRegistry& registry, uint32_t type, const QVariant& value)
    {
      const Wendrel::VariantSerializer writer = registry.createVariantSerializer(type);
      if (!writer)
        throw std::logic_error("ServerDocument # no serializer for type " + std::to_string(type));
      Wendrel::BundleCore bundle;
      Wendrel::BundleWriterCore out(bundle);
      writer(out, value);
      return bundle.packet();
    }

    // The public hash (raw bytes) an asset attribute refers to; empty when
    // it refers to none or its bytes do not decode.
    QByteArray assetHashOf(const ServerAttributeSimple& attribute)
    {
      if (!attribute.valueHasBeenSet())
        return QByteArray();
      try
      {
        return QByteArray::fromHex(attribute.asVariant().toString().toLatin1());
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::warning("ServerDocument # Asset attribute %s does not decode: %s", attribute.name().constData(),
                               e.what());
        return QByteArray();
      }
    }

    bool isAssetAttribute(const ServerAttributeSimple& attribute)
    {
      return Wendrel::WireTypeId::elementType(attribute.type()) == ServerAttribute::AssetType &&
             !attribute.isVectorType();
    }
  } // namespace

  class ServerDocument::D
  {
  public:
    D(const Wendrel::TypeRegistry& registry, Settings settings) : typeRegistry(registry), settings(std::move(settings))
    {
    }

    std::vector<std::function<void()>> loadingWaiters;
    std::vector<std::function<void()>> rootWaiters;
    QList<ServerDocumentSubscriber*> connections;
    /// The same connections, for the membership test of every fan-out step
    /// (a list search there would make one change cost the square of the
    /// number of subscribers).
    QSet<ServerDocumentSubscriber*> connectionSet;
    /// Raised by every removal: a fan-out whose snapshot saw none since it
    /// began needs no membership test (one hash lookup, a cache miss, per
    /// subscriber and change).
    uint64_t connectionRemovals = 0;
    ServerDocumentSubscriber* actingConnection = nullptr;
    bool hasDefinedRootNode = false;
    std::shared_ptr<ServerNode> rootNode;
    std::shared_ptr<ServerNode> transientRootNode;
    QByteArray documentType;
    QString documentName;
    int documentVersion = 0;
    QByteArray documentId;
    ServerDocumentPasswords passwords;
    std::shared_ptr<ServerDocumentVideoStreams> videoStreams;
    QList<std::shared_ptr<ServerDocumentOperator>> operators;
    DocumentState documentState = DocumentStateActiveAutosave;
    // Read by the stores' threads (a save refuses to run during a load).
    std::atomic<bool> dataBaseLoadingInProgress{false};
    std::shared_ptr<ServerDocumentNodeTypes> nodeTypes;
    const Wendrel::TypeRegistry& typeRegistry;
    std::weak_ptr<DocumentStorage> storage;
    std::weak_ptr<StorageServer> server;
    Settings settings;
    Torvik::TimeStamp lastConnectionRemovedTime;
    Torvik::TimeStamp modifiedTimestamp;
    Torvik::TimeStamp createdTimestamp;
    uint64_t size = 0;
    bool keepInMemory = false;
    bool buildingAssetList = false;
    QSet<QByteArray> deletedNodeIds;
    std::shared_ptr<ServerNode> assetRootNode;
    QHash<QByteArray, AssetNodeItem> assetNodes;
    QHash<const ServerAttributeSimple*, QByteArray> assetAttributes;
    // The store whose item events the asset nodes follow.
    std::weak_ptr<AssetStorage> assetStorage;
    // Set when a load ended without the stored tree; cleared by a good load.
    bool loadFailed = false;
    QString loadError;
    QString rootRefusal;
  };

  ServerDocument::ServerDocument(const Wendrel::TypeRegistry& typeRegistry, std::shared_ptr<StorageServer> server)
    : m_d(std::make_unique<D>(typeRegistry, server ? server->settings() : Settings()))
  {
    m_d->server = server;
    ++s_documentCount;
  }

  std::shared_ptr<ServerDocument> ServerDocument::create(const Wendrel::TypeRegistry& typeRegistry,
                                                         std::shared_ptr<StorageServer> server)
  {
    // The live video streams of a document come with the engine server's
    // video support; until then a document has none.
    return std::shared_ptr<ServerDocument>(new ServerDocument(typeRegistry, std::move(server)));
  }

  ServerDocument::~ServerDocument()
  {
    unsyncAssets();
    m_d->rootNode.reset();
    m_d->transientRootNode.reset();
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
  void ServerDocument::setDocumentState(DocumentState state) { m_d->documentState = state; }
  bool ServerDocument::isArchived() const { return m_d->documentState == DocumentStateArchived; }
  Torvik::TimeStamp ServerDocument::createdTimestamp() const { return m_d->createdTimestamp; }
  void ServerDocument::setCreatedTimestamp(const Torvik::TimeStamp& stamp) { m_d->createdTimestamp = stamp; }
  Torvik::TimeStamp ServerDocument::modifiedTimestamp() const { return m_d->modifiedTimestamp; }
  uint64_t ServerDocument::size() const { return m_d->size; }
  bool ServerDocument::hasDefinedRootNode() const { return m_d->hasDefinedRootNode; }
  void ServerDocument::setHasDefinedRootNode(bool defined) { m_d->hasDefinedRootNode = defined; }
  void ServerDocument::setKeepInMemory(bool keep) { m_d->keepInMemory = keep; }
  bool ServerDocument::keepInMemory() const { return m_d->keepInMemory; }
  std::shared_ptr<ServerNode>& ServerDocument::rootNode() { return m_d->rootNode; }
  const std::shared_ptr<ServerNode>& ServerDocument::rootNode() const { return m_d->rootNode; }
  const std::shared_ptr<ServerNode>& ServerDocument::transientRootNode() const { return m_d->transientRootNode; }
  const QList<ServerDocumentSubscriber*>& ServerDocument::connections() const { return m_d->connections; }
  ServerDocumentActingScope::ServerDocumentActingScope(ServerDocument& document, ServerDocumentSubscriber* connection)
    : m_document(&document), m_previous(document.actingConnection())
  {
    document.setActingConnection(connection);
  }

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
  std::shared_ptr<StorageServer> ServerDocument::server() const { return m_d->server.lock(); }
  const Settings& ServerDocument::serverSettings() const { return m_d->settings; }
  std::shared_ptr<DocumentStorage> ServerDocument::documentStorage() const { return m_d->storage.lock(); }
  bool ServerDocument::dataBaseLoadingInProgress() const { return m_d->dataBaseLoadingInProgress.load(); }
  bool ServerDocument::hasLoadError() const { return m_d->loadFailed; }
  const QString& ServerDocument::loadError() const { return m_d->loadError; }

  int ServerDocument::nodeCount() const { return m_d->rootNode ? m_d->rootNode->childNodeCountRecursive() + 1 : 0; }

  int ServerDocument::attributeCount() const { return m_d->rootNode ? m_d->rootNode->attributeCountRecursive() : 0; }

  int ServerDocument::totalDocumentCount() { return s_documentCount.load(); }

  double ServerDocument::setModifiedTimestampResolution(double seconds)
  {
    return s_modifyTimestampResolution.exchange(seconds);
  }

  float ServerDocument::unloadFromRAMTimeoutSeconds() { return s_unloadFromRAMTimeoutSeconds.load(); }

  void ServerDocument::setUnloadFromRAMTimeoutSeconds(float seconds) { s_unloadFromRAMTimeoutSeconds.store(seconds); }

  // Fan-out. Both walk a copy of their list: a callee may add or remove
  // connections or operators of this document. A connection removed during
  // the walk is skipped, since it may be gone already.

  namespace
  {
    /// How far ahead of the subscriber being served the fan-out asks for
    /// the memory of the next ones, per step of `prefetchForChange`: step 0
    /// is the subscriber object itself, each later step reaches one pointer
    /// further (its state, its client connection, the transport, the
    /// stream's buffer), and so comes closer to the subscriber's turn.
    constexpr qsizetype PrefetchDistance[] = {14, 12, 10, 8, 6, 4, 2};
  }

  template <typename F>
  void ServerDocument::toConnections(bool skipActing, F&& call)
  {
    const auto connections = m_d->connections;
    const uint64_t removals = m_d->connectionRemovals;
    const qsizetype count = connections.size();
    for (qsizetype i = 0; i < count; ++i)
    {
      ServerDocumentSubscriber* const connection = connections[i];
      // The memory of the subscribers a few places ahead is asked for while
      // this one is served, while none was removed (a removed one may be
      // gone already).
      if (m_d->connectionRemovals == removals)
      {
        if (i + PrefetchDistance[0] < count)
          Torvik::prefetchRead(connections[i + PrefetchDistance[0]]);
        for (int step = 1; step < int(std::size(PrefetchDistance)); ++step)
        {
          if (i + PrefetchDistance[step] < count)
            connections[i + PrefetchDistance[step]]->prefetchForChange(step);
        }
      }
      if (skipActing && connection == m_d->actingConnection)
        continue;
      // Until a call removes a connection, every one of the snapshot is
      // still subscribed.
      if (m_d->connectionRemovals != removals && !m_d->connectionSet.contains(connection))
        continue;
      call(*connection);
    }
  }

  template <typename F>
  void ServerDocument::toOperators(F&& call)
  {
    const auto operators = m_d->operators;
    for (const auto& op : operators)
      call(*op);
  }

  // Type, operators and permission

  void ServerDocument::setDocumentType(const QByteArray& type)
  {
    m_d->documentType = type;
    ServerDocumentTypeOperators::applyFactories(*this);
  }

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
    const auto operators = m_d->operators;
    for (const auto& op : operators)
    {
      if (!op->permitDocumentConnection(client, server, reason))
        return false;
    }
    return true;
  }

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
    if (!connection || m_d->connectionSet.contains(connection))
      return;
    m_d->connections << connection;
    m_d->connectionSet.insert(connection);
    toOperators([&](ServerDocumentOperator& op) { op.connectionAdded(connection); });
    std::weak_ptr<ServerDocument> weak = weak_from_this();
    connection->addDeleteListener(this, [weak, connection] {
      if (auto doc = weak.lock())
        doc->removeConnection(connection);
    });
    if (m_d->connections.size() == 1)
      syncAssets();
  }

  void ServerDocument::removeConnection(ServerDocumentSubscriber* connection)
  {
    // Dropping the connection's video-stream subscription comes with the
    // engine server's video support (the document has no streams yet).
    if (connection)
      connection->removeDeleteListener(this);
    m_d->connectionSet.remove(connection);
    ++m_d->connectionRemovals;
    if (m_d->connections.removeAll(connection) == 0)
      Torvik::Trace::error("ServerDocument::removeConnection # Connection %p not in list",
                           static_cast<void*>(connection));
    if (connection && connection == m_d->actingConnection)
    {
      Torvik::Trace::warning("ServerDocument::removeConnection # Removing the acting connection");
      m_d->actingConnection = nullptr;
    }
    if (m_d->connections.isEmpty())
    {
      m_d->lastConnectionRemovedTime = Torvik::TimeStamp::currentTime();
      if (!m_d->keepInMemory)
        scheduleUnload();
    }
    toOperators([&](ServerDocumentOperator& op) { op.connectionRemoved(connection); });
  }

  ServerDocumentSubscriber* ServerDocument::findServerDocumentConnection(const ClientConnection* client) const
  {
    for (ServerDocumentSubscriber* connection : m_d->connections)
    {
      if (connection->client() == client)
        return connection;
    }
    return nullptr;
  }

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
    if (m_d->transientRootNode)
      return;
    auto root = std::make_shared<ServerNode>(this);
    root->setName("transient_root");
    root->setIsTransientNode(true);
    root->setGuid(generateUuid());
    m_d->transientRootNode = std::move(root);
  }

  void ServerDocument::addClientTransientNode(std::shared_ptr<ServerNode> node)
  {
    createTransientRoot();
    m_d->transientRootNode->addChildNode(std::move(node), true);
  }

  bool ServerDocument::setRootNode(std::shared_ptr<ServerNode> root)
  {
    if (m_d->loadFailed && !dataBaseLoadingInProgress())
    {
      Torvik::Trace::error("ServerDocument::setRootNode # Document %s could not be loaded; its stored tree is kept and "
                           "no new root is taken",
                           m_d->documentId.constData());
      return false;
    }
    m_d->rootNode = std::move(root);
    toOperators([](ServerDocumentOperator& op) { op.rootNodeUpdated(); });
    // The items stay alive while the asset nodes are rebuilt.
    std::vector<std::shared_ptr<AssetStorageItem>> items;
    for (const AssetNodeItem& entry : std::as_const(m_d->assetNodes))
      items.push_back(entry.item);
    unsyncAssets();
    if (m_d->rootNode)
      syncAssets();
    if (m_d->rootNode && !dataBaseLoadingInProgress())
    {
      // Subscribers that came before the first root get the tree now.
      m_d->rootRefusal.clear();
      auto self = shared_from_this();
      toConnections(true, [&](ServerDocumentSubscriber& c) {
        if (!c.isDocumentWritten())
          c.writeDocumentToClient(self);
      });
      runRootWaiters();
    }
    return true;
  }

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
      if (!m_d->connectionSet.contains(connection) || connection->isDocumentWritten())
        continue;
      removeConnection(connection);
      connection->documentLoadFailed(reason);
    }
    runRootWaiters();
  }

  const QString& ServerDocument::rootRefusal() const { return m_d->rootRefusal; }

  void ServerDocument::runWhenRootDecided(std::function<void()> waiter)
  {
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
    m_d->rootWaiters.clear();
    for (auto& waiter : waiters)
    {
      if (waiter)
        waiter();
    }
  }

  bool ServerDocument::hasNodeBeenDeleted(const QByteArray& guid) const { return m_d->deletedNodeIds.contains(guid); }

  void ServerDocument::deliverEventToNode(const std::shared_ptr<ServerNode>& node, const QByteArray& event,
                                          const QByteArray& data, uint32_t connectionId)
  {
    toConnections(true, [&](ServerDocumentSubscriber& c) {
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
    if (dataBaseLoadingInProgress() || !attribute)
      return;
    toConnections(true, [&](ServerDocumentSubscriber& c) { c.attributeSimpleChanged(attribute); });
    // An attribute that is never stored (a mirror kept for the subscribers)
    // leaves the stored document as it was.
    if (attribute->isPersistent() && attribute->host() && attribute->host()->recordPersistentChanges())
      modified();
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
    toConnections(true, [&](ServerDocumentSubscriber& c) { c.attributeVectorChanged(container); });
    if (container->host() && container->host()->recordPersistentChanges())
      modified();
  }

  void ServerDocument::attributeVectorElementChanged(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                                     int index)
  {
    if (dataBaseLoadingInProgress() || !container)
      return;
    toConnections(true, [&](ServerDocumentSubscriber& c) { c.attributeVectorElementChanged(container, index); });
    if (container->host() && container->host()->recordPersistentChanges())
      modified();
  }

  void ServerDocument::attributeVectorElementErased(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                                    int index)
  {
    if (dataBaseLoadingInProgress() || !container)
      return;
    toConnections(true, [&](ServerDocumentSubscriber& c) { c.attributeVectorElementErased(container, index); });
    if (container->host() && container->host()->recordPersistentChanges())
      modified();
  }

  void ServerDocument::attributeVectorElementInserted(const std::shared_ptr<ServerAttributeVectorContainer>& container,
                                                      int index)
  {
    if (dataBaseLoadingInProgress() || !container)
      return;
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
    if (node && node->recordPersistentChanges() && (!attribute || attribute->isPersistent()))
      modified();
  }

  void ServerDocument::childNodeAdded(const std::shared_ptr<ServerNode>& parent,
                                      const std::shared_ptr<ServerNode>& child)
  {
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
    if (dataBaseLoadingInProgress())
      return;
    toConnections(false, [&](ServerDocumentSubscriber& c) { c.parentChange(node, newParent); });
    toOperators([&](ServerDocumentOperator& op) { op.nodeParentChanged(newParent, node); });
    if (node && node->recordPersistentChanges())
      modified();
  }

  void ServerDocument::nodeDeleted(const std::shared_ptr<ServerNode>& node)
  {
    if (dataBaseLoadingInProgress() || !node)
      return;
    m_d->deletedNodeIds.insert(node->guid());
    toConnections(false, [&](ServerDocumentSubscriber& c) { c.nodeDeleted(node); });
    const bool record = node->recordPersistentChanges();
    if (record)
      modified();
    toOperators([&](ServerDocumentOperator& op) { op.nodeDeleted(node); });
    if (!record)
      return;
    if (const auto storage = m_d->storage.lock())
      (void)storage->deleteNode(node);
  }

  void ServerDocument::attributeLocked(const std::shared_ptr<ServerAttribute>& attribute)
  {
    toConnections(false, [&](ServerDocumentSubscriber& c) { c.attributeLocked(attribute); });
  }

  void ServerDocument::attributeUnLocked(const std::shared_ptr<ServerAttribute>& attribute)
  {
    toConnections(false, [&](ServerDocumentSubscriber& c) { c.attributeUnLocked(attribute); });
  }

  void ServerDocument::nodeGuidRecreated(const std::shared_ptr<ServerNode>& node, const QByteArray& oldId)
  {
    toOperators([&](ServerDocumentOperator& op) { op.nodeGuidRecreated(node, oldId); });
  }

  void ServerDocument::attributeDeleted(ServerAttributeSimple* attribute)
  {
    if (!attribute || !m_d->assetAttributes.contains(attribute))
      return;
    const ServerDocumentActingScope everyone(*this, nullptr);
    syncAssetNode(QByteArray(), *attribute);
  }

  // Modified time and size

  void ServerDocument::modified() { setModifiedTimestamp(Torvik::TimeStamp::currentTime()); }

  void ServerDocument::setModifiedTimestamp(const Torvik::TimeStamp& stamp)
  {
    const double seconds = std::fabs((stamp - m_d->modifiedTimestamp).secondsD());
    if (seconds < s_modifyTimestampResolution.load())
      return;
    m_d->modifiedTimestamp = stamp;
    distributeInfoUpdate();
  }

  void ServerDocument::setSize(uint64_t size)
  {
    if (size == m_d->size)
      return;
    m_d->size = size;
    distributeInfoUpdate();
  }

  void ServerDocument::distributeInfoUpdate()
  {
    if (dataBaseLoadingInProgress() || !m_d->hasDefinedRootNode)
      return;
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
    if (newState == m_d->documentState)
      return;
    const DocumentState oldState = m_d->documentState;
    m_d->documentState = newState;
    if (const auto storage = m_d->storage.lock())
    {
      auto self = shared_from_this();
      (void)storage->updateDocumentState(self);
      if (newState == DocumentStateActiveAutosave)
      {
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
    const auto server = m_d->server.lock();
    if (!server)
    {
      Torvik::Trace::error("ServerDocument::setDocumentState # No server");
      return;
    }
    const auto self = shared_from_this();
    server->pushToDocumentHandlers([&](DocumentHandlerInterface& handler) { handler.sendDocumentState(self); });
  }

  void ServerDocument::setStorage(std::shared_ptr<DocumentStorage> storage) { m_d->storage = storage; }

  void ServerDocument::addToStorage(std::shared_ptr<DocumentStorage> storage)
  {
    m_d->storage = storage;
    if (!storage)
      return;
    auto self = shared_from_this();
    (void)storage->addDocumentToStorage(self);
    if (!m_d->rootNode)
      return;
    (void)storage->addNodeToStorage(m_d->rootNode, nullptr);
    (void)storage->setDocumentRootNode(self, m_d->rootNode);
  }

  void ServerDocument::saveToStorage(std::shared_ptr<DocumentStorage> storage)
  {
    m_d->storage = storage;
    if (storage)
      (void)storage->saveDocumentToStorage(shared_from_this());
  }

  void ServerDocument::loadFromStorage(std::shared_ptr<DocumentStorage> storage)
  {
    m_d->storage = storage;
    if (!storage)
      return;
    createTransientRoot();
    storage->loadDocumentFromStorage(shared_from_this());
  }

  // Loading and unloading

  void ServerDocument::ensureLoading()
  {
    if (m_d->rootNode || dataBaseLoadingInProgress())
      return;
    const auto storage = m_d->storage.lock();
    if (!storage)
    {
      Torvik::Trace::error("ServerDocument::ensureLoading # Null DB object");
      return;
    }
    createTransientRoot();
    storage->loadDocumentFromStorage(shared_from_this());
  }

  void ServerDocument::setLoadError(const QString& reason)
  {
    m_d->loadFailed = true;
    m_d->loadError = reason;
    Torvik::Trace::error("ServerDocument::setLoadError # Document %s could not be loaded: %s",
                         m_d->documentId.constData(), reason.toUtf8().constData());
  }

  void ServerDocument::setDataBaseLoadingInProgress(bool loading)
  {
    if (m_d->dataBaseLoadingInProgress.load() == loading)
      return;
    if (loading)
    {
      // A fresh load: what the previous one reported no longer counts.
      m_d->loadFailed = false;
      m_d->loadError.clear();
      m_d->dataBaseLoadingInProgress.store(true);
      return;
    }
    m_d->dataBaseLoadingInProgress.store(false);
    m_d->deletedNodeIds.clear();
    // A document known to have a root that comes back without one was not
    // read: keeping it empty would let the next client write a new tree over
    // the stored one.
    if (!m_d->loadFailed && m_d->hasDefinedRootNode && !m_d->rootNode)
      setLoadError(QStringLiteral("The stored document could not be read"));
    if (m_d->loadFailed)
    {
      if (m_d->rootNode)
      {
        // A partly read tree is not served either.
        unsyncAssets();
        m_d->rootNode.reset();
      }
      failWaitingSubscribers();
    }
    else if (m_d->rootNode)
    {
      auto self = shared_from_this();
      toConnections(false, [&](ServerDocumentSubscriber& c) { c.writeDocumentToClient(self); });
    }
    // Each waiter runs once: the list is taken before any of them runs.
    auto waiters = std::move(m_d->loadingWaiters);
    m_d->loadingWaiters.clear();
    for (auto& waiter : waiters)
    {
      if (waiter)
        waiter();
    }
  }

  void ServerDocument::failWaitingSubscribers()
  {
    const auto connections = m_d->connections;
    for (ServerDocumentSubscriber* connection : connections)
    {
      if (!m_d->connectionSet.contains(connection))
        continue;
      removeConnection(connection);
      connection->documentLoadFailed(m_d->loadError);
    }
  }

  void ServerDocument::runWhenLoaded(std::function<void()> waiter)
  {
    if (!dataBaseLoadingInProgress())
    {
      waiter();
      return;
    }
    m_d->loadingWaiters.push_back(std::move(waiter));
  }

  bool ServerDocument::sendDocumentToNewSubscriber(ServerDocumentSubscriber* connection)
  {
    if (!connection)
      return false;
    Torvik::Trace::info("Preparing to send document id %s (%s) to connection %u (address = %s)",
                        m_d->documentId.constData(), m_d->documentType.constData(), connection->connectionId(),
                        connection->peerAddress().constData());
    addConnection(connection);
    // A document whose last load failed is read again for the new
    // subscriber; it gets the document only when that load succeeds.
    ensureLoading();
    if (dataBaseLoadingInProgress())
    {
      connection->setWaitingForDocument(true);
      return true;
    }
    if (m_d->loadFailed)
    {
      removeConnection(connection);
      connection->documentLoadFailed(m_d->loadError);
      return false;
    }
    if (m_d->rootNode)
    {
      connection->writeDocumentToClient(shared_from_this());
      return true;
    }
    if (!m_d->rootRefusal.isEmpty())
    {
      removeConnection(connection);
      connection->documentLoadFailed(m_d->rootRefusal);
      return false;
    }
    // A new document its creator has not filled yet: the tree goes out
    // when the root comes (see `setRootNode`).
    Torvik::Trace::error("ServerDocument::sendDocumentToNewSubscriber # Null root node for %s (%s, id = %u)",
                         m_d->documentId.constData(), connection->peerAddress().constData(),
                         connection->connectionId());
    return true;
  }

  void ServerDocument::scheduleUnload()
  {
    const int ms = int(s_unloadFromRAMTimeoutSeconds.load() * 1000.0f);
    std::weak_ptr<ServerDocument> weak = weak_from_this();
    if (weak.expired())
      return;
    QTimer::singleShot(ms, [weak] {
      if (auto doc = weak.lock())
        doc->checkForRemovingFromRAM();
    });
  }

  void ServerDocument::checkForRemovingFromRAM()
  {
    const auto storage = m_d->storage.lock();
    if (!storage || !m_d->connections.isEmpty() || m_d->keepInMemory)
      return;
    const double minimum = double(s_unloadFromRAMTimeoutSeconds.load()) - 1.0;
    if (m_d->lastConnectionRemovedTime.sinceSecondsD() < minimum)
      return;
    if (!m_d->rootNode && !m_d->transientRootNode)
      return;
    std::vector<QByteArray> hashes;
    for (auto it = m_d->assetNodes.constBegin(); it != m_d->assetNodes.constEnd(); ++it)
      hashes.push_back(it.key().toHex());
    (void)storage->persistReferencedAssets(m_d->documentId, hashes);
    unsyncAssets();
    std::weak_ptr<ServerNode> oldRoot = m_d->rootNode;
    m_d->rootNode.reset();
    m_d->transientRootNode.reset();
    storage->removeDocumentFromRAM(shared_from_this());
    QTimer::singleShot(1000, [oldRoot] {
      if (!oldRoot.expired())
        Torvik::Trace::error("ServerDocument::checkForRemovingFromRAM # root node has leaked");
    });
  }

  // Asset nodes

  const ServerDocument::AssetNodeItem* ServerDocument::assetNodeItem(const QByteArray& publicHash) const
  {
    const auto it = m_d->assetNodes.constFind(publicHash);
    return it == m_d->assetNodes.constEnd() ? nullptr : &it.value();
  }

  void ServerDocument::syncAssets()
  {
    if (m_d->assetRootNode || !m_d->rootNode)
      return;
    const auto server = m_d->server.lock();
    const auto store = server ? server->assetStorage() : nullptr;
    if (!store)
      return;
    const ServerDocumentActingScope everyone(*this, nullptr);
    auto assets = std::make_shared<ServerNode>(this);
    assets->setTypeName("asset_container");
    assets->setName("assets");
    assets->setGuid(generateUuid());
    assets->setIsTransientNode(true);
    m_d->assetRootNode = assets;
    m_d->assetStorage = store;
    createTransientRoot();
    m_d->buildingAssetList = true;
    buildAssetList(m_d->rootNode);
    m_d->buildingAssetList = false;
    recalcSize();
    m_d->transientRootNode->addChildNode(assets, true);
    std::weak_ptr<ServerDocument> weak = weak_from_this();
    const auto executor = server->mainThreadExecutor();
    auto listener = [weak](std::shared_ptr<AssetStorageItem> item) {
      auto doc = weak.lock();
      if (!doc || !item)
        return;
      const auto it = doc->m_d->assetNodes.find(item->publicHash);
      if (it == doc->m_d->assetNodes.end())
        return;
      const ServerDocumentActingScope everyone(*doc, nullptr);
      doc->syncAssetNode(it.value(), item);
    };
    // Changes are applied on the main thread; without an executor the store
    // must report them there itself.
    store->onItemChanged.addListener(std::weak_ptr<void>(weak), executor.get(), std::move(listener));
  }

  void ServerDocument::unsyncAssets()
  {
    if (!m_d->assetRootNode)
      return;
    const ServerDocumentActingScope everyone(*this, nullptr);
    if (m_d->transientRootNode)
      m_d->transientRootNode->removeChildNode(m_d->assetRootNode->name());
    m_d->assetRootNode.reset();
    if (const auto store = m_d->assetStorage.lock())
      store->onItemChanged.removeListeners(std::weak_ptr<void>(weak_from_this()));
    m_d->assetStorage.reset();
    m_d->assetNodes.clear();
    m_d->assetAttributes.clear();
  }

  void ServerDocument::buildAssetList(const std::shared_ptr<ServerNode>& top)
  {
    std::vector<ServerNode*> pending{top.get()};
    while (!pending.empty())
    {
      ServerNode* node = pending.back();
      pending.pop_back();
      for (const auto& [name, attribute] : node->childAttributes())
      {
        const ServerAttributeSimple* simple = attribute ? attribute->asSimpleAttribute() : nullptr;
        if (!simple || !isAssetAttribute(*simple) || !simple->valueHasBeenSet())
          continue;
        const QByteArray hash = assetHashOf(*simple);
        if (!hash.isEmpty())
          syncAssetNode(hash, *simple);
      }
      // Depth first, children in the node's order.
      const auto& children = node->childNodes();
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        pending.push_back(it->second.get());
    }
  }

  void ServerDocument::syncAssetNode(const QByteArray& newHash, const ServerAttributeSimple& attribute)
  {
    const auto known = m_d->assetAttributes.constFind(&attribute);
    if (known != m_d->assetAttributes.constEnd() && !known.value().isEmpty())
    {
      const QByteArray oldHash = known.value();
      if (oldHash == newHash)
        return;
      const auto entry = m_d->assetNodes.find(oldHash);
      if (entry != m_d->assetNodes.end())
      {
        auto& list = entry.value().attributes;
        list.erase(std::remove(list.begin(), list.end(), &attribute), list.end());
        if (list.empty())
        {
          // No longer referenced: the node goes, and every client is told.
          const std::shared_ptr<ServerNode> node = entry.value().node;
          m_d->assetNodes.erase(entry);
          if (m_d->assetRootNode)
            m_d->assetRootNode->removeChildNode(node->name());
          nodeDeleted(node);
          toConnections(false, [&](ServerDocumentSubscriber& c) { c.forgetIntroducedNodeRecursive(node); });
        }
      }
    }
    if (newHash.isEmpty())
    {
      m_d->assetAttributes.remove(&attribute);
      if (!m_d->buildingAssetList)
        recalcSize();
      return;
    }
    auto entry = m_d->assetNodes.find(newHash);
    if (entry == m_d->assetNodes.end())
    {
      const auto store = m_d->assetStorage.lock();
      const auto item = store ? store->item(newHash) : nullptr;
      if (!item || !m_d->assetRootNode)
      {
        // Not tracked; the attribute no longer points at its old asset.
        m_d->assetAttributes.remove(&attribute);
        return;
      }
      AssetNodeItem fresh;
      fresh.attributes.push_back(&attribute);
      fresh.node = std::make_shared<ServerNode>(this);
      fresh.node->setTypeName("asset_node");
      fresh.node->setName(newHash.toHex());
      fresh.node->setGuid(generateUuid());
      fresh.node->setIsTransientNode(true);
      entry = m_d->assetNodes.insert(newHash, fresh);
      syncAssetNode(entry.value(), item);
      m_d->assetAttributes.insert(&attribute, newHash);
      m_d->assetRootNode->addChildNode(entry.value().node, true);
      if (!m_d->buildingAssetList)
        recalcSize();
      return;
    }
    auto& list = entry.value().attributes;
    if (std::find(list.begin(), list.end(), &attribute) == list.end())
      list.push_back(&attribute);
    m_d->assetAttributes.insert(&attribute, newHash);
  }

  void ServerDocument::syncAssetNode(AssetNodeItem& entry, const std::shared_ptr<AssetStorageItem>& item)
  {
    entry.item = item;
    ServerNode& node = *entry.node;
    auto write = [&](const QByteArray& name, uint32_t type, const QVariant& value) {
      const QByteArray bytes = encodeVariant(m_d->typeRegistry, type, value);
      if (const auto existing = node.childAttribute(name))
      {
        ServerAttributeSimple* simple = existing->asSimpleAttribute();
        if (!simple)
          throw std::runtime_error("'" + name.toStdString() + "' is not a simple attribute");
        simple->setSerializedValue(bytes, ServerAttributeSimple::ServerClientId);
        return;
      }
      node.addChildAttribute(std::make_shared<ServerAttributeSimple>(this, name, bytes, type), true);
    };
    write("size", TypeUInt64, QVariant::fromValue<qulonglong>(item->size));
    write("received-size", TypeUInt64, QVariant::fromValue<qulonglong>(item->receivedSize.load()));
    write("original-filename", TypeText, item->originalFilename);
    if (item->verified)
    {
      write("server-state", TypeUInt32, uint32_t(AssetNode::Ready));
      return;
    }
    if (const auto writer = item->writer.lock())
    {
      write("connection-id", TypeUInt32, writer->connectionId());
      write("server-state", TypeUInt32, uint32_t(AssetNode::Receiving));
      return;
    }
    write("server-state", TypeUInt32, uint32_t(AssetNode::Idle));
  }

  void ServerDocument::recalcSize()
  {
    if (!m_d->assetRootNode)
      return;
    uint64_t sum = 0;
    for (const auto& [name, child] : m_d->assetRootNode->childNodes())
    {
      const auto attribute = child->childAttribute("received-size");
      const ServerAttributeSimple* simple = attribute ? attribute->asSimpleAttribute() : nullptr;
      if (simple && simple->valueHasBeenSet())
        sum += simple->asVariant().toULongLong();
    }
    setSize(sum);
  }
} // namespace Tandel
