// Tandel/documents/ServerDocuments.cpp - the registry of documents.
#include <Tandel/documents/ServerDocuments.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/DocumentHandlerInterface.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QHash>
#include <QtCore/QVariant>

#include <stdexcept>

namespace Tandel
{
  // Keeps the documents in a list with an index by id and pushes their changes to the client
  // handlers through a weakly held server; once that server is gone, the pushes are left out.
  // Documents enter through `add` and leave through `remove`, so list and index change together.
  // `init` first finds or makes the action map, then hands the listed index documents to the
  // installed starter and returns the starter's future. Document types, stored documents and the
  // starter therefore have to be in place before `init`. While the store is listing, requests for
  // the document list wait and are answered when the listing ends.
  class ServerDocuments::D
  {
  public:
    std::weak_ptr<StorageServer> server;
    std::shared_ptr<ServerDocumentTypes> documentTypes = std::make_shared<ServerDocumentTypes>();
    bool listing = false;
    FolderTreeStarter folderTreeStarter;
    /// Set once the starter made the tree; a second `init` keeps it.
    bool folderTreeStarted = false;
    QList<std::shared_ptr<ServerDocument>> documents;
    /// `documents` by id (the first of an id), so that a look-up by id does
    /// not walk the list: the folder tree's rules ask for every sibling of a
    /// changed canvas. A registered document keeps its id.
    QHash<QByteArray, std::shared_ptr<ServerDocument>> byId;
    QList<std::weak_ptr<DocumentHandlerInterface>> listWaiters;

    void add(const std::shared_ptr<ServerDocument>& document)
    {
      documents << document;
      if (!byId.contains(document->documentId()))
        byId.insert(document->documentId(), document);
    }

    // The index entry goes only when it points to this very document. With A and B listed under
    // one id, A is the indexed one: removing B leaves the index alone, removing A puts B in its
    // place.
    void remove(const std::shared_ptr<ServerDocument>& document)
    {
      documents.removeAll(document);
      const auto it = byId.constFind(document->documentId());
      if (it == byId.constEnd() || it.value() != document)
        return;
      byId.erase(it);
      // Another document of the same id, if the list holds one, takes its place.
      for (const auto& other : documents)
      {
        if (other->documentId() == document->documentId())
        {
          byId.insert(other->documentId(), other);
          break;
        }
      }
    }
  };

  ServerDocuments::ServerDocuments(std::weak_ptr<StorageServer> server) : m_d(std::make_unique<D>())
  {
    m_d->server = std::move(server);
  }

  ServerDocuments::~ServerDocuments() = default;

  bool ServerDocuments::addDocument(std::shared_ptr<ServerDocument> document, bool addToStorage)
  {
    if (!document)
      return false;
    // The look-up covers archived documents too, so an archived document that is still listed
    // keeps its id taken.
    if (findDocumentById(document->documentId()))
    {
      Torvik::Trace::warning("ServerDocuments::addDocument # Already present %s", document->documentId().constData());
      return false;
    }
    m_d->add(document);
    // Set before the store is written, because the check below refuses to store a document whose
    // type has no node types. A failed store step is logged only: the document stays listed and
    // the result is still true.
    document->setNodeTypes(m_d->documentTypes->documentType(document->documentType()));
    if (addToStorage)
    {
      const auto server = m_d->server.lock();
      if (!server)
        Torvik::Trace::error("ServerDocuments::addDocument # Missing the server object");
      else if (!document->nodeTypes())
        Torvik::Trace::warning("ServerDocuments::addDocument # Document node types not defined");
      else
        document->addToStorage(server->db());
    }
    // During the store's listing nothing is pushed for single documents; handlers that asked
    // meanwhile get the whole list at its end. The event below is raised in either case.
    if (document->hasDefinedRootNode() && !m_d->listing)
      distributeDocumentInfo(document);
    onDocumentAdded.raise(document);
    return true;
  }

  void ServerDocuments::deleteDocument(std::shared_ptr<ServerDocument> document)
  {
    if (!document)
      return;
    // The order matters to the receivers: handlers see the document as archived first, and
    // listeners of the event run while it can still be found by id. Only then is it unlisted and
    // deleted from the store.
    document->changeDocumentState(DocumentStateArchived, DocumentStateChangeNone);
    distributeDocumentInfo(document);
    onDocumentDeleted.raise(document->documentId(), document->documentType());
    m_d->remove(document);
    // Without the server the document is still archived and unlisted here, but neither the store
    // nor the handlers' own records are touched.
    const auto server = m_d->server.lock();
    if (!server)
      return;
    if (const auto storage = server->db())
      (void)storage->deleteDocument(document);
    const QByteArray id = document->documentId();
    server->pushToDocumentHandlers([&](DocumentHandlerInterface& handler) { handler.forgetDocument(id); });
  }

