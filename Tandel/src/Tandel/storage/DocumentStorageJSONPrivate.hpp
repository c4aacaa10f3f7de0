// Tandel/storage/DocumentStorageJSONPrivate.hpp - the private side of
// DocumentStorageJSON, shared by its sources.
//
// Not API: included only by DocumentStorageJSON.cpp, DocumentStorageJSONNodes.cpp
// and DocumentStorageJSONLoading.cpp, and may change without notice.
#pragma once

#include <Tandel/storage/DocumentStorageJSON.hpp>

#include <Tandel/base/SingleThreadExecutor.hpp>
#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/JSONStorageJournal.hpp>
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
#include <Async/ScopeGuard.hpp>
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
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/statvfs.h>

namespace Tandel
{
  namespace DocumentStorageJSONDetail
  {
    inline std::atomic<uint32_t> s_addedDocuments{0};
    inline std::atomic<uint32_t> s_addedNodes{0};
    inline std::atomic<uint32_t> s_loadedDocuments{0};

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

    inline std::optional<AttributeCopy> copyAttribute(ServerAttribute& attribute)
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

    inline QByteArray documentIdOf(const ServerNode& node)
    {
      const ServerDocument* document = node.document();
      return document ? document->documentId() : QByteArray();
    }

    [[noreturn]] inline void fail(const QByteArray& message) { throw std::runtime_error(message.toStdString()); }

    inline QList<QString> subfolders(const QString& root)
    {
      QList<QString> folders;
      QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot);
      while (it.hasNext())
        folders << it.next();
      return folders;
    }
    /// The executor of the store's task futures: their continuations run
    /// on the worker, each counted as a result handed on once it has run
    /// (what it handed to another thread is out by then).
    class HandingExecutor : public Async::Executor
    {
    public:
      HandingExecutor(Async::Executor& worker, std::atomic<uint64_t>& handed) : m_worker(worker), m_handed(handed) {}

      void add(Async::Function<void()> func) override
      {
        m_worker.add([func = std::move(func), handed = &m_handed]() mutable {
          const auto count = Async::makeGuard([handed] { handed->fetch_add(1, std::memory_order_release); });
          func();
        });
      }

