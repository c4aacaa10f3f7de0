// Tandel/assets/ServerMipmapHandler.cpp - requests, per-key states, shared
// promises and tasks of the mipmap service.
//
// Every state change happens under `mutex`; promises are fulfilled after it
// is released, since their continuations (run on the fulfilling thread) lock
// it again. A task or continuation that finds the state gone (the handler was
// destroyed) does nothing, and the requests still waiting fail as broken
// promises.
#include <Tandel/assets/ServerMipmapHandlerPrivate.hpp>

#include <Async/FutureException.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>

#include <QtCore/QFileInfo>

#include <malloc.h>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    /// Each table entry costs 40 of 1,048,576: at most 26,214 entries.
    constexpr int s_entryCost = 40;
    constexpr int s_tableCost = 1048576;

    const char* const s_invalidLevel = "Invalid mipmap level";

    /// How soon a task that waits for a free reader tries again.
    constexpr double s_readerRetrySecs = 0.02;

    /// A level job admitted for at least this much gives the heap's free
    /// memory back when it ends (see `endJob`).
    constexpr uint64_t s_trimAfterBytes = uint64_t(64) << 20;

    /// Ends a level job's hold on the budget. The coder's many smaller
    /// blocks (tokens, backward references) stay in the C library's heap of
    /// the worker thread that freed them, where the next job (on another
    /// worker, another heap) does not find them: before the budget admits
    /// it, they go back to the system.
    void endJob(std::shared_ptr<MipmapMemoryBudget::Ticket>& ticket)
    {
      if (ticket && ticket->cost() >= s_trimAfterBytes)
        ::malloc_trim(0);
      ticket.reset();
    }

    /// How long a request that met busy readers is asked to wait before it
    /// asks again (the answer's Retry-After).
    constexpr int s_busyRetryAfterSeconds = 5;

    template <typename Map>
    auto takePromise(Map& map, const MipmapKey& key)
    {
      using Promise = typename Map::mapped_type;
      std::optional<Promise> taken;
      if (auto found = map.find(key); found != map.end())
      {
        taken.emplace(std::move(found->second));
        map.erase(found);
      }
      return taken;
    }
  } // namespace

  ServerMipmapHandler::D::D(const QString& cacheDir, uint64_t cacheBytes, int pdfResolution,
                            const QSet<QByteArray>& knownHashes)
    : cache(cacheDir, std::max<uint64_t>(cacheBytes, 1), knownHashes),
      assetData(s_tableCost),
      pdfResolution(pdfResolution),
      readers(std::make_unique<Pdf::UploadReaderPool>(readerLimits(Limits())))
  {
  }

  ServerMipmapHandler::D::~D() = default;

  ServerMipmapHandler::D::AssetData* ServerMipmapHandler::D::findOrCreate(const Key& key)
  {
    AssetData* entry = assetData.object(key);
    if (entry && entry->infoState == State::Failed && limits.failureMemory.count() >= 0 &&
        Clock::now() - entry->failedAt >= limits.failureMemory)
    {
      // A remembered failure has expired: the key starts again.
      *entry = AssetData();
    }
    if (!entry)
    {
      entry = new AssetData();
      assetData.insert(key, entry, s_entryCost);
    }
    return entry;
  }

  Async::Future<ServerMipmapHandler::MipmapInfo>
  ServerMipmapHandler::D::mipmapInfoImpl(const QString& source, const Key& key, AssetData& entry, User user)
  {
    switch (entry.infoState)
    {
    case State::None:
    {
      entry.infoState = State::Pending;
      auto future = infoPromises[key].getFuture();
      scanAsync(source, key, user);
      return future;
    }
    case State::Pending:
      return infoPromises[key].getFuture();
    case State::Ready:
      return Async::makeFuture(entry.info);
    case State::Failed:
      break;
    }
    return Async::makeFuture<MipmapInfo>(std::runtime_error(entry.error.toStdString()));
  }

  void ServerMipmapHandler::D::scanAsync(const QString& source, const Key& key, User user)
  {
    std::weak_ptr<D> weak = weak_from_this();
    addTask([weak, source, key, user, queuedAt = Clock::now()] {
      const std::shared_ptr<D> d = weak.lock();
      if (!d)
        return true;
      auto result = d->scanAssetSync(source, key.page, user);
      if (!result && (result.error() == readerTurnPending() || result.error() == readersUnavailable()))
        return !d->retryOrBusy(key, result.error(), queuedAt);
      ++d->scans;
      if (result)
        d->setSize(key, result->first, result->second);
      else
        d->setError(key, result.error());
      return true;
    });
  }

  void ServerMipmapHandler::D::setSize(const Key& key, const QSize& size, uint32_t pages)
  {
    MipmapInfo info;
    info.resolution = size;
    info.maxLevel = maxLevelForSize(size);
    info.pages = pages;
    std::optional<Async::SharedPromise<MipmapInfo>> promise;
    {
      std::lock_guard lock(mutex);
      promise = takePromise(infoPromises, key);
      AssetData* entry = findOrCreate(key);
      entry->info = info;
      entry->error.clear();
      entry->infoState = State::Ready;
      if (entry->levelState == State::Failed)
        entry->levelState = State::None;
    }
    if (promise)
      promise->setValue(info);
  }

  void ServerMipmapHandler::D::setError(const Key& key, const QString& message)
  {
    const QByteArray text = message.toUtf8();
    std::optional<Async::SharedPromise<uint32_t>> levelPromise;
    std::optional<Async::SharedPromise<MipmapInfo>> infoPromise;
    {
      std::lock_guard lock(mutex);
      levelPromise = takePromise(levelPromises, key);
      infoPromise = takePromise(infoPromises, key);
      AssetData* entry = findOrCreate(key);
      entry->error = text;
      entry->infoState = State::Failed;
      entry->levelState = State::Failed;
      entry->failedAt = Clock::now();
    }
    if (levelPromise)
      levelPromise->setException(std::runtime_error(text.toStdString()));
    if (infoPromise)
      infoPromise->setException(std::runtime_error(text.toStdString()));
  }

  void ServerMipmapHandler::D::setBusy(const Key& key, const QString& message)
  {
    const std::string text = message.toStdString();
    std::optional<Async::SharedPromise<uint32_t>> levelPromise;
    std::optional<Async::SharedPromise<MipmapInfo>> infoPromise;
    {
      std::lock_guard lock(mutex);
      levelPromise = takePromise(levelPromises, key);
      infoPromise = takePromise(infoPromises, key);
      if (AssetData* entry = assetData.object(key))
      {
        if (entry->infoState == State::Pending)
          entry->infoState = State::None;
        entry->levelState = State::None;
      }
    }
    if (levelPromise)
      levelPromise->setException(BusyError(text, s_busyRetryAfterSeconds));
    if (infoPromise)
      infoPromise->setException(BusyError(text, s_busyRetryAfterSeconds));
  }

  bool ServerMipmapHandler::D::retryOrBusy(const Key& key, const QString& error, Clock::time_point queuedAt)
  {
    std::chrono::milliseconds wait{};
    {
      std::lock_guard lock(mutex);
      wait = limits.queueWait;
    }
    if (error.endsWith(readerTurnPending()) && Clock::now() - queuedAt < wait)
      return true;
    setBusy(key, error.endsWith(readerTurnPending())
                   ? QStringLiteral("The server is busy reading other files; try again shortly.")
                   : readersUnavailable());
    return false;
  }

  Async::Future<QString> ServerMipmapHandler::D::mipmapLevel(const QString& source, const Key& key, uint32_t level,
                                                             User user)
  {
    std::unique_lock lock(mutex);
    AssetData* entry = findOrCreate(key);
    std::weak_ptr<D> weak = weak_from_this();
    switch (entry->levelState)
    {
    case State::None:
    {
      auto info = mipmapInfoImpl(source, key, *entry, user);
      entry->levelState = State::Pending;
      lock.unlock();
      return std::move(info).thenValue([weak, source, key, level, user](MipmapInfo&& info) -> Async::Future<QString> {
        const std::shared_ptr<D> d = weak.lock();
        if (!d)
          throw Async::BrokenPromise();
        return d->levelStart(source, key, level, info, user);
      });
    }
    case State::Pending:
    {
      auto future = levelPromises[key].getFuture();
      lock.unlock();
      return std::move(future).thenValue([weak, key, level](uint32_t maxLevel) -> Async::Future<QString> {
        if (level > maxLevel)
          throw std::invalid_argument(s_invalidLevel);
        const std::shared_ptr<D> d = weak.lock();
        if (!d)
          throw Async::BrokenPromise();
        return d->levelLookup(key, level);
      });
    }
    case State::Ready:
    {
      if (level > entry->info.maxLevel)
        return Async::makeFuture<QString>(std::invalid_argument(s_invalidLevel));
      const QString path = cache.get(key.hash, key.page, level);
      // The file may also have gone from the disk behind the cache's back
      // (deleted by hand or by a cleaner of old files): the cache's index
      // alone would name a file that is not there.
      if (path.isNull() || !QFileInfo::exists(path))
      {
        // The cache evicted the file, or it is gone: make the levels again.
        entry->levelState = State::None;
        lock.unlock();
        return mipmapLevel(source, key, level, user);
      }
      return Async::makeFuture(path);
    }
    case State::Failed:
      break;
    }
    return Async::makeFuture<QString>(std::runtime_error(entry->error.toStdString()));
  }

  Async::Future<QString> ServerMipmapHandler::D::levelStart(const QString& source, const Key& key, uint32_t level,
                                                            const MipmapInfo& info, User user)
  {
    std::unique_lock lock(mutex);
    if (level > info.maxLevel)
    {
      if (levelPromises.count(key))
      {
        // Other requests wait for the levels: make them all the same.
        generateAsync(source, key, info, user);
      }
      else if (AssetData* entry = assetData.object(key))
      {
        entry->levelState = State::None;
      }
      lock.unlock();
      throw std::invalid_argument(s_invalidLevel);
    }
    auto future = levelPromises[key].getFuture();
    generateAsync(source, key, info, user);
    lock.unlock();
    std::weak_ptr<D> weak = weak_from_this();
    return std::move(future).thenValue([weak, key, level](uint32_t) -> Async::Future<QString> {
      const std::shared_ptr<D> d = weak.lock();
      if (!d)
        throw Async::BrokenPromise();
      return d->levelLookup(key, level);
    });
  }

  Async::Future<QString> ServerMipmapHandler::D::levelLookup(const Key& key, uint32_t level)
  {
    const QString path = cache.get(key.hash, key.page, level);
    if (path.isNull())
      return Async::makeFuture<QString>(std::runtime_error("Mipmap not found"));
    return Async::makeFuture(path);
  }

  void ServerMipmapHandler::D::generateAsync(const QString& source, const Key& key, const MipmapInfo& info, User user)
  {
    std::weak_ptr<D> weak = weak_from_this();
    // The job's place in the memory budget is taken now, in the order the
    // levels were asked for. The coder keeps its tokens unless they alone
    // would not fit in the budget; the choice depends on the size and the
    // setting only, so the same image always gives the same files.
    Job job;
    job.user = user;
    job.budget = budget.bytes();
    std::shared_ptr<MipmapMemoryBudget::Ticket> ticket = budget.ticket(levelMemoryCost(info.resolution));
    addTask([weak, source, key, info, job, ticket, queuedAt = Clock::now()]() mutable {
      const std::shared_ptr<D> d = weak.lock();
      if (!d)
        return true;
      // Waiting for the budget is not waiting for a reader: the reader's
      // wait counts from the admission.
      if (!ticket->tryAdmit())
      {
        queuedAt = Clock::now();
        return false;
      }
      auto result = d->generateLevels(source, key, info.maxLevel, job);
      if (!result && (result.error().endsWith(readerTurnPending()) || result.error().endsWith(readersUnavailable())))
      {
        // The memory goes to others while this job waits for a reader.
        ticket->suspend();
        if (d->retryOrBusy(key, result.error(), queuedAt))
          return false;
        ticket.reset();
        return true;
      }
      endJob(ticket);
      ++d->generations;
      if (!result)
      {
        d->setError(key, result.error());
        return true;
      }
      std::optional<Async::SharedPromise<uint32_t>> promise;
      {
        std::lock_guard lock(d->mutex);
        promise = takePromise(d->levelPromises, key);
        AssetData* entry = d->findOrCreate(key);
        if (entry->infoState == State::Failed)
          return true; // the promise goes unfulfilled: its requests fail as broken
        if (entry->infoState != State::Ready)
        {
          // The entry was evicted while the task ran: it is whole again.
          entry->info = info;
          entry->infoState = State::Ready;
        }
        entry->error.clear();
        entry->levelState = State::Ready;
      }
      if (promise)
        promise->setValue(info.maxLevel);
      return true;
    });
  }

  void ServerMipmapHandler::D::addTask(std::function<bool()> function)
  {
    if (stopping.load())
      return; // the handler is going away; the waiting requests break
    while (!tasks.empty() && tasks.front().expired())
      tasks.pop_front();
    auto task = std::make_shared<Torvik::FunctionTask>([function = std::move(function)](Torvik::Task& self) {
      if (function())
        self.setFinished();
      else
        self.scheduleFromNowSecs(s_readerRetrySecs);
    });
    tasks.push_back(task);
    Torvik::BGThread::instance()->addTask(task);
  }

  void ServerMipmapHandler::D::deleteAssets(const QSet<QByteArray>& hashes)
  {
    std::vector<Async::SharedPromise<MipmapInfo>> infos;
    std::vector<Async::SharedPromise<uint32_t>> levels;
    {
      std::lock_guard lock(mutex);
      for (const QByteArray& hash : hashes)
      {
        AssetData* first = assetData.take(Key{hash, 0});
        const uint32_t pages = first ? std::max<uint32_t>(first->info.pages, 1) : 1;
        for (uint32_t page = 0; page < pages; ++page)
        {
          const Key key{hash, page};
          if (auto p = takePromise(infoPromises, key))
            infos.push_back(std::move(*p));
          if (auto p = takePromise(levelPromises, key))
            levels.push_back(std::move(*p));
          if (page > 0)
            assetData.remove(key);
        }
        delete first;
      }
    }
    for (auto& promise : infos)
      promise.setException(std::runtime_error("Asset deleted"));
    for (auto& promise : levels)
      promise.setException(std::runtime_error("Asset deleted"));
    cache.deleteAssets(hashes);
  }

  void ServerMipmapHandler::D::stopTasks()
  {
    stopping.store(true);
    const std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::weakInstance().lock();
    if (!scheduler)
      return;
    // A running scan may still start its generation through a continuation;
    // `stopping` refuses that, and the loop ends once no task is alive.
    while (true)
    {
      std::vector<std::shared_ptr<Torvik::Task>> alive;
      {
        std::lock_guard lock(mutex);
        for (const auto& weak : tasks)
        {
          if (auto task = weak.lock())
            alive.push_back(std::move(task));
        }
        tasks.clear();
      }
      if (alive.empty())
        return;
      for (const auto& task : alive)
        scheduler->removeTask(task, true, true);
    }
  }

  ServerMipmapHandler::ServerMipmapHandler(const QString& cacheDir, uint64_t cacheBytes, int pdfResolution,
                                           const QSet<QByteArray>& knownHashes)
    : m_d(std::make_shared<D>(cacheDir, cacheBytes, pdfResolution, knownHashes))
  {
  }

  ServerMipmapHandler::~ServerMipmapHandler() { m_d->stopTasks(); }

  ServerMipmapHandler::BusyError::~BusyError() = default;

  void ServerMipmapHandler::setLimits(const Limits& limits)
  {
    {
      std::lock_guard lock(m_d->mutex);
      m_d->limits = limits;
    }
    m_d->readers->setLimits(D::readerLimits(limits));
    m_d->budget.setBytes(limits.levelMemoryBytes);
  }

  ServerMipmapHandler::Limits ServerMipmapHandler::limits() const
  {
    std::lock_guard lock(m_d->mutex);
    return m_d->limits;
  }

  Async::Future<ServerMipmapHandler::MipmapInfo>
  ServerMipmapHandler::mipmapInfo(const QString& source, const QByteArray& hash, uint32_t page, User user)
  {
    const D::Key key{hash, page};
    std::lock_guard lock(m_d->mutex);
    return m_d->mipmapInfoImpl(source, key, *m_d->findOrCreate(key), user);
  }

  Async::Future<QString> ServerMipmapHandler::mipmapLevel(const QString& source, const QByteArray& hash, uint32_t page,
                                                          uint32_t level, User user)
  {
    return m_d->mipmapLevel(source, D::Key{hash, page}, level, user);
  }

  void ServerMipmapHandler::deleteAssets(const QSet<QByteArray>& hashes) { m_d->deleteAssets(hashes); }

  uint32_t ServerMipmapHandler::maxLevelForSize(const QSize& size)
  {
    uint32_t n = 0;
    int w = size.width();
    int h = size.height();
    while (std::max(w, h) > 128 && w > 1 && h > 1)
    {
      w /= 2;
      h /= 2;
      ++n;
    }
    return n;
  }

  ServerMipmapCache& ServerMipmapHandler::cache() { return m_d->cache; }

  ServerMipmapHandler::Statistics ServerMipmapHandler::statistics() const
  {
    const MipmapMemoryBudget::Statistics budget = m_d->budget.statistics();
    return Statistics{m_d->scans.load(), m_d->generations.load(), budget.peakInUse, budget.deferred};
  }
} // namespace Tandel