  void ServerDocuments::distributeDocumentInfo(const std::shared_ptr<ServerDocument>& document)
  {
    if (const auto server = m_d->server.lock())
      server->pushToDocumentHandlers([&](DocumentHandlerInterface& handler) { handler.sendDocumentInfo(document); });
  }

  void ServerDocuments::distributeDocumentInfoUpdate(const ServerDocument& document)
  {
    if (const auto server = m_d->server.lock())
      server->pushToDocumentHandlers(
        [&](DocumentHandlerInterface& handler) { handler.sendDocumentInfoUpdate(document); });
  }

  void ServerDocuments::sendDocumentList(const std::shared_ptr<DocumentHandlerInterface>& handler)
  {
    if (!handler)
      return;
    if (m_d->listing)
    {
      // Held weakly, so that a waiting request does not keep the handler of a client that has left
      // alive.
      m_d->listWaiters << handler;
      return;
    }
    handler->sendDocumentInfoList();
  }

  std::shared_ptr<ServerDocument> ServerDocuments::findDocumentById(const QByteArray& id) const
  {
    return m_d->byId.value(id);
  }

  std::shared_ptr<ServerDocument> ServerDocuments::findDocumentByName(const QString& name) const
  {
    // Both names are lowered, so "Plan" finds "PLAN". Names need not be unique: the first match in
    // list order wins.
    const QString wanted = name.toLower();
    for (const auto& document : m_d->documents)
    {
      if (!document->isArchived() && document->documentName().toLower() == wanted)
        return document;
    }
    return nullptr;
  }

  Async::Future<Async::Unit> ServerDocuments::init()
  {
    // This step reports its problems in the log only, so the returned future speaks for the folder
    // tree alone.
    createQuillonActionMapIfNecessary();
    return createServerIndexIfNecessary();
  }

  void ServerDocuments::createQuillonActionMapIfNecessary()
  {
    const auto server = m_d->server.lock();
    const auto storage = server ? server->db() : nullptr;
    const Wendrel::TypeRegistry* registry = server ? server->typeRegistry() : nullptr;
    if (!storage || !registry)
      return;
    std::shared_ptr<ServerDocument> map;
    for (const auto& document : m_d->documents)
    {
      // An archived map does not count: with only archived ones in the list a new map is made.
      if (document->documentType() == "quillon-action" && !document->isArchived())
      {
        map = document;
        break;
      }
    }
    if (!map)
    {
      const auto types = m_d->documentTypes->documentType("quillon-action");
      // Returning here also skips the listener below, since there is no map for it to clean.
      if (!types)
      {
        Torvik::Trace::error("ServerDocuments::createQuillonActionMapIfNecessary # Document type \"%s\" is not defined "
                             "in wideshare:server, Quillon actions are unavailable",
                             "quillon-action");
        return;
      }
      map = ServerDocument::create(*registry, server);
      map->setDocumentName(QStringLiteral("Quillon Actions"));
      map->setDocumentType("quillon-action");
      map->setDocumentId(generateUuid());
      map->setDocumentState(DocumentStateActiveAutosave);
      const auto migrations = JSONMigrations::instance().documentMigrations("quillon-action");
      // A new map is built in the current form, so it takes the version of the last migration, or
      // 0 when its type has no migrations.
      map->setDocumentVersion(migrations ? migrations->lastMigrationVersion() : 0);
      const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
      map->setCreatedTimestamp(now);
      map->setModifiedTimestamp(now);
      auto root = std::make_shared<ServerNode>(map.get());
      root->setTypeName("quillon_action_map");
      root->setGuid(generateUuid());
      // The guid doubles as the name, which is the key of a node among its siblings.
      root->setName(root->guid());
      map->setRootNode(root);
      map->setHasDefinedRootNode(true);
      // The types have to be known before the map is stored: a node whose type has no definition
      // is refused by the storage look-up in ServerNode.
      map->setNodeTypes(types);
      map->addToStorage(storage);
      // Listed directly and not through `addDocument`, so neither the handlers nor the listeners
      // of `onDocumentAdded` are told of it.
      m_d->add(map);
    }
    // Deleting a document removes every marker-card action that targets it.
    onDocumentDeleted.addListener([map](QByteArray id, QByteArray) {
      // The listener holds the map by shared pointer, so the map outlives its own removal from the
      // list. Its root is read anew on each deletion and may be null.
      const auto root = map->rootNode();
      if (!root)
        return;
      const QString deleted = QString::fromUtf8(id);
      // Matches are collected first and removed afterwards, because removing a child while walking
      // the child map would invalidate the walk. The shared pointers also keep the nodes alive for
      // `nodeDeleted`.
      std::vector<std::shared_ptr<ServerNode>> targeting;
      for (const auto& [name, child] : root->childNodes())
      {
        const auto target = child->childAttribute("target");
        const ServerAttributeSimple* simple = target ? target->asSimpleAttribute() : nullptr;
        if (!simple || !simple->valueHasBeenSet())
          continue;
        try
        {
          // An unreadable target throws and is caught for this child alone, so one bad action does
          // not stop the others from being checked.
          if (simple->asVariant().toString() == deleted)
            targeting.push_back(child);
        }
        catch (const std::exception& e)
        {
          Torvik::Trace::warning("ServerDocuments # Action %s: unreadable target: %s", child->guid().constData(),
                                 e.what());
        }
      }
      for (const auto& child : targeting)
      {
        // `removeChildNode` tells the node's operators only; the document has to be told of the
        // deletion separately.
        root->removeChildNode(child->name());
        if (ServerDocument* doc = root->document())
          doc->nodeDeleted(child);
      }
    });
  }

