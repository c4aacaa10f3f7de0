// Tandel/storage/DocumentStorageJSON.cpp - documents kept as folders of JSON files:
// the store's life, its flushes and the documents (the nodes are in
// DocumentStorageJSONNodes.cpp; listing, loading and saving in
// DocumentStorageJSONLoading.cpp).
#include <Tandel/storage/DocumentStorageJSON.hpp>

#include <Tandel/storage/DocumentStorageJSONPrivate.hpp>

namespace Tandel
{
  // Callers' operations turn into tasks for one worker thread, which alone touches the stored
  // records and the files. Values from live documents are copied on the calling thread first, and
  // the outcome comes back through a future. Autosave ticks, flush waiters and retries go through
  // the same queue, so a flush covers the changes queued before it. The tasks hold a plain pointer
  // to the private data, so the worker has to end before that data goes.
  DocumentStorageJSON::DocumentStorageJSON(std::shared_ptr<Async::Executor> resultExecutor,
                                           Wendrel::TypeRegistry* registry, std::weak_ptr<StorageServer> server,
                                           const QString& rootDir)
    : m_d(std::make_unique<D>())
  {
    m_d->executor = std::make_unique<SingleThreadExecutor>(QStringLiteral("DocumentStorageJSON"));
    m_d->continuations = std::make_unique<HandingExecutor>(*m_d->executor, m_d->handed);
    m_d->resultExecutor = std::move(resultExecutor);
    m_d->typeRegistry = registry;
    m_d->server = std::move(server);
    m_d->rootDir = rootDir;
    // Trailing slashes go, but a lone "/" stays: "/data/store//" becomes "/data/store".
    while (m_d->rootDir.size() > 1 && m_d->rootDir.endsWith(QLatin1Char('/')))
      m_d->rootDir.chop(1);
    m_d->saveTimer = std::make_unique<QTimer>();
    m_d->retryTimer = std::make_unique<QTimer>();
    m_d->retryTimer->setSingleShot(true);
    m_d->executor->start();
    // The timer is its own context object, so resetting it also ends the connection and no tick
    // reaches a destroyed store.
    QObject::connect(m_d->saveTimer.get(), &QTimer::timeout, m_d->saveTimer.get(), [this] { autosave(); });
    m_d->saveTimer->start(AutosaveIntervalMs);
    D* d = m_d.get();
    // The timer fires on the thread that built the store, while the retry flag and the waiters
    // belong to the worker, so the handler only queues a task. Clearing the flag before the save
    // lets a round that fails again plan the next retry.
    QObject::connect(m_d->retryTimer.get(), &QTimer::timeout, m_d->retryTimer.get(), [d] {
      d->executor->add([d] {
        d->retryPlanned = false;
        d->settleWaiters(d->saveChanged("whenDurable"));
      });
    });
    // This is the first task in the queue, since no caller has the store yet and the timers need
    // the event loop to fire. Every later operation therefore finds the journals folded and the
    // folders migrated.
    m_d->executor->add([d] {
      d->removeStaleTemporaryFiles();
      // Migrations read the node files alone.
      d->foldJournals();
      d->migrateFolders();
    });
  }

  DocumentStorageJSON::~DocumentStorageJSON()
  {
    // The last round of writes runs on the worker, after everything queued;
    // the timers go once the worker has ended, as it may still plan a retry.
    D* d = m_d.get();
    m_d->executor->add([d] {
      d->autosave();
      d->compactJournals(true);
    });
    // After this the worker no longer uses the records, so this thread may clear them without a
    // lock.
    m_d->executor->stop();
    m_d->saveTimer.reset();
    m_d->retryTimer.reset();
    // The dirty documents write themselves as they go.
    m_d->documents.clear();
  }

  void DocumentStorageJSON::setJournalCompaction(int64_t bytes, int64_t seconds)
  {
    D* d = m_d.get();
    // A negative age counts as 0, and 60 seconds become 60000 ms. The byte limit is passed on
    // unchanged.
    const int64_t ageMs = std::max<int64_t>(0, seconds) * 1000;
    m_d->executor->add([d, bytes, ageMs] {
      d->journalCompactBytes = bytes;
      d->journalCompactAgeMs = ageMs;
    });
  }

