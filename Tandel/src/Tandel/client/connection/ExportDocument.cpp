// Tandel/client/connection/ExportDocument.cpp - the steps of a document export. All
// steps but the archive writing run on the connection manager's main-thread
// executor; the writing runs on its import/export executor.
#include <Tandel/client/connection/ExportDocument.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/archive/ExportFile.hpp>
#include <Tandel/client/archive/ExportProgress.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/documents/DocumentJSON.hpp>

#include <Async/Future.hpp>
#include <Torvik/io/FileUtils.hpp>

#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QStorageInfo>

#include <mutex>

namespace Tandel
{
  namespace
  {
    // Exports a document to an archive file, one Job for each pair of document and target path.
    // ExportDocument::start registers the job and asks the server for the document as JSON;
    // gotJson then waits until the store holds each asset in full, writeArchive checks the space
    // and writes, and finish reports the result and drops the entry. The map of running jobs and
    // the free-space probe are shared by all threads and guarded by s_mutex.
    struct Job;
    std::mutex s_mutex;
    /// The exports under way; the entry keeps its job alive until it ends.
    QHash<QString, std::shared_ptr<Job>>& exports()
    {
      static QHash<QString, std::shared_ptr<Job>> map;
      return map;
    }
    ExportDocument::FreeSpaceProbe& probe()
    {
      static ExportDocument::FreeSpaceProbe p;
      return p;
    }

    int64_t freeSpace(const QString& folder)
    {
      // Copied under the lock and called outside it, so a slow probe holds nobody up, and one that
      // calls running() does not deadlock on the non-recursive mutex.
      ExportDocument::FreeSpaceProbe custom;
      {
        std::lock_guard lock(s_mutex);
        custom = probe();
      }
      if (custom)
        return custom(folder);
      QStorageInfo info(folder);
      // -1 stands for unknown; writeArchive then goes ahead without a space check.
      return info.isValid() ? info.bytesAvailable() : -1;
    }

    /// One export's state, shared by its steps.
    struct Job : std::enable_shared_from_this<Job>
    {
      QString key;
      QString path;
      bool overwrite = false;
      std::shared_ptr<ExportProgress> progress;
      std::weak_ptr<ClientToServerConnection> connection;
      std::shared_ptr<AssetStorage> storage;
      std::shared_ptr<Async::Executor> mainExecutor;
      std::shared_ptr<Async::Executor> fileExecutor;
      DocumentJSON document;
      /// Assets not yet complete in the client's store.
      int waiting = 0;
      // Set once, by finish, so the first outcome stands. It is a plain bool, so the asynchronous
      // steps that use it have to stay on mainExecutor.
      bool ended = false;
      // The asset listeners are registered with a weak pointer to this token; resetting it in
      // finish expires them all at once.
      std::shared_ptr<int> listenerToken = std::make_shared<int>(0);

      void finish(ExportProgress::State state, const QString& message)
      {
        if (ended)
          return;
        ended = true;
        listenerToken.reset();
        // Keeps the job while its entry goes.
        auto self = shared_from_this();
        {
          std::lock_guard lock(s_mutex);
          auto it = exports().find(key);
          // Erases the entry only if it is this job's own, so another job under the same key would
          // stay.
          if (it != exports().end() && it.value().get() == this)
            exports().erase(it);
        }
        // Comes after the entry is gone and the lock is released, so code that reacts to the
        // status can call start for the same key and get a new export.
        progress->setStatus(state, message);
      }

      void fail(const QString& message) { finish(ExportProgress::State::Failed, message); }

      void gotJson(DocumentJSON json)
      {
        document = std::move(json);
        progress->setStatus(ExportProgress::State::WaitingForAssets);
        auto client = connection.lock();
        if (!client || !storage)
        {
          fail(QStringLiteral("Disconnected"));
          return;
        }
        for (const auto& asset : document.assets)
        {
          const QByteArray publicHash = AssetStorage::publicHash(asset.hash);
          AssetStorage::ItemPtr item;
          try
          {
            item = storage->createOrFindItem(asset.hash, publicHash, asset.size, asset.name);
          }
          catch (const std::exception& error)
          {
            fail(QString::fromUtf8(error.what()));
            return;
          }
          // An asset is complete when it is verified and all its bytes are there. With 300 of 1000
          // bytes received it is waited for.
          if (item->verified.load() && item->receivedSize.load() == item->size)
            continue;
          ++waiting;
          std::weak_ptr<Job> weak = weak_from_this();
          std::weak_ptr<AssetStorageItem> weakItem = item;
          // onChanged may fire again after completion, so each listener counts only once. With two
          // assets waiting, two signals from the first would otherwise bring the count to 0 while
          // the second is still missing.
          auto counted = std::make_shared<bool>(false);
          item->onChanged.addListener(std::weak_ptr<void>(listenerToken), mainExecutor.get(),
                                      [weak, weakItem, counted] {
                                        auto self = weak.lock();
                                        auto item = weakItem.lock();
                                        if (self && item && !self->ended && !*counted && item->verified.load() &&
                                            item->receivedSize.load() == item->size)
                                        {
                                          *counted = true;
                                          if (--self->waiting == 0)
                                            self->writeArchive();
                                        }
                                      });
          // Starts a download only when none is running for this hash and nobody is writing the
          // item; otherwise the listener alone waits for the other transfer to complete it.
          if (!ClientToServerConnection::isAnyDownloading(publicHash) && item->writer.expired())
          {
            // Passes on the byte count already received. The last argument is the size in millions
            // of bytes, negated: 2,500,000 bytes give -2.5, so smaller assets get the greater
            // value. One failed download ends the whole export.
            client->downloadAsset(publicHash, item->receivedSize.load(), -float(double(item->size) / 1000000.0))
              .via(mainExecutor.get())
              .thenError([weak](const Async::ExceptionWrapper& error) {
                if (auto self = weak.lock())
                  self->fail(QString::fromStdString(error.what()));
              });
          }
        }
        // Covers a document without assets and one whose assets are all in the store: no listener
        // was added, so nothing else would start the writing.
        if (waiting == 0)
          writeArchive();
      }