  Async::Future<Async::Unit> ServerDocuments::createServerIndexIfNecessary()
  {
    if (m_d->folderTreeStarted)
      return Async::makeFuture();
    // A missing server or store fails the future, while a missing starter or document type further
    // down completes it normally: the server then runs without a folder tree.
    const auto storageServer = m_d->server.lock();
    if (!storageServer || !storageServer->db())
      return Async::makeFuture<Async::Unit>(std::runtime_error("TandelServer not found"));
    // The folder tree belongs to an engine server, which installs its
    // starter; a bare storage host (a store driven without one) has
    // documents but no tree.
    if (!m_d->folderTreeStarter)
    {
      Torvik::Trace::debug("ServerDocuments::createServerIndexIfNecessary # No engine server, no server index");
      return Async::makeFuture();
    }
    // Without its node types the index could not be stored or read.
    if (!m_d->documentTypes->documentType("server-index"))
    {
      Torvik::Trace::error("ServerDocuments::createServerIndexIfNecessary # Document type \"%s\" is not defined "
                           "in the document types, the folder tree is unavailable",
                           "server-index");
      return Async::makeFuture();
    }
    std::vector<std::shared_ptr<ServerDocument>> indexes;
    for (const auto& document : m_d->documents)
    {
      if (document->documentType() == "server-index" && !document->isArchived())
        indexes.push_back(document);
    }
    FolderTreeStart started;
    try
    {
      // The starter may throw; the exception becomes a failed future that carries its text. The
      // started flag is still false then, so a later `init` tries again.
      started = m_d->folderTreeStarter(std::move(indexes));
    }
    catch (const std::exception& e)
    {
      return Async::makeFuture<Async::Unit>(std::runtime_error(e.what()));
    }
    m_d->folderTreeStarted = true;
    // A new tree's document is listed as it is, without the announcements
    // of `addDocument`.
    if (started.newDocument)
      m_d->add(started.newDocument);
    return std::move(started.ready);
  }

  void ServerDocuments::setFolderTreeStarter(FolderTreeStarter starter) { m_d->folderTreeStarter = std::move(starter); }

  bool ServerDocuments::loadDocumentTypes(const QString& folder)
  {
    return m_d->documentTypes->loadDocumentTypes(folder);
  }

  ServerDocumentTypes& ServerDocuments::documentTypes() { return *m_d->documentTypes; }

  std::shared_ptr<ServerDocumentTypes> ServerDocuments::sharedDocumentTypes() const { return m_d->documentTypes; }

  void ServerDocuments::setDbListingInProgress(bool inProgress)
  {
    // Cleared before the waiters are answered, so a request that arrives during the answers is
    // served at once and does not join the queue.
    m_d->listing = inProgress;
    if (inProgress)
      return;
    // The queue is moved out before the loop, so the handlers called below cannot change the list
    // being walked.
    const auto waiters = std::move(m_d->listWaiters);
    m_d->listWaiters.clear();
    for (const auto& weak : waiters)
    {
      if (const auto handler = weak.lock())
        handler->sendDocumentInfoList();
    }
  }

  bool ServerDocuments::dbListingInProgress() const { return m_d->listing; }

  int ServerDocuments::documentCount() const { return int(m_d->documents.size()); }

  QList<std::shared_ptr<ServerDocument>> ServerDocuments::documentList() const { return m_d->documents; }

  int ServerDocuments::documentsInRAM() const
  {
    int count = 0;
    // A listed document without a root node is known but not loaded, so the result may be lower
    // than `documentCount`.
    for (const auto& document : m_d->documents)
    {
      if (document->rootNode())
        ++count;
    }
    return count;
  }

  int ServerDocuments::nodeCount() const
  {
    int count = 0;
    for (const auto& document : m_d->documents)
      count += document->nodeCount();
    return count;
  }

  void ServerDocuments::debugDump() const
  {
    for (const auto& document : m_d->documents)
      document->debugDump();
  }
} // namespace Tandel
