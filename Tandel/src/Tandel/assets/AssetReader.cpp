#include <Tandel/assets/AssetReader.hpp>

#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>

#include <Torvik/executors/BGThread.hpp>

#include <Async/SharedPromise.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QFile>
#include <QtCore/QHash>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Tandel
{
  namespace
  {
    constexpr int AssetStream = 9;
    /// How long the task sleeps when nothing wakes it earlier (365 days).
    constexpr double SleepSeconds = 31536000.0;
    /// An in-process pair, which has no socket to report write space on, is
    /// paced by the room it reports in the stream instead: at most this much
    /// per round, ...
    constexpr int64_t UnpacedRoundBytes = 1024 * 1024;
    /// ... a next round at once while there is room, and a look again after
    /// this long while there is none.
    constexpr double UnpacedPollSeconds = 0.002;
    /// A transport without a peer (closed, or not linked yet) is looked at
    /// again after this long.
    constexpr double NoPeerPollSeconds = 0.05;

    struct Request
    {
      AssetStorage::ItemPtr item;
      /// Advanced by the task while it reads (without the reader's lock),
      /// read by `collectStats` on any thread.
      std::atomic<uint64_t> offset{0};
      std::shared_ptr<Async::SharedPromise<Async::Unit>> promise =
        std::make_shared<Async::SharedPromise<Async::Unit>>();
      QFile file;
      std::mutex mutex;
      bool reading = false;
      bool canceled = false;
      QString cancelMessage;

      ~Request()
      {
        if (!promise->isFulfilled())
          fail(QStringLiteral("Operation interrupted"));
      }

      void fail(const QString& text)
      {
        if (!promise->isFulfilled())
          promise->setTry(Async::Try<Async::Unit>(
            Async::ExceptionWrapper(std::make_exception_ptr(std::runtime_error(text.toStdString())))));
      }

      void succeed()
      {
        if (!promise->isFulfilled())
          promise->setTry(Async::Try<Async::Unit>(Async::unit));
      }
    };

    using RequestPtr = std::shared_ptr<Request>;

    void sendChunkError(Brisko::TransportManager& transport, const QByteArray& publicHash, const QString& text)
    {
      MessageAssetDataChunkError message;
      message.publicHash = publicHash;
      message.code = 0;
      message.text = text;
      Wendrel::BundleCore bundle;
      MessageWriter writer(bundle, nullptr, 0);
      message.write(writer);
      transport.addDataToWriteStream(AssetStream, bundle.packet());
    }
  } // namespace

  class AssetReader::D
  {
  public:
    mutable std::mutex mutex;
    /// Largest priority first; equal priorities in the order they came.
    std::multimap<float, RequestPtr, std::greater<float>> queue;
    QHash<QByteArray, RequestPtr> table;
    /// The transport's last write space. Atomic, with the two flags below,
    /// because the transport reports it on its own thread.
    std::atomic<int32_t> limit{16384};
    std::weak_ptr<Brisko::TransportManager> transport;
    /// The reader itself, for the write-space listener it adds.
    AssetReader* owner = nullptr;
    std::weak_ptr<void> self;
    /// The write-space listener's id while one is added; under the mutex.
    /// The transport raises the event after every write round, and most
    /// connections send no asset for most of their life: the reader listens
    /// only while it has requests queued, so that their rounds do not call
    /// it (the call reads several cache lines of the reader's each round).
    std::optional<uint32_t> writeSpaceListener;
    std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
    bool handedToScheduler = false;
    /// The transport has raised its write-space event at least once: it
    /// reports when the stream drained, and the task waits for that.
    std::atomic<bool> writeSpaceReported{false};
    /// Follows !queue.empty(); changed under the mutex.
    std::atomic<bool> queued{false};

    void removeFromQueue(const RequestPtr& request)
    {
      for (auto it = queue.begin(); it != queue.end(); ++it)
      {
        if (it->second == request)
        {
          queue.erase(it);
          queueChanged();
          return;
        }
      }
    }

    /// Under the mutex, after the queue changed: sets `queued` and listens to
    /// the write-space event exactly while requests are queued.
    void queueChanged()
    {
      queued.store(!queue.empty());
      const auto target = transport.lock();
      if (!target)
        return;
      if (!queue.empty() && !writeSpaceListener)
      {
        // The room the stream had when the reader last looked may be long
        // gone; the transport's latest figure is where the rounds start.
        if (const int latest = target->lastWriteSpace(); latest > 0)
        {
          limit.store(latest);
          writeSpaceReported.store(true);
        }
        AssetReader* const raw = owner;
        // The event holds the reader alive while it calls, as its owner.
        writeSpaceListener =
          target->onWriteSpace.addListener(self, [raw](int count) { raw->writeSpaceChanged(count); });
      }
      else if (queue.empty() && writeSpaceListener)
      {
        target->onWriteSpace.removeListener(*writeSpaceListener);
        writeSpaceListener.reset();
      }
    }

    /// Reads and sends the next chunk of a request; true when the request
    /// is finished (its promise has a result).
    static bool sendChunk(Brisko::TransportManager& transport, Request& request, int64_t& budget)
    {
      if (!request.file.isOpen())
      {
        request.file.setFileName(request.item->filePath);
        if (!request.file.open(QIODevice::ReadOnly))
        {
          request.fail(
            QStringLiteral("Failed to open %1: %2").arg(request.file.fileName(), request.file.errorString()));
          return true;
        }
        if (request.offset.load() != 0 && !request.file.seek(qint64(request.offset.load())))
        {
          request.fail(
            QStringLiteral("Failed to seek %1: %2").arg(request.file.fileName(), request.file.errorString()));
          return true;
        }
      }
      const uint64_t at = request.offset.load();
      const QByteArray data = request.file.read(std::min<int64_t>(budget, assetChunkDataMax));
      if (data.isEmpty())
      {
        request.fail(
          QStringLiteral("Failed to read from %1: %2").arg(request.file.fileName(), request.file.errorString()));
        return true;
      }
      request.offset.fetch_add(uint64_t(data.size()));
      MessageAssetDataChunk chunk;
      chunk.publicHash = request.item->publicHash;
      chunk.offset = at;
      chunk.data = data;
      Wendrel::BundleCore bundle;
      MessageWriter writer(bundle, nullptr, 0);
      chunk.write(writer);
      transport.addDataToWriteStream(AssetStream, bundle.packet());
      budget -= int64_t(chunk.publicHash.size()) + int64_t(data.size());
      if (request.offset.load() >= request.item->size)
      {
        request.succeed();
        return true;
      }
      return false;
    }
  };

  AssetReader::AssetReader() : m_d(std::make_unique<D>()) {}

  AssetReader::~AssetReader() = default;

  std::shared_ptr<AssetReader> AssetReader::create(const std::shared_ptr<Brisko::TransportManager>& transport)
  {
    std::shared_ptr<AssetReader> reader(new AssetReader());
    reader->m_d->transport = transport;
    reader->m_d->owner = reader.get();
    reader->m_d->self = reader;
    return reader;
  }

  void AssetReader::writeSpaceChanged(int count)
  {
    if (m_d->limit.load(std::memory_order_relaxed) != count)
      m_d->limit.store(count);
    if (!m_d->writeSpaceReported.load(std::memory_order_relaxed))
      m_d->writeSpaceReported.store(true);
    // Nothing waits to be sent: nothing to wake.
    if (!m_d->queued.load())
      return;
    const auto transport = m_d->transport.lock();
    if (!transport)
    {
      setFinished();
      return;
    }
    const int waiting = transport->bytesInWriteStream(AssetStream);
    bool wake = false;
    {
      std::lock_guard lock(m_d->mutex);
      wake = !m_d->queue.empty() && waiting < count && m_d->handedToScheduler;
    }
    if (wake)
    {
      scheduleFromNowSecs(0);
      m_d->scheduler->reschedule(shared_from_this());
    }
  }

  Async::Future<Async::Unit> AssetReader::addRequest(const AssetStorage::ItemPtr& item, uint64_t offset, float priority)
  {
    if (!item)
      return Async::makeFuture<Async::Unit>(std::runtime_error("Item not found"));
    bool addTask = false;
    RequestPtr request;
    {
      std::lock_guard lock(m_d->mutex);
      if (const auto existing = m_d->table.value(item->publicHash))
        return existing->promise->getFuture();
      request = std::make_shared<Request>();
      request->item = item;
      request->offset = offset;
      const QByteArray hash = item->publicHash;
      onSend.raise(hash, true);
      const std::weak_ptr<AssetReader> weak = std::static_pointer_cast<AssetReader>(shared_from_this());
      request->promise->getFuture().thenTry([weak, hash](Async::Try<Async::Unit>&& outcome) {
        const auto self = weak.lock();
        if (!self)
          return;
        self->onSend.raise(hash, false);
        if (!outcome.hasException())
          return;
        if (const auto transport = self->m_d->transport.lock())
          sendChunkError(*transport, hash, QString::fromStdString(outcome.exception().what()));
      });
      m_d->table.insert(hash, request);
      m_d->queue.emplace(priority, request);
      m_d->queueChanged();
      if (m_d->queue.size() == 1 && !m_d->handedToScheduler)
      {
        m_d->handedToScheduler = true;
        addTask = true;
      }
    }
    auto future = request->promise->getFuture();
    if (addTask)
    {
      setState(STATE_RUNNING);
      m_d->scheduler->addTask(shared_from_this());
    }
    else
    {
      scheduleFromNowSecs(0);
      m_d->scheduler->reschedule(shared_from_this());
    }
    return future;
  }

  void AssetReader::cancelRequest(const QByteArray& publicHash, const QString& text)
  {
    RequestPtr request;
    {
      std::lock_guard lock(m_d->mutex);
      request = m_d->table.take(publicHash);
      if (!request)
        return;
      std::lock_guard requestLock(request->mutex);
      if (request->reading)
      {
        // `doTask` finishes the chunk in flight, then fails the request.
        request->canceled = true;
        request->cancelMessage = text;
        return;
      }
      m_d->removeFromQueue(request);
    }
    request->fail(text);
  }

  AssetReader::Stats AssetReader::collectStats() const
  {
    Stats stats;
    std::lock_guard lock(m_d->mutex);
    for (const auto& [priority, request] : m_d->queue)
    {
      (void)priority;
      if (stats.requests == 0)
        stats.name = request->item->originalFilename.isEmpty()
                       ? QString::fromLatin1(shortHexHash(request->item->publicHash))
                       : request->item->originalFilename;
      ++stats.requests;
      const uint64_t offset = request->offset.load();
      stats.bytesLeft += request->item->size > offset ? request->item->size - offset : 0;
    }
    return stats;
  }

  void AssetReader::doTask()
  {
    const auto transport = m_d->transport.lock();
    if (!transport)
    {
      setFinished();
      return;
    }
    const int waiting = transport->bytesInWriteStream(AssetStream);
    std::unique_lock lock(m_d->mutex);
    // An in-process pair has no socket and raises no write-space event; every
    // other transport does, and the task waits for it.
    const bool reported =
      m_d->writeSpaceReported || !dynamic_cast<Brisko::TransportManagerThreadToThread*>(transport.get());
    int64_t budget = 0;
    if (reported)
    {
      if (waiting >= m_d->limit)
      {
        // The write-space event wakes the reader once the stream drained.
        scheduleFromNowSecs(SleepSeconds);
        return;
      }
      budget = int64_t(double(m_d->limit) * 1.5 - double(waiting));
    }
    else
    {
      // No event will come to wake the task (an in-process pair raises
      // none): the room the stream reports paces it, so that a file larger
      // than one round still goes out whole.
      const int space = transport->spaceInWriteStream(AssetStream);
      const auto state = transport->state();
      if (space < 0 &&
          (state == Brisko::TransportManager::STATE_CLOSED || state == Brisko::TransportManager::STATE_FAILED))
      {
        // Closed for good: nothing queued can go out any more.
        std::vector<RequestPtr> ended;
        for (const auto& [priority, request] : m_d->queue)
        {
          (void)priority;
          ended.push_back(request);
        }
        m_d->queue.clear();
        m_d->queueChanged();
        m_d->table.clear();
        scheduleFromNowSecs(SleepSeconds);
        lock.unlock();
        for (const auto& request : ended)
          request->fail(QStringLiteral("Disconnected"));
        return;
      }
      if (space <= 0)
      {
        if (!m_d->queue.empty())
          scheduleFromNowSecs(space < 0 ? NoPeerPollSeconds : UnpacedPollSeconds);
        else
          scheduleFromNowSecs(SleepSeconds);
        return;
      }
      budget = std::min<int64_t>(space, UnpacedRoundBytes);
    }
    while (budget > 0 && !m_d->queue.empty())
    {
      const RequestPtr request = m_d->queue.begin()->second;
      {
        std::lock_guard requestLock(request->mutex);
        request->reading = true;
      }
      lock.unlock();
      const bool finished = D::sendChunk(*transport, *request, budget);
      lock.lock();
      std::unique_lock requestLock(request->mutex);
      request->reading = false;
      if (finished)
      {
        m_d->removeFromQueue(request);
        if (m_d->table.value(request->item->publicHash) == request)
          m_d->table.remove(request->item->publicHash);
      }
      else if (request->canceled)
      {
        m_d->removeFromQueue(request);
        const QString message = request->cancelMessage;
        requestLock.unlock();
        lock.unlock();
        request->fail(message);
        lock.lock();
      }
      if (budget < 1)
        break;
    }
    if (!reported && !m_d->queue.empty())
    {
      // The next round looks at the room again.
      scheduleFromNowSecs(0);
      return;
    }
    scheduleFromNowSecs(SleepSeconds);
  }
} // namespace Tandel