      void writeArchive()
      {
        if (ended)
          return;
        const QString folder = QFileInfo(path).absolutePath();
        const int64_t free = freeSpace(folder);
        // Space equal to the estimate is enough: 1000 free bytes pass for an estimate of 1000, 999
        // do not. The sign is tested first because the cast would turn -1 into a huge number.
        if (free >= 0 && uint64_t(free) < ExportFile::estimateExportFileSize(document))
        {
          finish(ExportProgress::State::FailedNoSpace, QStringLiteral("Not enough space on the target drive"));
          return;
        }
        progress->setStatus(ExportProgress::State::CopyingAssets);
        // Held by both lambdas, so the job, with the path, document and executors they use, lives
        // until the result is handled.
        auto self = shared_from_this();
        Async::via(fileExecutor.get(),
                   [self] {
                     ExportFile file;
                     return file.write(self->path, self->document, self->storage, self->overwrite);
                   })
          .via(mainExecutor.get())
          .thenTry([self](Async::Try<bool>&& written) {
            // Three outcomes are told apart: true is success, an exception fails with its own
            // text, and a plain false fails with a message naming the path.
            if (written.hasValue() && written.value())
              self->finish(ExportProgress::State::Success, QStringLiteral("Export complete"));
            else if (written.hasException())
              self->fail(QString::fromStdString(written.exception().what()));
            else
              self->fail(QStringLiteral("Could not write %1").arg(self->path));
          });
      }
    };
  } // namespace

  std::shared_ptr<ExportProgress> ExportDocument::start(const std::shared_ptr<ClientToServerConnection>& connection,
                                                        const std::shared_ptr<DocumentInfo>& info,
                                                        const QString& password, DocumentPasswordType passwordType,
                                                        const QString& path, bool overwrite)
  {
    // The absolute path makes a relative and a full spelling of one target share a key, while the
    // same document sent to two paths gives two exports.
    const QString key = QString::fromUtf8(info ? info->documentId() : QByteArray()) + QLatin1Char('\n') +
                        QFileInfo(path).absoluteFilePath();
    auto job = std::make_shared<Job>();
    {
      std::lock_guard lock(s_mutex);
      // A repeated call joins the running export and gets its progress; the password and overwrite
      // flag of the second call are ignored.
      if (auto running = exports().value(key))
        return running->progress;
      // Must be set before the lock is released, since another thread may find the entry and
      // return its progress at once.
      job->progress = std::make_shared<ExportProgress>();
      exports().insert(key, job);
    }
    // Needed before any call to fail, because finish looks up the entry by this key.
    job->key = key;
    job->path = path;
    job->overwrite = overwrite;
    job->connection = connection;
    auto manager = connection ? connection->connectionManager() : nullptr;
    // Without a manager or info the caller still gets a progress object, already failed, and the
    // entry is removed again.
    if (!manager || !info)
    {
      job->mainExecutor = nullptr;
      job->fail(QStringLiteral("Disconnected"));
      return job->progress;
    }
    job->storage = manager->assetStorage();
    job->mainExecutor = manager->mainThreadExecutor();
    job->fileExecutor = manager->importExportExecutor();
    connection->requestDocumentAsJSON(info, password, passwordType)
      .via(job->mainExecutor.get())
      .thenTry([job](Async::Try<DocumentJSON>&& json) {
        if (json.hasException())
          job->fail(QString::fromStdString(json.exception().what()));
        else
          job->gotJson(std::move(json.value()));
      });
    return job->progress;
  }

  // An empty probe brings back the QStorageInfo query in freeSpace.
  void ExportDocument::setFreeSpaceProbe(FreeSpaceProbe custom)
  {
    std::lock_guard lock(s_mutex);
    probe() = std::move(custom);
  }

  // Counts registered jobs, including those still waiting for JSON or assets; finish takes a job
  // out before its final status is set.
  int ExportDocument::running()
  {
    std::lock_guard lock(s_mutex);
    return int(exports().size());
  }
} // namespace Tandel