  void DocumentStorageJSON::autosave()
  {
    D* d = m_d.get();
    m_d->executor->add([d] { d->autosave(); });
  }

  DocumentStorage::Done DocumentStorageJSON::whenDurable()
  {
    // The future is taken before the promise moves into the task. The lambda is mutable because it
    // moves the promise on to the waiter list.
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

  std::optional<uint64_t> DocumentStorageJSON::handedResults() const
  {
    return m_d->handed.load(std::memory_order_acquire);
  }

  DocumentStorage::SaveFailures DocumentStorageJSON::saveFailures() const
  {
    // The copy is made under the lock, so the caller gets one consistent state while the worker
    // may be counting another failure.
    const std::lock_guard lock(m_d->failuresMutex);
    return m_d->failures;
  }

  // Documents

  DocumentStorage::Done DocumentStorageJSON::clearStorage()
  {
    D* d = m_d.get();
    return m_d->post([d] {
      // Dirty records write themselves when destroyed, so they are marked clean first; otherwise
      // clearing the list could write files again.
      for (const StoredPtr& doc : std::as_const(d->documents))
        doc->markClean();
      d->documents.clear();
      // Qt resolves an empty or relative path against the process's working directory, so the
      // recursive removal would hit whatever lies there. By now the records in memory are already
      // gone, even when the removal is refused.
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
    // The id and state are read now, on the calling thread, so the task writes the state as it was
    // at the call even if the live document changes later.
    const QByteArray id = doc->documentId();
    const DocumentState state = doc->documentState();
    D* d = m_d.get();
    return m_d->post([d, id, state] {
      const StoredPtr stored = d->find(id);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::updateDocumentState # No document %s", id.constData());
        // This has to leave the task, because the lines below use the record without another
        // check.
        fail("No document " + id);
      }
      // The record changes before the file does, so after a failed write the memory holds the new
      // state and the file may still hold the old one.
      stored->setDocumentState(state);
      if (!stored->saveMetadata())
        fail("Could not write the metadata of " + id);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::updateDocumentMetadata(const ServerDocument& doc)
  {
    // The document comes by reference and may be gone when the task runs, so the three values are
    // copied here.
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
      // An unknown id counts as deleted, so a second delete succeeds, unlike the updates, which
      // fail for a missing document.
      if (!stored)
        return;
      d->documents.remove(id);
      // Whatever happens to the folder, the record never writes it again.
      stored->markClean();
      stored->setDocumentState(DocumentStateArchived);
      // The folder is worked out again from the id and must equal the record's own, so a record
      // pointing elsewhere cannot steer the recursive removal to another path.
      const QString expected = d->folderOf(id);
      if (stored->dirName() != expected)
      {
        Torvik::Trace::error("DocumentStorageJSON::deleteDocument # Unexpected dirname '%s', for document '%s' inside "
                             "'%s'",
                             stored->dirName().toUtf8().constData(), id.constData(), d->rootDir.toUtf8().constData());
        fail("Unexpected folder of " + id);
      }
      // Only an id in canonical form may name a folder to remove. A refusal here or above leaves
      // the folder on disk, though the record has already left memory.
      if (!JSONStorageDocument::isCanonicalId(id))
      {
        Torvik::Trace::error("DocumentStorageJSON::deleteDocument # Invalid document ID '%s'", id.constData());
        fail("Invalid document id");
      }
      // Qt reports success for a folder that does not exist. On failure it has still removed what
      // it could, so the folder may be left incomplete.
      if (!QDir(expected).removeRecursively())
      {
        Torvik::Trace::error("DocumentStorageJSON::deleteDocument # Could not remove %s",
                             expected.toUtf8().constData());
        fail("Could not remove the folder of " + id);
      }
    });
  }
} // namespace Tandel