    private:
      Async::Executor& m_worker;
      std::atomic<uint64_t>& m_handed;
    };
  } // namespace DocumentStorageJSONDetail

  using namespace DocumentStorageJSONDetail;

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
    /// The failed rounds (DocumentStorage::saveFailures); written by the
    /// worker, read anywhere under the mutex.
    mutable std::mutex failuresMutex;
    SaveFailures failures;
    /// Worker only: a journal this long, or with a first record this old,
    /// is compacted after the save round.
    /// Worker only: the lock file that the save rounds take the snapshot
    /// lock on, kept open between them.
    std::unique_ptr<JSONStoreSnapshotLockFile> roundLocks;

    JSONStoreSnapshotLockFile& roundLockFile()
    {
      if (!roundLocks)
        roundLocks = std::make_unique<JSONStoreSnapshotLockFile>(rootDir);
      return *roundLocks;
    }

    int64_t journalCompactBytes = DocumentStorageJSON::DefaultJournalCompactBytes;
    int64_t journalCompactAgeMs = DocumentStorageJSON::DefaultJournalCompactSeconds * 1000;

    /// Results of the worker's tasks handed on (DocumentStorage::handedResults);
    /// written by the worker only.
    std::atomic<uint64_t> handed{0};
    /// Runs the continuations of the task futures on the worker.
    std::unique_ptr<HandingExecutor> continuations;

    /// Fulfils `promise` and counts the result as handed on when something
    /// could take it. Counted after it is out: a count read on another
    /// thread that includes it was read after the result's continuation
    /// was started or queued.
    template <typename T>
    void hand(Async::Promise<T>& promise, Async::Try<T>&& result)
    {
      const bool observed = promise.isObserved();
      promise.setTry(std::move(result));
      if (observed)
        handed.fetch_add(1, std::memory_order_release);
    }

    /// Queues `work` on the worker; the future fails with the exception
    /// that `work` throws, or when the work is dropped unrun.
    template <typename T = Async::Unit, typename F>
    Async::Future<T> post(F work)
    {
      Async::Promise<T> promise;
      Async::Future<T> done = promise.getFuture().via(continuations.get());
      executor->add([this, promise = std::move(promise), work = std::move(work)]() mutable {
        hand(promise, Async::makeTryWith(work));
      });
      return done;
    }

    /// Queues a node or attribute change, which only changes the records in
    /// memory: nothing waits for it until a flush, a save, a read or the
    /// autosave, each queued with `post`, which wakes the worker and finds
    /// the change queued before it. So a stream of changes does not wake the
    /// worker once per change.
    template <typename F>
    Async::Future<Async::Unit> postChange(F work)
    {
      Async::Promise<Async::Unit> promise;
      Async::Future<Async::Unit> done = promise.getFuture();
      executor->addDeferred([this, promise = std::move(promise), work = std::move(work)]() mutable {
        hand(promise, Async::makeTryWith(work));
      });
      return done;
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
      JSONStorageDocument::NodePtr node = doc.findNode(copy.id, false);
      if (!node)
      {
        node = std::make_shared<JSONStorageNode>();
        node->id = copy.id;
        node->type = copy.type;
        node->name = copy.name;
        node->parentId = copy.parentId;
        // Marks the node changed and the document dirty, and enters the
        // node in its parent's child list: no second look-up of either.
        doc.addNode(node);
        ++s_addedNodes;
        // A node without a parent leaves the document as it was: marked
        // here, as for a node that is there already.
        if (copy.parentId.isEmpty())
          (void)doc.findNode(copy.id, true);
      }
      else
      {
        Torvik::Trace::error("DocumentStorageJSON::addSingleNodeToStorage # Node already exists %s",
                             copy.id.constData());
        (void)doc.findNode(copy.id, true);
      }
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
          roundLock.emplace(roundLockFile());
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

    void autosave()
    {
      settleWaiters(saveChanged("autosave"));
      compactJournals(false);
    }

    /// Rewrites the node files of the documents whose journal has passed
    /// the size or age (every journal with `all`), after the round's flushes
    /// were answered: the answers wait only for the journal. The rewrites
    /// run beside the later rounds, whose records go to the second journal
    /// meanwhile (JSONStorageDocument::startCompaction); with `all` (the
    /// store's end) they run here, after the ones under way have ended. A
    /// failed rewrite leaves the journals, which still hold the changes.
    void compactJournals(bool all)
    {
      // A rewrite replaces the node file and then cuts the journal; a
      // backup's snapshot must see both before or both after.
      std::optional<JSONStoreSnapshotLock> rewriteLock;
      for (const StoredPtr& doc : std::as_const(documents))
      {
        if (doc->isCompacting())
        {
          if (!rewriteLock)
            rewriteLock.emplace(rootDir, JSONStoreSnapshotLock::Shared);
          if (!doc->finishCompaction(all))
            continue;
        }
        const int64_t bytes = doc->journalBytes();
        if (bytes == 0)
          continue;
        if (!all && bytes < journalCompactBytes && doc->journalAgeMs() < journalCompactAgeMs)
          continue;
        if (!rewriteLock)
          rewriteLock.emplace(rootDir, JSONStoreSnapshotLock::Shared);
        if (!all && doc->startCompaction([this] {
              // Ended on the rewrite's thread: the worker puts the second
              // journal in place of the first.
              executor->add([this] { finishCompactions(); });
            }))
          continue;
        if (!doc->compactNodedata())
          Torvik::Trace::error("DocumentStorageJSON::compactJournals # Could not rewrite the node file of %s; its "
                               "journal stays",
                               doc->documentId().constData());
      }
    }

    /// Ends the rewrites beside the rounds that have been written.
    void finishCompactions()
    {
      std::optional<JSONStoreSnapshotLock> rewriteLock;
      for (const StoredPtr& doc : std::as_const(documents))
      {
        if (!doc->isCompacting())
          continue;
        if (!rewriteLock)
          rewriteLock.emplace(rootDir, JSONStoreSnapshotLock::Shared);
        doc->finishCompaction(false);
      }
    }

    /// Replays the journals that a stopped or killed process left into
    /// their node files, before anything reads them.
    void foldJournals()
    {
      for (const QString& folder : subfolders(rootDir))
      {
        if (QFileInfo::exists(JSONStorageJournal::path(folder)) ||
            QFileInfo::exists(JSONStorageJournal::nextPath(folder)))
          JSONStorageJournal::fold(folder);
      }
    }

    /// Answers the waiting flushes none of whose documents failed in the
    /// round just run; the others wait for the next try.
    void settleWaiters(const QSet<QByteArray>& failed)
    {
      lastFailed = failed;
      noteFailures(failed);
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

    /// Counts a round that could not write, and whether it was for lack of
    /// room: the store's file system has next to none left.
    void noteFailures(const QSet<QByteArray>& failed)
    {
      bool noSpace = false;
      if (!failed.isEmpty())
      {
        struct statvfs info = {};
        const QByteArray native = QFile::encodeName(rootDir);
        constexpr uint64_t NearlyFull = 64 * 1024;
        noSpace = ::statvfs(native.constData(), &info) == 0 && uint64_t(info.f_bavail) * info.f_frsize < NearlyFull;
      }
      const std::lock_guard lock(failuresMutex);
      failures.noSpace = noSpace;
      if (failed.isEmpty())
        return;
      ++failures.count;
      failures.reason =
        noSpace ? QStringLiteral("No space left on device") : QStringLiteral("The store could not write its files");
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
      const auto start = [timer, delay] { timer->start(delay); };
      QMetaObject::invokeMethod(timer, start, Qt::QueuedConnection);
    }

    /// One save round for the waiting flushes: every flush that asked before
    /// it runs is served by it (group commit).
    void saveRound()
    {
      saveRoundQueued = false;
      settleWaiters(saveChanged("whenDurable"));
      compactJournals(false);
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

    /// Whether `folder` holds nothing but a document's metadata file, its
    /// backup, the migrations' lock file and temporary files of whole-file
    /// writes.
    static bool holdsOnlyMetadata(const QString& folder)
    {
      const QString metadata = QFileInfo(JSONStorageDocument::metadataFilename(folder)).fileName();
      const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
      for (const QString& name : names)
      {
        const QFileInfo entry(folder + QLatin1Char('/') + name);
        if (entry.isSymLink() || !entry.isFile())
          return false;
        if (name != metadata && name != metadata + QStringLiteral(".backup") && name != QLatin1String("lock") &&
            !Torvik::FileReplace::isTemporaryName(name))
          return false;
      }
      return true;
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
          // A creation that never wrote its nodes (the process was killed
          // before) leaves a folder with its metadata alone: said once and
          // removed, so that every later start does not say it again. A
          // folder that holds anything else stays, as does one this store
          // is working on.
          if (!documents.contains(doc->documentId()) && holdsOnlyMetadata(folder))
          {
            const bool removed = QDir(folder).removeRecursively();
            Torvik::Trace::warning("DocumentStorageJSON::listAllDocumentsFromStorage # Document %s has no node data "
                                   "(its creation did not finish): %s %s",
                                   doc->documentId().constData(), removed ? "removed" : "could not remove",
                                   folder.toUtf8().constData());
          }
          else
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
} // namespace Tandel
