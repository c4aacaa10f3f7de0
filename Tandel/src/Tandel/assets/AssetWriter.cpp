// Tandel/assets/AssetWriter.cpp - the writers that bring bytes into the store.
#include <Tandel/assets/AssetWriter.hpp>

#include <Tandel/assets/AssetStoragePrivate.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/BGThreadExecutor.hpp>
#include <Torvik/formats/Blake3.hpp>
#include <Torvik/log/Trace.hpp>

#include <Async/SharedPromise.hpp>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Tandel
{
  namespace
  {
    constexpr qint64 Block = 65536;
    std::atomic<double> s_inactivityTimeout{300.0};
    std::atomic<bool> s_renameFails{false};
    std::atomic<bool> s_hashBeside{true};
    /// Seconds a network writer keeps its file open with nothing to write:
    /// an idle transfer holds no descriptor.
    constexpr double IdleCloseSeconds = 1.0;

    /// The content hash of one writer. A network writer hands each chunk
    /// here as it writes it and the chunks are hashed in order on the shared
    /// background pool, so that hashing runs beside the writing of the next
    /// chunk instead of between two writes. The other writers hash on their
    /// own thread (`updateNow`). Shared with the pool's tasks, which may
    /// outlive the writer.
    class HashLane : public std::enable_shared_from_this<HashLane>
    {
    public:
      /// Hashes on the caller's thread; only while nothing is queued.
      void updateNow(const char* data, std::size_t size) { m_hasher.update(data, size); }

      void reset()
      {
        std::lock_guard lock(m_mutex);
        m_hasher.reset();
      }

      /// Queues the bytes for hashing after those queued before.
      void post(QByteArray data)
      {
        {
          std::lock_guard lock(m_mutex);
          m_queue.push_back(std::move(data));
          if (m_running)
            return;
          m_running = true;
        }
        Torvik::BGThreadExecutor::instance()->add([self = shared_from_this()] { self->drain(); });
      }

      /// Runs `done` with the digest of every byte given so far: at once when
      /// nothing waits, else on the pool's thread once the queue is hashed.
      void whenHashed(std::function<void(QByteArray)> done)
      {
        {
          std::lock_guard lock(m_mutex);
          if (m_running)
          {
            m_whenHashed = std::move(done);
            return;
          }
        }
        done(m_hasher.finalize());
      }

    private:
      void drain()
      {
        for (;;)
        {
          QByteArray data;
          bool drained = false;
          std::function<void(QByteArray)> done;
          {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty())
            {
              drained = true;
              m_running = false;
              done = std::move(m_whenHashed);
              m_whenHashed = nullptr;
            }
            else
            {
              data = std::move(m_queue.front());
              m_queue.pop_front();
            }
          }
          if (drained)
          {
            if (done)
              done(m_hasher.finalize());
            return;
          }
          m_hasher.update(data.constData(), static_cast<std::size_t>(data.size()));
        }
      }

      std::mutex m_mutex;
      std::deque<QByteArray> m_queue;
      /// A drain task is queued or running; it alone touches the hasher then.
      bool m_running = false;
      std::function<void(QByteArray)> m_whenHashed;
      Torvik::Blake3 m_hasher;
    };
  } // namespace

  class AssetWriter::D
  {
  public:
    std::weak_ptr<AssetStorage> store;
    AssetStorage::ItemPtr item;
    std::shared_ptr<HashLane> hasher = std::make_shared<HashLane>();
    QFile file;
    Async::SharedPromise<Async::Unit> completion;
    /// Set by the network writer: chunks are hashed on the pool while the
    /// next ones are written, and the completion keeps the writer alive
    /// until the hash is in.
    std::function<std::shared_ptr<void>()> pipelined;
    /// Bytes of the content the hasher has been given (queued or hashed).
    uint64_t hashedSize = 0;
    /// While set, a failure is kept in `heldFailure` instead of completing:
    /// a file writer clears what it left in the store before whoever waits
    /// learns of the failure.
    bool holdFailure = false;
    std::optional<QString> heldFailure;

    void fail(const QString& message)
    {
      if (holdFailure)
      {
        if (!heldFailure)
          heldFailure = message;
        return;
      }
      if (!completion.isFulfilled())
        completion.setException(std::runtime_error(message.toStdString()));
    }

    /// Opens the item's file and hashes the bytes it already has, leaving
    /// the file positioned after them.
    bool openAndHashExisting(QString& error)
    {
      QDir().mkpath(QFileInfo(item->filePath).absolutePath());
      file.setFileName(item->filePath);
      if (!file.open(QIODevice::ReadWrite))
      {
        error = file.errorString();
        return false;
      }
      const uint64_t have = item->receivedSize;
      // Reopened after an idle close: the hasher holds these bytes already.
      if (hashedSize == have && have > 0)
      {
        if (static_cast<uint64_t>(file.size()) < have)
        {
          error = QStringLiteral("Unexpected EOF");
          file.close();
          return false;
        }
        if (static_cast<uint64_t>(file.size()) > have)
          (void)file.resize(static_cast<qint64>(have));
        return file.seek(static_cast<qint64>(have));
      }
      hasher->reset();
      hashedSize = 0;
      QByteArray block(Block, Qt::Uninitialized);
      uint64_t done = 0;
      while (done < have)
      {
        const qint64 want = static_cast<qint64>(std::min<uint64_t>(Block, have - done));
        const qint64 n = file.read(block.data(), want);
        if (n < 0)
        {
          error = file.errorString();
          file.close();
          return false;
        }
        if (n == 0)
        {
          error = QStringLiteral("Unexpected EOF");
          file.close();
          return false;
        }
        hasher->updateNow(block.constData(), static_cast<std::size_t>(n));
        done += static_cast<uint64_t>(n);
      }
      hashedSize = have;
      // Bytes beyond the received size are not the asset's: a restart that
      // could not truncate may have left them.
      if (static_cast<uint64_t>(file.size()) > have)
        (void)file.resize(static_cast<qint64>(have));
      return file.seek(static_cast<qint64>(have));
    }

    /// Makes the complete file durable, then lets the store decide.
    void finish(AssetStorage& owner)
    {
      const bool synced = ::fsync(file.handle()) == 0;
      const QString syncError = synced ? QString() : QString::fromLocal8Bit(strerror(errno));
      file.close();
      if (!synced)
      {
        fail(syncError);
        return;
      }
      AssetStorePrivate::syncFolderOf(item->filePath);
      // The writer stays alive (and the item's writer slot taken) until the
      // store has decided.
      auto keep = pipelined ? pipelined() : nullptr;
      hasher->whenHashed([this, keep = std::move(keep), store = owner.shared_from_this()](QByteArray digest) {
        if (store->setVerifiedPrivateHashBin(item, digest))
          completion.setValue();
        else
          fail(QStringLiteral("File corrupted"));
      });
    }

    /// Gives the written bytes to the hasher.
    void hash(const QByteArray& data)
    {
      if (pipelined)
        hasher->post(data);
      else
        hasher->updateNow(data.constData(), static_cast<std::size_t>(data.size()));
      hashedSize += static_cast<uint64_t>(data.size());
    }

    void hash(const char* data, qint64 size)
    {
      hasher->updateNow(data, static_cast<std::size_t>(size));
      hashedSize += static_cast<uint64_t>(size);
    }
  };

  AssetWriter::AssetWriter(std::weak_ptr<AssetStorage> store, AssetStorage::ItemPtr item) : m_d(std::make_unique<D>())
  {
    m_d->store = std::move(store);
    m_d->item = std::move(item);
  }

  AssetWriter::~AssetWriter()
  {
    // Listeners learn that no writer fills the item any more.
    if (const auto store = m_d->store.lock())
      store->onItemChanged.raise(m_d->item);
    m_d->item->onChanged.raise();
  }

  Async::Future<Async::Unit> AssetWriter::future() { return m_d->completion.getFuture(); }

  const AssetStorage::ItemPtr& AssetWriter::item() const { return m_d->item; }

  uint32_t AssetWriter::connectionId() const { return 0; }

  bool AssetWriter::isCompleted() const { return m_d->completion.isFulfilled(); }

  void AssetWriter::fail(const QString& message) { m_d->fail(message); }

  void AssetWriter::holdFailures(bool hold) { m_d->holdFailure = hold; }

  bool AssetWriter::takeHeldFailure(QString& message)
  {
    if (!m_d->heldFailure)
      return false;
    message = *std::exchange(m_d->heldFailure, std::nullopt);
    return true;
  }

  void AssetWriter::failIfOpen(const char* message) { fail(QString::fromUtf8(message)); }

  void AssetWriter::hashBesideWriting(std::function<std::shared_ptr<void>()> keepAlive)
  {
    m_d->pipelined = std::move(keepAlive);
  }

  std::shared_ptr<AssetStorage> AssetWriter::store() const { return m_d->store.lock(); }

  void AssetWriter::closeIdleFile()
  {
    if (m_d->file.isOpen())
      m_d->file.close();
  }

  bool AssetWriter::write(const QByteArray& data)
  {
    const auto store = m_d->store.lock();
    if (!store)
    {
      fail(QStringLiteral("AssetStorage not found"));
      return false;
    }
    if (isCompleted())
      return false;
    const AssetStorage::ItemPtr& item = m_d->item;
    // No peer fills an asset beyond the size it was announced with.
    const uint64_t have = item->receivedSize;
    if (static_cast<uint64_t>(data.size()) > item->size - std::min(have, item->size))
    {
      fail(QStringLiteral("Data exceeds the asset's size"));
      return false;
    }
    if (!store->hasRoomFor(static_cast<uint64_t>(data.size())))
    {
      fail(QStringLiteral("Not enough free space in the asset store"));
      return false;
    }
    if (!m_d->file.isOpen())
    {
      QString error;
      if (!m_d->openAndHashExisting(error))
      {
        fail(error);
        return false;
      }
    }
    const qint64 written = m_d->file.write(data);
    if (written != data.size())
    {
      fail(m_d->file.errorString());
      if (written > 0)
        store->setReceivedSize(item, have + static_cast<uint64_t>(written));
      m_d->file.close();
      return false;
    }
    m_d->hash(data);
    m_d->file.flush();
    store->setReceivedSize(item, have + static_cast<uint64_t>(written));
    if (item->receivedSize == item->size)
      m_d->finish(*store);
    return true;
  }

  bool AssetWriter::copyFile(const QString& source, bool removeSource)
  {
    const auto store = m_d->store.lock();
    if (!store)
    {
      fail(QStringLiteral("AssetStorage not found"));
      return false;
    }
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
    {
      fail(in.errorString());
      return false;
    }
    return copyOpenFile(in, source, removeSource ? source : QString());
  }

  bool AssetWriter::copyOpenFile(QFile& in, const QString& label, const QString& removeSource)
  {
    const auto store = m_d->store.lock();
    if (!store)
    {
      fail(QStringLiteral("AssetStorage not found"));
      return false;
    }
    const AssetStorage::ItemPtr& item = m_d->item;
    QElapsedTimer sinceFlush;
    sinceFlush.start();
    uint64_t n = item->receivedSize;
    if (!in.seek(static_cast<qint64>(n)))
    {
      fail(in.errorString());
      return false;
    }
    if (!store->hasRoomFor(item->size - std::min(n, item->size)))
    {
      fail(QStringLiteral("Not enough free space in the asset store"));
      return false;
    }
    QString error;
    if (!m_d->openAndHashExisting(error))
    {
      fail(error);
      return false;
    }
    QByteArray block(Block, Qt::Uninitialized);
    bool failed = false;
    while (item->size > n)
    {
      const qint64 want = static_cast<qint64>(std::min<uint64_t>(Block, item->size - n));
      const qint64 got = in.read(block.data(), want);
      if (got <= 0)
      {
        fail(got == 0 ? QStringLiteral("Unexpected EOF in %1").arg(label) : in.errorString());
        failed = true;
        break;
      }
      m_d->hash(block.constData(), got);
      const qint64 written = m_d->file.write(block.constData(), got);
      if (written > 0)
        n += static_cast<uint64_t>(written);
      if (written != got)
      {
        fail(m_d->file.errorString());
        failed = true;
        break;
      }
      if (sinceFlush.elapsed() >= 1000)
      {
        m_d->file.flush();
        store->setReceivedSize(item, n);
        sinceFlush.restart();
      }
    }
    if (failed)
    {
      m_d->file.close();
      store->setReceivedSize(item, n);
      return false;
    }
    m_d->file.flush();
    store->setReceivedSize(item, n);
    in.close();
    if (!removeSource.isEmpty())
      QFile::remove(removeSource);
    m_d->finish(*store);
    return true;
  }

  bool AssetWriter::moveFile(const QString& source)
  {
    const auto store = m_d->store.lock();
    if (!store)
    {
      fail(QStringLiteral("AssetStorage not found"));
      return false;
    }
    const AssetStorage::ItemPtr& item = m_d->item;
    QDir().mkpath(QFileInfo(item->filePath).absolutePath());
    const bool renamed = !s_renameFails.load() && ::rename(QFile::encodeName(source).constData(),
                                                           QFile::encodeName(item->filePath).constData()) == 0;
    if (!renamed)
    {
      // Another file system (EXDEV) or a refused rename: copy instead.
      return copyFile(source, true);
    }
    QString error;
    if (!AssetStorePrivate::syncFile(item->filePath, &error))
    {
      fail(error);
      return false;
    }
    AssetStorePrivate::syncFolderOf(item->filePath);
    uint64_t size = 0;
    const QByteArray hash = AssetStorage::privateHashFile(item->filePath, &size);
    store->setReceivedSize(item, size);
    if (!hash.isEmpty() && store->setVerifiedPrivateHashBin(item, hash))
      m_d->completion.setValue();
    else
      fail(QStringLiteral("File corrupted"));
    return true;
  }

  // AssetWriterAsync

  class AssetWriterAsync::D
  {
  public:
    std::atomic<uint64_t> queuedOffset{0};
    std::mutex queueMutex;
    std::deque<QByteArray> queue;
    std::shared_ptr<Torvik::BGThread> scheduler;
    uint32_t connectionId = 0;
    /// A chunk was written since the last wait began.
    bool chunkSeen = true;
    /// When the queue was last found dry.
    std::chrono::steady_clock::time_point idleSince;
    bool scheduled = false;
    double timeout = 300.0;
  };

  AssetWriterAsync::AssetWriterAsync(std::weak_ptr<AssetStorage> store, AssetStorage::ItemPtr item,
                                     uint32_t connectionId)
    : AssetWriter(std::move(store), std::move(item)), Torvik::Task(500.0f), m_d(std::make_unique<D>())
  {
    m_d->queuedOffset = AssetWriter::item()->receivedSize.load();
    m_d->scheduler = Torvik::BGThread::instance();
    m_d->connectionId = connectionId;
    m_d->timeout = s_inactivityTimeout.load();
    if (s_hashBeside)
      hashBesideWriting([this] { return shared_from_this(); });
  }

  std::shared_ptr<AssetWriterAsync> AssetWriterAsync::create(std::weak_ptr<AssetStorage> store,
                                                             AssetStorage::ItemPtr item, uint32_t connectionId)
  {
    return std::shared_ptr<AssetWriterAsync>(new AssetWriterAsync(std::move(store), std::move(item), connectionId));
  }

  AssetWriterAsync::~AssetWriterAsync()
  {
    failIfOpen("Canceled");
    // An upload its connection left unfinished is collected after the
    // time-out unless a new writer takes it up.
    if (m_d->connectionId != 0)
    {
      if (const auto owner = store())
        owner->noteWriterEnded(item());
    }
  }

  void AssetWriterAsync::addChunk(const QByteArray& data)
  {
    m_d->queuedOffset += static_cast<uint64_t>(data.size());
    {
      std::lock_guard lock(m_d->queueMutex);
      if (isCompleted())
        return;
      m_d->queue.push_back(data);
    }
    const auto self = shared_from_this();
    if (!m_d->scheduled)
    {
      m_d->scheduled = true;
      m_d->scheduler->addTask(self);
      return;
    }
    scheduleFromNowSecs(0);
    m_d->scheduler->reschedule(self);
  }

  uint64_t AssetWriterAsync::queuedOffset() const { return m_d->queuedOffset; }

  void AssetWriterAsync::cancel()
  {
    setFinished();
    m_d->scheduler->removeTask(shared_from_this(), true, false);
  }

  uint32_t AssetWriterAsync::connectionId() const { return m_d->connectionId; }

  void AssetWriterAsync::setInactivityTimeout(double seconds) { s_inactivityTimeout = seconds; }

  double AssetWriterAsync::inactivityTimeout() { return s_inactivityTimeout; }

  void AssetWriterAsync::setHashBesideWriting(bool beside) { s_hashBeside = beside; }

  void AssetWriterAsync::doTask()
  {
    QByteArray chunk;
    bool dry = false;
    {
      std::lock_guard lock(m_d->queueMutex);
      if (m_d->queue.empty())
        dry = true;
      else
      {
        chunk = std::move(m_d->queue.front());
        m_d->queue.pop_front();
      }
    }
    if (dry)
    {
      // The time-out counts from the moment the queue was found dry; after a
      // short wait without chunks the file is closed, so that a stalled
      // transfer holds no descriptor for the rest of it.
      const auto now = std::chrono::steady_clock::now();
      if (m_d->chunkSeen)
      {
        m_d->chunkSeen = false;
        m_d->idleSince = now;
        scheduleFromNowSecs(std::min(IdleCloseSeconds, m_d->timeout));
        return;
      }
      closeIdleFile();
      const double idle = std::chrono::duration<double>(now - m_d->idleSince).count();
      if (idle >= m_d->timeout)
      {
        fail(QStringLiteral("Operation timed out"));
        setFinished();
        return;
      }
      scheduleFromNowSecs(m_d->timeout - idle);
      return;
    }
    m_d->chunkSeen = true;
    // A refused file has its received size set back to 0: the completion
    // having a result ends the task as well, so that the item's writer slot
    // is free for the next transfer at once.
    if (!write(chunk) || item()->receivedSize >= item()->size || isCompleted())
      setFinished();
  }

  // AssetWriterFile

  class AssetWriterFile::D
  {
  public:
    QString source;
    std::shared_ptr<QFile> opened;
    bool move = false;
  };

  AssetWriterFile::AssetWriterFile(std::weak_ptr<AssetStorage> store, AssetStorage::ItemPtr item)
    : AssetWriter(std::move(store), std::move(item)), Torvik::Task(500.0f), m_d(std::make_unique<D>())
  {
  }

  std::shared_ptr<AssetWriterFile> AssetWriterFile::create(std::weak_ptr<AssetStorage> store,
                                                           AssetStorage::ItemPtr item)
  {
    return std::shared_ptr<AssetWriterFile>(new AssetWriterFile(std::move(store), std::move(item)));
  }

  AssetWriterFile::~AssetWriterFile() { failIfOpen("Canceled"); }

  void AssetWriterFile::copyFrom(const QString& source)
  {
    m_d->source = source;
    m_d->move = false;
    Torvik::BGThread::instance()->addTask(shared_from_this());
  }

  void AssetWriterFile::moveFrom(const QString& source)
  {
    m_d->source = source;
    m_d->move = true;
    Torvik::BGThread::instance()->addTask(shared_from_this());
  }

  void AssetWriterFile::copyFromOpen(std::shared_ptr<QFile> source)
  {
    m_d->opened = std::move(source);
    m_d->move = false;
    Torvik::BGThread::instance()->addTask(shared_from_this());
  }

  void AssetWriterFile::doTask()
  {
    // A file that did not come in whole (no space left, a read error, a
    // content that does not match) leaves no bytes in the store: the item's
    // file goes, and the item with its row when nothing else holds it,
    // before the failure is reported.
    holdFailures(true);
    if (m_d->opened)
    {
      (void)copyOpenFile(*m_d->opened, m_d->opened->fileName());
      m_d->opened.reset();
    }
    else if (m_d->move)
      (void)moveFile(m_d->source);
    else
      (void)copyFile(m_d->source);
    holdFailures(false);
    QString failure;
    if (takeHeldFailure(failure))
    {
      if (const auto owner = store())
        owner->discardFailedFile(item());
      fail(failure);
    }
    setFinished();
  }

  void AssetWriterFile::setRenameFailsForTesting(bool fails) { s_renameFails = fails; }

  // AssetWriterSync

  AssetWriterSync::AssetWriterSync(std::weak_ptr<AssetStorage> store, AssetStorage::ItemPtr item)
    : AssetWriter(std::move(store), std::move(item))
  {
  }

  std::shared_ptr<AssetWriterSync> AssetWriterSync::create(std::weak_ptr<AssetStorage> store,
                                                           AssetStorage::ItemPtr item)
  {
    return std::shared_ptr<AssetWriterSync>(new AssetWriterSync(std::move(store), std::move(item)));
  }

  AssetWriterSync::~AssetWriterSync() { failIfOpen("Canceled"); }

  void assetCacheDebug(const char* signature, const char* format, ...)
  {
    va_list args;
    va_start(args, format);
    char buffer[2048];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);

    QByteArray text(signature);
    text.replace("__cdecl ", "");
    const qsizetype paren = text.indexOf('(');
    const qsizetype space = text.indexOf(' ');
    QByteArray name;
    if (space < 0 || (paren >= 0 && paren < space))
      name = paren >= 0 ? text.left(paren) : text;
    else
      name = paren > space ? text.mid(space + 1, paren - space - 1) : text.mid(space + 1);
    Torvik::Trace::traceMsg(QByteArrayLiteral("AssetCache"), Torvik::Trace::DEBUG,
                            QStringLiteral("%1 # %2").arg(QString::fromUtf8(name), QString::fromUtf8(buffer)));
  }
} // namespace Tandel
