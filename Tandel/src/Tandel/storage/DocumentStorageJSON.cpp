// Tandel/storage/DocumentStorageJSON.cpp - documents kept as folders of JSON files.
#include <Tandel/storage/DocumentStorageJSON.hpp>

#include <Tandel/base/SingleThreadExecutor.hpp>
#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/storage/JSONStoreSnapshotLock.hpp>

#include <Async/Promise.hpp>
#include <Torvik/fs/FileReplacePrivate.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Tandel
{
  namespace
  {
    std::atomic<uint32_t> s_addedDocuments{0};
    std::atomic<uint32_t> s_addedNodes{0};
    std::atomic<uint32_t> s_loadedDocuments{0};

    constexpr int AutosaveIntervalMs = 5000;
    /// A save that failed while flushes wait for it is tried again after
    /// this delay, doubled after each further failure up to the autosave
    /// interval.
    constexpr int FirstRetryDelayMs = 100;

    using StoredPtr = std::shared_ptr<JSONStorageDocument>;

    /// One attribute value as copied from a live attribute.
    struct AttributeCopy
    {
      QByteArray name;
      QByteArray bytes;
      uint32_t count = 0;
      bool vector = false;
    };

    /// One node as copied from a live node, with its attributes.
    struct NodeCopy
    {
      QByteArray id;
      QByteArray type;
      QByteArray name;
      QByteArray parentId;
      std::vector<AttributeCopy> attributes;
    };

    /// The description of a listed document, as the worker read it.
    struct ListedDocument
    {
      QByteArray id;
      QString name;
      QByteArray type;
      int version = 0;
      DocumentState state = DocumentStateActiveAutosave;
      ServerDocumentPasswords passwords;
      uint64_t size = 0;
      Torvik::TimeStamp created{0};
      Torvik::TimeStamp modified{0};
      std::shared_ptr<ServerDocumentNodeTypes> nodeTypes;
    };

    std::optional<AttributeCopy> copyAttribute(ServerAttribute& attribute)
    {
      if (!attribute.isPersistent())
        return std::nullopt;
      if (ServerAttributeSimple* simple = attribute.asSimpleAttribute())
      {
        if (!simple->valueHasBeenSet())
          return std::nullopt;
        return AttributeCopy{simple->name(), simple->serializedValue(), 0, false};
      }
      if (ServerAttributeVectorContainer* vector = attribute.asVectorContainerAttribute())
        return AttributeCopy{vector->name(), vector->values(), vector->size(), true};
      return std::nullopt;
    }

    QByteArray documentIdOf(const ServerNode& node)
    {
      const ServerDocument* document = node.document();
      return document ? document->documentId() : QByteArray();
    }

    [[noreturn]] void fail(const QByteArray& message) { throw std::runtime_error(message.toStdString()); }

    QList<QString> subfolders(const QString& root)
    {
      QList<QString> folders;
      QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot);
      while (it.hasNext())
        folders << it.next();
      return folders;
    }
  } // namespace

  class DocumentStorageJSON::D
  {
  public:
    /// Runs all file work; stopped (drained) before anything else goes.
    std::unique_ptr<SingleThreadExecutor> executor;
    std::shared_ptr<Async::Executor> resultExecutor;
    Wendrel::TypeRegistry* typeRegistry = nullptr;
    std::weak_ptr<StorageServer> server;
    QString rootDir;
    /// Lives on the thread that made the store.
    std::unique_ptr<QTimer> saveTimer;

    /// Lives on the thread that made the store; plans the next try of a
    /// save that flushes wait for.
    std::unique_ptr<QTimer> retryTimer;

    /// Touched by worker tasks only.
    QHash<QByteArray, StoredPtr> documents;

    /// A flush waiting for the saves of the documents that had unsaved
    /// changes when it asked.
    struct DurableWaiter
    {
      Async::Promise<Async::Unit> promise;
      QSet<QByteArray> documents;
    };
    /// Worker only: the waiting flushes, whether a save round for them is
    /// queued, whether a retry is planned and its current delay.
    std::vector<DurableWaiter> waiters;
    bool saveRoundQueued = false;
    bool retryPlanned = false;
    int retryDelayMs = 0;
    /// The documents whose write failed in the last round.
    QSet<QByteArray> lastFailed;

    /// Queues `work` on the worker; the future fails with the exception
    /// that `work` throws, or when the work is dropped unrun.
    template <typename T = Async::Unit, typename F>
    Async::Future<T> post(F work)
    {
      return Async::via(executor.get(), std::move(work));
    }

    QString folderOf(const QByteArray& id) const { return rootDir + QLatin1Char('/') + QString::fromUtf8(id); }

    StoredPtr find(const QByteArray& id) const { return documents.value(id); }

    JSONStorageDocument::NodePtr jsonNode(const QByteArray& documentId, const QByteArray& nodeId, bool mark) const
    {
      const StoredPtr doc = find(documentId);
      if (!doc)
      {
        Torvik::Trace::error("DocumentStorageJSON::jsonNode # No document %s", documentId.constData());
        return nullptr;
      }
      return doc->findNode(nodeId, mark);
    }

    int jsonNodeCount(const QByteArray& documentId) const
    {
      const StoredPtr doc = find(documentId);
      return doc ? doc->nodeCount() : -1;
    }

    void addSingleNode(JSONStorageDocument& doc, const NodeCopy& copy)
    {
      if (!doc.findNode(copy.id, false))
      {
        auto node = std::make_shared<JSONStorageNode>();
        node->id = copy.id;
        node->type = copy.type;
        node->name = copy.name;
        node->parentId = copy.parentId;
        doc.addNode(node);
        ++s_addedNodes;
        if (const auto parent = doc.findNode(copy.parentId, true))
          parent->addChild(copy.id);
      }
      else
      {
        Torvik::Trace::error("DocumentStorageJSON::addSingleNodeToStorage # Node already exists %s",
                             copy.id.constData());
      }
      const auto node = doc.findNode(copy.id, true);
      for (const AttributeCopy& attribute : copy.attributes)
      {
        const bool stored = attribute.vector ? node->setVectorValues(attribute.name, attribute.bytes, attribute.count)
                                             : node->setSimpleValue(attribute.name, attribute.bytes);
        if (!stored)
          Torvik::Trace::error("DocumentStorageJSON::addNodeToStorage # Attribute set failed %s/%s",
                               copy.id.constData(), attribute.name.constData());
      }
    }

    void setAttributeTask(const QByteArray& documentId, const QByteArray& nodeId, const AttributeCopy& attribute,
                          const char* operation)
    {
      const auto node = jsonNode(documentId, nodeId, true);
      if (!node)
      {
        Torvik::Trace::error("DocumentStorageJSON::%s # No node %s/%s (%d nodes)", operation, nodeId.constData(),
                             attribute.name.constData(), jsonNodeCount(documentId));
        fail("No node " + nodeId);
      }
      const bool stored = attribute.vector ? node->setVectorValues(attribute.name, attribute.bytes, attribute.count)
                                           : node->setSimpleValue(attribute.name, attribute.bytes);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::%s # Attribute set failed %s/%s (%d nodes)", operation,
                             nodeId.constData(), attribute.name.constData(), jsonNodeCount(documentId));
        fail("Attribute set failed " + nodeId + "/" + attribute.name);
      }
    }

    static bool hasUnsavedChanges(const JSONStorageDocument& doc) { return doc.isDirty() || doc.hasUnsavedMetadata(); }

    /// Writes every document with unsaved changes (a failed metadata write
    /// first, then the node file); the ids of those that could not be written.
    QSet<QByteArray> saveChanged(const char* caller)
    {
      QSet<QByteArray> failed;
      // Held for the whole round: a backup's snapshot sees all of a round or
      // none of it.
      std::optional<JSONStoreSnapshotLock> roundLock;
      for (const StoredPtr& doc : std::as_const(documents))
      {
        if (!hasUnsavedChanges(*doc))
          continue;
        if (!roundLock)
          roundLock.emplace(rootDir, JSONStoreSnapshotLock::Shared);
        const bool saved =
          (!doc->hasUnsavedMetadata() || doc->saveMetadata()) && (!doc->isDirty() || doc->saveNodedata());
        if (!saved)
        {
          failed.insert(doc->documentId());
          Torvik::Trace::error("DocumentStorageJSON::%s # Could not save %s, trying again later", caller,
                               doc->documentId().constData());
        }
      }
      return failed;
    }

    void autosave() { settleWaiters(saveChanged("autosave")); }

    /// Answers the waiting flushes none of whose documents failed in the
    /// round just run; the others wait for the next try.
    void settleWaiters(const QSet<QByteArray>& failed)
    {
      lastFailed = failed;
      auto waiting = std::partition(waiters.begin(), waiters.end(),
                                    [&](const DurableWaiter& waiter) { return waiter.documents.intersects(failed); });
      std::vector<DurableWaiter> served(std::make_move_iterator(waiting), std::make_move_iterator(waiters.end()));
      waiters.erase(waiting, waiters.end());
      for (DurableWaiter& waiter : served)
        waiter.promise.setValue();
      if (waiters.empty())
      {
        retryDelayMs = 0;
        return;
      }
      planRetry();
    }

    void planRetry()
    {
      if (retryPlanned)
        return;
      retryPlanned = true;
      retryDelayMs = retryDelayMs == 0 ? FirstRetryDelayMs : std::min(retryDelayMs * 2, AutosaveIntervalMs);
      Torvik::Trace::warning("DocumentStorageJSON::whenDurable # %d flushes wait for a save that failed; trying "
                             "again in %d ms",
                             int(waiters.size()), retryDelayMs);
      // The timer belongs to the store's own thread; a queued call to a
      // timer that is gone meanwhile is dropped by Qt.
      QTimer* timer = retryTimer.get();
      const int delay = retryDelayMs;
      QMetaObject::invokeMethod(timer, [timer, delay] { timer->start(delay); }, Qt::QueuedConnection);
    }

    /// One save round for the waiting flushes: every flush that asked before
    /// it runs is served by it (group commit).
    void saveRound()
    {
      saveRoundQueued = false;
      settleWaiters(saveChanged("whenDurable"));
    }

    void addWaiter(Async::Promise<Async::Unit> promise)
    {
      QSet<QByteArray> pending;
      for (const StoredPtr& doc : std::as_const(documents))
      {
        if (hasUnsavedChanges(*doc))
          pending.insert(doc->documentId());
      }
      if (pending.isEmpty())
      {
        promise.setValue();
        return;
      }
      // A waiting flush brings the save forward; the waiters that arrive
      // while the round is queued join it. One that waits only for documents
      // whose write just failed waits for the planned retry instead, so a
      // full disk is not tried (and logged) once per flush.
      const bool onlyFailing = retryPlanned && lastFailed.contains(pending);
      waiters.push_back(DurableWaiter{std::move(promise), std::move(pending)});
      if (!saveRoundQueued && !onlyFailing)
      {
        saveRoundQueued = true;
        executor->add([this] { saveRound(); });
      }
    }

    /// Removes the temporary files of whole-file writes that a killed
    /// process left in the store root and the document folders.
    void removeStaleTemporaryFiles()
    {
      QList<QString> folders = subfolders(rootDir);
      folders.prepend(rootDir);
      for (const QString& folder : std::as_const(folders))
      {
        QDirIterator it(folder, QDir::Files | QDir::Hidden);
        while (it.hasNext())
        {
          const QString path = it.next();
          if (!Torvik::FileReplace::isTemporaryName(it.fileName()))
            continue;
          const qint64 size = it.fileInfo().size();
          if (QFile::remove(path))
            Torvik::Trace::warning("DocumentStorageJSON::removeStaleTemporaryFiles # Removed %s (%lld bytes), left "
                                   "by an interrupted save",
                                   path.toUtf8().constData(), static_cast<long long>(size));
          else
            Torvik::Trace::error("DocumentStorageJSON::removeStaleTemporaryFiles # Could not remove %s",
                                 path.toUtf8().constData());
        }
      }
    }

    void migrateFolders()
    {
      for (const QString& folder : subfolders(rootDir))
      {
        if (!QFileInfo::exists(JSONStorageDocument::metadataFilename(folder)))
          continue;
        // A folder that cannot be migrated (its lock is not to be had) is
        // logged; the others are still migrated.
        try
        {
          JSONMigrations::instance().migrate(folder);
        }
        catch (const std::exception& e)
        {
          Torvik::Trace::error("DocumentStorageJSON::migrate # %s: %s", folder.toUtf8().constData(), e.what());
        }
      }
    }

    /// Writes the description of `doc`. For a new document (`reserve`) the
    /// description is only tried: written into a new folder, which then goes
    /// again, since the document is stored once its root arrives. A record or
    /// folder of that id that is there already is left untouched.
    Async::Future<Async::Unit> storeDescription(const ServerDocument& doc, bool reserve)
    {
      const QByteArray id = doc.documentId();
      if (!JSONStorageDocument::isCanonicalId(id))
      {
        Torvik::Trace::error("DocumentStorageJSON::addDocumentToStorage # Refusing document id \"%s\": not a "
                             "canonical document id",
                             id.constData());
        return Async::makeFuture<Async::Unit>(std::invalid_argument("Not a canonical document id"));
      }
      const QByteArray type = doc.documentType();
      const QString name = doc.documentName();
      const int version = doc.documentVersion();
      const DocumentState state = doc.documentState();
      const auto nodeTypes = doc.nodeTypes();
      const ServerDocumentPasswords passwords = doc.passwords();
      const uint64_t size = doc.size();
      const Torvik::TimeStamp created = doc.createdTimestamp();
      const Torvik::TimeStamp modified = doc.modifiedTimestamp();
      D* d = this;
      return post([=] {
        const QString folder = d->folderOf(id);
        if (reserve && (d->find(id) || QFileInfo::exists(folder)))
          return;
        StoredPtr stored = reserve ? std::make_shared<JSONStorageDocument>() : d->find(id);
        if (!stored)
        {
          stored = std::make_shared<JSONStorageDocument>();
          d->documents.insert(id, stored);
        }
        stored->setDocumentId(id);
        stored->setDocumentType(type);
        // A new document gets its node types when it is registered, after
        // this trial; the trial record writes no nodes and needs none.
        if (!reserve)
          stored->setNodeTypes(nodeTypes);
        stored->setDocumentName(name);
        stored->setDocumentVersion(version);
        stored->setDocumentState(state);
        stored->setPasswords(passwords);
        stored->setSize(size);
        stored->setCreatedTimestamp(created);
        stored->setModifiedTimestamp(modified);
        stored->setDirName(folder);
        const bool written = stored->saveMetadata();
        if (reserve)
        {
          // The trial record never writes again; its folder goes.
          stored->markClean();
          stored->setDirName(QString());
          QDir(folder).removeRecursively();
          if (!written)
          {
            Torvik::Trace::error("DocumentStorageJSON::reserveNewDocument # Could not write the metadata of %s; "
                                 "the document is not created",
                                 id.constData());
            fail("Could not write the metadata of " + id);
          }
          return;
        }
        if (!written)
          fail("Could not write the metadata of " + id);
        ++s_addedDocuments;
      });
    }

    std::vector<ListedDocument> listDocuments(const std::shared_ptr<ServerDocumentTypes>& types)
    {
      std::vector<ListedDocument> listed;
      for (const QString& folder : subfolders(rootDir))
      {
        if (!QFileInfo::exists(JSONStorageDocument::metadataFilename(folder)))
          continue;
        auto doc = std::make_shared<JSONStorageDocument>();
        doc->setDirName(folder);
        if (!doc->loadMetadataFromFile(true))
        {
          Torvik::Trace::error("DocumentStorageJSON::listAllDocumentsFromStorage # Skipping local canvas in %s",
                               folder.toUtf8().constData());
          continue;
        }
        if (!JSONStorageDocument::isCanonicalId(doc->documentId()))
        {
          Torvik::Trace::error("DocumentStorageJSON::listAllDocumentsFromStorage # Skipping %s: its id \"%s\" is "
                               "not a canonical document id",
                               folder.toUtf8().constData(), doc->documentId().constData());
          continue;
        }
        if (!doc->nodedataFileExists())
        {
          Torvik::Trace::warning("Missing node data for document %s, skipping", doc->documentId().constData());
          continue;
        }
        const auto nodeTypes = types ? types->documentType(doc->documentType()) : nullptr;
        if (const StoredPtr known = documents.value(doc->documentId()); known && known->dirName() == folder)
        {
          // Listed again: the record in memory (maybe with unsaved nodes) is
          // the newer one and stays.
          doc = known;
        }
        else
        {
          doc->setNodeTypes(nodeTypes);
          if (known)
          {
            // Another folder with the same id: the later one listed wins; the
            // earlier record must not write into its folder any more.
            known->markClean();
          }
          documents.insert(doc->documentId(), doc);
        }
        ListedDocument entry;
        entry.id = doc->documentId();
        entry.name = doc->documentName();
        entry.type = doc->documentType();
        entry.version = doc->documentVersion();
        entry.state = doc->documentState();
        entry.passwords = doc->passwords();
        entry.size = doc->size();
        entry.created = doc->createdTimestamp();
        entry.modified = doc->modifiedTimestamp();
        entry.nodeTypes = nodeTypes;
        listed.push_back(std::move(entry));
      }
      return listed;
    }
  };

  DocumentStorageJSON::DocumentStorageJSON(std::shared_ptr<Async::Executor> resultExecutor,
                                           Wendrel::TypeRegistry* registry, std::weak_ptr<StorageServer> server,
                                           const QString& rootDir)
    : m_d(std::make_unique<D>())
  {
    m_d->executor = std::make_unique<SingleThreadExecutor>(QStringLiteral("DocumentStorageJSON"));
    m_d->resultExecutor = std::move(resultExecutor);
    m_d->typeRegistry = registry;
    m_d->server = std::move(server);
    m_d->rootDir = rootDir;
    while (m_d->rootDir.size() > 1 && m_d->rootDir.endsWith(QLatin1Char('/')))
      m_d->rootDir.chop(1);
    m_d->saveTimer = std::make_unique<QTimer>();
    m_d->retryTimer = std::make_unique<QTimer>();
    m_d->retryTimer->setSingleShot(true);
    m_d->executor->start();
    QObject::connect(m_d->saveTimer.get(), &QTimer::timeout, m_d->saveTimer.get(), [this] { autosave(); });
    m_d->saveTimer->start(AutosaveIntervalMs);
    D* d = m_d.get();
    QObject::connect(m_d->retryTimer.get(), &QTimer::timeout, m_d->retryTimer.get(), [d] {
      d->executor->add([d] {
        d->retryPlanned = false;
        d->settleWaiters(d->saveChanged("whenDurable"));
      });
    });
    m_d->executor->add([d] {
      d->removeStaleTemporaryFiles();
      d->migrateFolders();
    });
  }

  DocumentStorageJSON::~DocumentStorageJSON()
  {
    // The last round of writes runs on the worker, after everything queued;
    // the timers go once the worker has ended, as it may still plan a retry.
    D* d = m_d.get();
    m_d->executor->add([d] { d->autosave(); });
    m_d->executor->stop();
    m_d->saveTimer.reset();
    m_d->retryTimer.reset();
    // The dirty documents write themselves as they go.
    m_d->documents.clear();
  }

  void DocumentStorageJSON::autosave()
  {
    D* d = m_d.get();
    m_d->executor->add([d] { d->autosave(); });
  }

  DocumentStorage::Done DocumentStorageJSON::whenDurable()
  {
    Async::Promise<Async::Unit> promise;
    Done done = promise.getFuture();
    D* d = m_d.get();
    // Queued behind every change made so far, so the waiter sees them all.
    m_d->executor->add([d, promise = std::move(promise)]() mutable { d->addWaiter(std::move(promise)); });
    return done;
  }

  const QString& DocumentStorageJSON::rootDir() const { return m_d->rootDir; }

  uint32_t DocumentStorageJSON::addedDocumentsCount() const { return s_addedDocuments; }

  uint32_t DocumentStorageJSON::addedNodesCount() const { return s_addedNodes; }

  uint32_t DocumentStorageJSON::loadedDocumentsCount() const { return s_loadedDocuments; }

  Async::Executor* DocumentStorageJSON::storageExecutor() const { return m_d->executor.get(); }

  // Documents

  DocumentStorage::Done DocumentStorageJSON::clearStorage()
  {
    D* d = m_d.get();
    return m_d->post([d] {
      for (const StoredPtr& doc : std::as_const(d->documents))
        doc->markClean();
      d->documents.clear();
      if (d->rootDir.isEmpty() || QDir::isRelativePath(d->rootDir))
      {
        Torvik::Trace::error("DocumentStorageJSON::clearStorage # Refusing to remove the root \"%s\"",
                             d->rootDir.toUtf8().constData());
        fail("Refusing to remove an empty or relative store root");
      }
      if (!QDir(d->rootDir).removeRecursively())
        fail("Could not remove " + d->rootDir.toUtf8());
    });
  }

  DocumentStorage::Done DocumentStorageJSON::addDocumentToStorage(DocumentPtr doc)
  {
    return m_d->storeDescription(*doc, false);
  }

  DocumentStorage::Done DocumentStorageJSON::reserveNewDocument(DocumentPtr doc)
  {
    return m_d->storeDescription(*doc, true);
  }

  DocumentStorage::Done DocumentStorageJSON::updateDocumentState(DocumentPtr doc)
  {
    const QByteArray id = doc->documentId();
    const DocumentState state = doc->documentState();
    D* d = m_d.get();
    return m_d->post([d, id, state] {
      const StoredPtr stored = d->find(id);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::updateDocumentState # No document %s", id.constData());
        fail("No document " + id);
      }
      stored->setDocumentState(state);
      if (!stored->saveMetadata())
        fail("Could not write the metadata of " + id);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::updateDocumentMetadata(const ServerDocument& doc)
  {
    const QByteArray id = doc.documentId();
    const uint64_t size = doc.size();
    const Torvik::TimeStamp modified = doc.modifiedTimestamp();
    D* d = m_d.get();
    return m_d->post([d, id, size, modified] {
      const StoredPtr stored = d->find(id);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::updateDocumentMetadata # No document %s", id.constData());
        fail("No document " + id);
      }
      stored->setSize(size);
      stored->setModifiedTimestamp(modified);
      if (!stored->saveMetadata())
        fail("Could not write the metadata of " + id);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::deleteDocument(DocumentPtr doc)
  {
    const QByteArray id = doc->documentId();
    D* d = m_d.get();
    return m_d->post([d, id] {
      const StoredPtr stored = d->find(id);
      if (!stored)
        return;
      d->documents.remove(id);
      // Whatever happens to the folder, the record never writes it again.
      stored->markClean();
      stored->setDocumentState(DocumentStateArchived);
      const QString expected = d->folderOf(id);
      if (stored->dirName() != expected)
      {
        Torvik::Trace::error("DocumentStorageJSON::deleteDocument # Unexpected dirname '%s', for document '%s' inside "
                             "'%s'",
                             stored->dirName().toUtf8().constData(), id.constData(), d->rootDir.toUtf8().constData());
        fail("Unexpected folder of " + id);
      }
      if (!JSONStorageDocument::isCanonicalId(id))
      {
        Torvik::Trace::error("DocumentStorageJSON::deleteDocument # Invalid document ID '%s'", id.constData());
        fail("Invalid document id");
      }
      if (!QDir(expected).removeRecursively())
      {
        Torvik::Trace::error("DocumentStorageJSON::deleteDocument # Could not remove %s",
                             expected.toUtf8().constData());
        fail("Could not remove the folder of " + id);
      }
    });
  }

  // Nodes and attributes

  DocumentStorage::Done DocumentStorageJSON::addNodeToStorage(NodePtr node, NodePtr host)
  {
    if (!node)
      return Async::makeFuture<Async::Unit>(std::invalid_argument("No node"));
    const QByteArray documentId = documentIdOf(*node);
    // The node, its attributes, then each child subtree depth first, in the
    // order of the child maps; without recursion.
    std::vector<NodeCopy> copies;
    // Transient nodes are never stored.
    if (node->isTransientNode())
      return Async::makeFuture();
    std::vector<std::pair<ServerNode*, QByteArray>> stack{{node.get(), host ? host->guid() : QByteArray()}};
    while (!stack.empty())
    {
      const auto [current, parentId] = stack.back();
      stack.pop_back();
      NodeCopy copy{current->guid(), current->typeName(), current->name(), parentId, {}};
      for (const auto& [name, attribute] : current->childAttributes())
      {
        if (auto value = copyAttribute(*attribute))
          copy.attributes.push_back(std::move(*value));
      }
      copies.push_back(std::move(copy));
      const auto& children = current->childNodes();
      for (auto it = children.rbegin(); it != children.rend(); ++it)
      {
        if (!it->second->isTransientNode())
          stack.emplace_back(it->second.get(), current->guid());
      }
    }
    D* d = m_d.get();
    return m_d->post([d, documentId, copies = std::move(copies)] {
      const StoredPtr stored = d->find(documentId);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::addSingleNodeToStorage # No document %s", documentId.constData());
        fail("No document " + documentId);
      }
      for (const NodeCopy& copy : copies)
        d->addSingleNode(*stored, copy);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::updateParent(NodePtr node)
  {
    const QByteArray documentId = documentIdOf(*node);
    const QByteArray nodeId = node->guid();
    const QByteArray parentId = node->parent() ? node->parent()->guid() : QByteArray();
    D* d = m_d.get();
    return m_d->post([d, documentId, nodeId, parentId] {
      const auto record = d->jsonNode(documentId, nodeId, true);
      if (!record)
      {
        Torvik::Trace::error("DocumentStorageJSON::updateParent # No node %s", nodeId.constData());
        fail("No node " + nodeId);
      }
      const StoredPtr stored = d->find(documentId);
      if (const auto oldParent = stored->findNode(record->parentId, true))
        oldParent->removeChild(nodeId);
      record->parentId = parentId;
      if (const auto newParent = stored->findNode(parentId, true))
        newParent->addChild(nodeId);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::deleteNode(NodePtr node)
  {
    const QByteArray documentId = documentIdOf(*node);
    const QByteArray nodeId = node->guid();
    D* d = m_d.get();
    return m_d->post([d, documentId, nodeId] {
      const StoredPtr stored = d->find(documentId);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::deleteNode # No document %s", documentId.constData());
        fail("No document " + documentId);
      }
      // The subtree goes with the node; nodes below it that the live model
      // reports afterwards are already gone.
      if (stored->removeSubtree(nodeId) == 0)
        Torvik::Trace::debug("DocumentStorageJSON::deleteNode # No node %s (already removed)", nodeId.constData());
    });
  }

  DocumentStorage::Done DocumentStorageJSON::setDocumentRootNode(DocumentPtr doc, NodePtr root)
  {
    const QByteArray documentId = doc->documentId();
    const QByteArray rootId = root ? root->guid() : QByteArray();
    if (rootId.isEmpty())
    {
      Torvik::Trace::error("DocumentStorageJSON::setDocumentRootNode # Empty root node id for document %s",
                           documentId.constData());
      return Async::makeFuture<Async::Unit>(std::invalid_argument("Root node id is empty"));
    }
    D* d = m_d.get();
    return m_d->post([d, documentId, rootId] {
      const StoredPtr stored = d->find(documentId);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::setDocumentRootNode # No document %s", documentId.constData());
        fail("No document " + documentId);
      }
      stored->setRootNodeId(rootId);
      if (!stored->save())
        fail("Could not save " + documentId);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::setAttribute(std::shared_ptr<ServerAttribute> attribute)
  {
    if (ServerAttributeSimple* simple = attribute->asSimpleAttribute())
      return setAttributeSimple(*simple);
    if (ServerAttributeVectorContainer* vector = attribute->asVectorContainerAttribute())
      return setAttributeVector(*vector);
    const ServerAttribute& unknown = *attribute;
    Torvik::Trace::error("DocumentStorageJSON::setAttribute # Unknown attribute type %s", typeid(unknown).name());
    return Async::makeFuture<Async::Unit>(std::invalid_argument("Unknown attribute type"));
  }

  DocumentStorage::Done DocumentStorageJSON::setAttributeSimple(ServerAttributeSimple& attribute)
  {
    if (!attribute.valueHasBeenSet() || !attribute.isPersistent() || !attribute.host())
      return Async::makeFuture();
    const QByteArray documentId = documentIdOf(*attribute.host());
    const QByteArray nodeId = attribute.host()->guid();
    const AttributeCopy copy{attribute.name(), attribute.serializedValue(), 0, false};
    D* d = m_d.get();
    return m_d->post(
      [d, documentId, nodeId, copy] { d->setAttributeTask(documentId, nodeId, copy, "setAttributeSimple"); });
  }

  DocumentStorage::Done DocumentStorageJSON::setAttributeVector(ServerAttributeVectorContainer& vector)
  {
    if (!vector.isPersistent() || !vector.host())
      return Async::makeFuture();
    const QByteArray documentId = documentIdOf(*vector.host());
    const QByteArray nodeId = vector.host()->guid();
    const AttributeCopy copy{vector.name(), vector.values(), vector.size(), true};
    D* d = m_d.get();
    return m_d->post(
      [d, documentId, nodeId, copy] { d->setAttributeTask(documentId, nodeId, copy, "setAttributeVector"); });
  }

  // An element change stores the whole vector as the live container holds
  // it: elements of variable size (texts) cannot be found by byte
  // arithmetic, and the stored copy can never drift from the live one.

  DocumentStorage::Done DocumentStorageJSON::attributeVectorElementInsert(ServerAttributeVectorContainer& vector,
                                                                          int index)
  {
    if (index < 0 || uint32_t(index) >= vector.size())
    {
      Torvik::Trace::error("Index out of range in DocumentStorageJSON::attributeVectorElementInsert");
      return Async::makeFuture<Async::Unit>(std::out_of_range("attributeVectorElementInsert"));
    }
    return setAttributeVector(vector);
  }

  DocumentStorage::Done DocumentStorageJSON::attributeVectorElementChange(ServerAttributeVectorContainer& vector,
                                                                          int index)
  {
    if (index < 0 || uint32_t(index) >= vector.size())
    {
      Torvik::Trace::error("Index out of range in DocumentStorageJSON::attributeVectorElementChange");
      return Async::makeFuture<Async::Unit>(std::out_of_range("attributeVectorElementChange"));
    }
    return setAttributeVector(vector);
  }

  DocumentStorage::Done DocumentStorageJSON::attributeVectorElementErase(ServerAttributeVectorContainer& vector,
                                                                         int index)
  {
    // Called while the element is still in place: the stored value is the
    // container without it. An index beyond the elements changes nothing.
    if (index < 0 || uint32_t(index) >= vector.size() || !vector.isPersistent() || !vector.host())
      return Async::makeFuture();
    QByteArray bytes;
    for (uint32_t i = 0; i < vector.size(); ++i)
    {
      if (i != uint32_t(index))
        bytes += vector.at(i);
    }
    const QByteArray documentId = documentIdOf(*vector.host());
    const QByteArray nodeId = vector.host()->guid();
    const AttributeCopy copy{vector.name(), bytes, uint32_t(vector.size() - 1), true};
    D* d = m_d.get();
    return m_d->post(
      [d, documentId, nodeId, copy] { d->setAttributeTask(documentId, nodeId, copy, "attributeVectorElementErase"); });
  }

  // Listing, loading, saving

  DocumentStorage::Done DocumentStorageJSON::listAllDocumentsFromStorage(std::shared_ptr<ServerDocuments> documents)
  {
    documents->setDbListingInProgress(true);
    const auto types = documents->sharedDocumentTypes();
    D* d = m_d.get();
    auto listing = m_d->post<std::vector<ListedDocument>>([d, types] {
      if (d->server.expired())
        throw std::runtime_error("The server is shutting down");
      return d->listDocuments(types);
    });
    std::weak_ptr<DocumentStorageJSON> weakSelf = weak_from_this();
    Wendrel::TypeRegistry* registry = m_d->typeRegistry;
    std::weak_ptr<StorageServer> server = m_d->server;
    Async::Promise<Async::Unit> promise;
    auto result = promise.getFuture();
    std::move(listing)
      .via(m_d->resultExecutor.get())
      .thenTry([weakSelf, registry, server, documents,
                promise = std::move(promise)](Async::Try<std::vector<ListedDocument>>&& listed) mutable {
        if (listed.hasException())
        {
          promise.setException(listed.exception());
          return;
        }
        const auto self = weakSelf.lock();
        if (!self)
        {
          promise.setException(std::runtime_error("The document storage is gone"));
          return;
        }
        // The live documents are made here, on the main thread.
        for (const ListedDocument& entry : listed.value())
        {
          auto doc = ServerDocument::create(*registry, server.lock());
          doc->setDocumentId(entry.id);
          doc->setDocumentName(entry.name);
          doc->setDocumentType(entry.type);
          doc->setDocumentVersion(entry.version);
          doc->setNodeTypes(entry.nodeTypes);
          doc->setDocumentState(entry.state);
          doc->passwords() = entry.passwords;
          doc->setStorage(self);
          doc->setSize(entry.size);
          doc->setCreatedTimestamp(entry.created);
          doc->setModifiedTimestamp(entry.modified);
          doc->setHasDefinedRootNode(true);
          if (!documents->addDocument(doc, false))
            Torvik::Trace::error("DocumentStorageJSON::listAllDocumentsFromStorage # Could not register %s (%s)",
                                 entry.id.constData(), entry.type.constData());
        }
        documents->init().thenTry([documents, promise = std::move(promise)](Async::Try<Async::Unit>&& done) mutable {
          if (!done.hasException())
            documents->setDbListingInProgress(false);
          promise.setTry(std::move(done));
        });
      });
    return result;
  }

  void DocumentStorageJSON::loadDocumentFromStorage(DocumentPtr doc)
  {
    if (doc->dataBaseLoadingInProgress())
      return;
    doc->setDataBaseLoadingInProgress(true);
    const QByteArray id = doc->documentId();
    D* d = m_d.get();
    // The worker reads the files into records of its own; the live tree is
    // built from a copy of them on the main thread.
    m_d->executor->add([d, id, doc = std::move(doc)]() mutable {
      std::shared_ptr<JSONStorageDocument> copy;
      bool parsed = false;
      if (const StoredPtr stored = d->find(id); !stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::loadDocumentFromStorage # Missing JSON document");
      }
      else if (!stored->rootNodeId().isEmpty())
      {
        // Still in memory (e.g. an unload whose write failed): the records
        // are newer than the file.
        copy = stored->cloneForReading();
        parsed = true;
      }
      else if (!stored->loadNodedataFromFile())
      {
        Torvik::Trace::error("DocumentStorageJSON::loadDocumentFromStorage # Could not load node data from %s",
                             stored->nodedataFilename().toUtf8().constData());
      }
      else
      {
        copy = stored->cloneForReading();
        parsed = true;
      }
      d->resultExecutor->add([doc = std::move(doc), copy = std::move(copy), parsed] {
        ++s_loadedDocuments;
        std::shared_ptr<ServerNode> root;
        if (parsed)
        {
          root = copy->toServerNode(doc, false);
          if (!root)
            Torvik::Trace::error("DocumentStorageJSON::loadDocumentFromStorage # Root node is null");
        }
        // Without the stored tree the document refuses clients, so that
        // none can write a new tree over the stored one.
        if (!root)
          doc->setLoadError(parsed ? QStringLiteral("The stored node tree has no root")
                                   : QStringLiteral("The stored node file could not be read"));
        doc->setRootNode(root);
        doc->setDataBaseLoadingInProgress(false);
      });
    });
  }

  DocumentStorage::Done DocumentStorageJSON::saveDocumentToStorage(DocumentPtr doc)
  {
    const QByteArray id = doc->documentId();
    if (doc->dataBaseLoadingInProgress())
    {
      Torvik::Trace::error("DocumentStorageJSON::saveDocumentToStorage # Cannot load and save at the same time");
      return Async::makeFuture<Async::Unit>(std::runtime_error("Cannot load and save at the same time"));
    }
    D* d = m_d.get();
    const auto root = doc->rootNode();
    if (root)
    {
      m_d->executor->add([d, id] {
        if (const StoredPtr stored = d->find(id))
          stored->dropNodeDataFromRAM();
      });
      addNodeToStorage(root, nullptr);
      const QByteArray rootId = root->guid();
      // The root is set without writing: the final task writes both files.
      m_d->executor->add([d, id, rootId] {
        if (const StoredPtr stored = d->find(id))
          stored->setRootNodeId(rootId);
      });
    }
    else
    {
      Torvik::Trace::warning("DocumentStorageJSON::saveDocumentToStorage # Saving document without a root node");
    }
    return m_d->post([d, id] {
      const StoredPtr stored = d->find(id);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::saveDocumentToStorage # Could not find %s", id.constData());
        fail("Could not find " + id);
      }
      if (!stored->save())
      {
        Torvik::Trace::error("DocumentStorageJSON::saveDocumentToStorage # Could not save %s", id.constData());
        fail("Could not save " + id);
      }
    });
  }

  DocumentStorage::Done DocumentStorageJSON::saveDocumentPassword(DocumentPtr doc, DocumentPasswordType type)
  {
    const QByteArray id = doc->documentId();
    const ServerDocumentPassword password = doc->passwords().password(type);
    D* d = m_d.get();
    return m_d->post([d, id, password, type] {
      const StoredPtr stored = d->find(id);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::saveDocumentPassword # Could not find %s", id.constData());
        fail("Could not find " + id);
      }
      if (!stored->setPassword(password, type))
        fail("Could not write the metadata of " + id);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::saveDocumentName(DocumentPtr doc)
  {
    const QByteArray id = doc->documentId();
    const QString name = doc->documentName();
    D* d = m_d.get();
    return m_d->post([d, id, name] {
      const StoredPtr stored = d->find(id);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::saveDocumentName # Could not find %s", id.constData());
        fail("Could not find " + id);
      }
      stored->setDocumentName(name);
      if (!stored->saveMetadata())
        fail("Could not write the metadata of " + id);
    });
  }

  void DocumentStorageJSON::removeDocumentFromRAM(DocumentPtr doc)
  {
    const QByteArray id = doc->documentId();
    D* d = m_d.get();
    m_d->executor->add([d, id] {
      const StoredPtr stored = d->find(id);
      if (!stored)
        return;
      if (stored->hasUnsavedMetadata() && !stored->saveMetadata())
      {
        Torvik::Trace::error("DocumentStorageJSON::removeDocumentFromRAM # Could not write the metadata of %s; its "
                             "nodes stay in memory",
                             id.constData());
        return;
      }
      if (stored->documentState() == DocumentStateActiveAutosave && !stored->saveNodedata())
      {
        // The changes stay in memory (and dirty) until a write succeeds.
        Torvik::Trace::error("DocumentStorageJSON::removeDocumentFromRAM # Could not save %s; its nodes stay in "
                             "memory",
                             id.constData());
        return;
      }
      stored->markClean();
      stored->dropNodeDataFromRAM();
    });
  }

  Async::Future<QList<QByteArray>> DocumentStorageJSON::documentsReferencingAsset(const QByteArray& hash)
  {
    D* d = m_d.get();
    return m_d->post<QList<QByteArray>>([d, hash] {
      QList<QByteArray> ids;
      for (const StoredPtr& doc : std::as_const(d->documents))
      {
        if (doc->nodeAssets().contains(hash))
          ids << doc->documentId();
      }
      return ids;
    });
  }

  Async::Future<QSet<QByteArray>> DocumentStorageJSON::allReferencedAssets()
  {
    D* d = m_d.get();
    return m_d->post<QSet<QByteArray>>([d] {
      QSet<QByteArray> hashes;
      for (const StoredPtr& doc : std::as_const(d->documents))
        hashes.unite(doc->nodeAssets());
      return hashes;
    });
  }

  void DocumentStorageJSON::clearJsonStorage(const QString& rootDir)
  {
    if (rootDir.isEmpty() || QDir::isRelativePath(rootDir))
      return;
    static const QRegularExpression uuid(
      QStringLiteral("[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}"));
    for (const QString& folder : subfolders(rootDir))
    {
      if (uuid.match(QFileInfo(folder).fileName()).hasMatch())
        QDir(folder).removeRecursively();
    }
    QFile::remove(rootDir + QStringLiteral("/users.db"));
  }
} // namespace Tandel
