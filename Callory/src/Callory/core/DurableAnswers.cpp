#include <Callory/core/DurableAnswers.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/server/ChangesStored.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <interop/NetworkFrontend.h>

#include <Async/Executor.hpp>
#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace Callory
{
  namespace
  {
    using Clock = std::chrono::steady_clock;

    /// The front end's statuses for a store that failed (500) and one that
    /// has no room (507).
    constexpr int32_t StoreFailedCode = ERR_CODE_INTERNAL_SERVER_ERROR;
    constexpr int32_t StoreFullCode = ERR_CODE_INSUFFICIENT_STORAGE;
    constexpr int MaxRoundsInFlight = 4;
    /// How often held answers look at the store while rounds run.
    constexpr std::chrono::milliseconds FailureLook(200);
    /// A held answer whose round began while the store was failing already
    /// waits this long for the store's retry before it is answered.
    constexpr std::chrono::milliseconds FailingGrace(1000);
  } // namespace

  class DurableAnswers::D : public std::enable_shared_from_this<DurableAnswers::D>
  {
  public:
    struct Held
    {
      int32_t requestId = 0;
      bool data = false;
      int32_t code = 0;
      /// Null: a status without message.
      std::optional<QByteArray> text;
      Clock::time_point due;
      /// The durable round that releases it.
      uint64_t round = 0;
      Clock::time_point since;
    };

    D(Tandel::TandelServer& server, Deliver deliver) : server(server), deliver(std::move(deliver))
    {
      timer.setSingleShot(true);
      failureTimer.setInterval(int(FailureLook.count()));
    }

    /// The store's failed rounds so far; none without a store.
    Tandel::DocumentStorage::SaveFailures storeFailures() const
    {
      const std::shared_ptr<Tandel::DocumentStorage> storage = server.db();
      return storage ? storage->saveFailures() : Tandel::DocumentStorage::SaveFailures{};
    }

    /// While the store cannot write for lack of space (a full disk), the
    /// held answers are not held for its retries: a write whose round saw a save fail, or that
    /// has waited `FailingGrace` while the store fails, is answered at once
    /// with the store's reason (507). The change stays in memory, and the
    /// store keeps it for its next successful round; its round, when it
    /// ends, finds the answer gone.
    void lookAtStore()
    {
      if (held.empty())
      {
        failureTimer.stop();
        return;
      }
      const Tandel::DocumentStorage::SaveFailures failures = storeFailures();
      if (!failures.noSpace)
        return;
      const Clock::time_point now = Clock::now();
      std::deque<Held> refused;
      std::deque<Held> kept;
      for (Held& answer : held)
      {
        const auto start = roundFailures.find(answer.round);
        const bool failedSince = start != roundFailures.end() && failures.count > start->second;
        if (failedSince || now - answer.since >= FailingGrace)
          refused.push_back(std::move(answer));
        else
          kept.push_back(std::move(answer));
      }
      if (refused.empty())
        return;
      held.swap(kept);
      heldCount.store(int(held.size()));
      const QByteArray reason = "The change could not be stored: " + failures.reason.toUtf8();
      Torvik::Trace::trace("Callory", Torvik::Trace::WARNING,
                           "DurableAnswers::lookAtStore # %d changes answered unstored while the store has no room: "
                           "%s",
                           int(refused.size()), failures.reason.toUtf8().constData());
      for (const Held& answer : refused)
        deliver(answer.requestId, false, StoreFullCode, reason.constData());
      armTimer();
    }

    bool take(int32_t requestId)
    {
      const std::lock_guard lock(mutex);
      return writes.erase(requestId) > 0;
    }

    void hold(int32_t requestId, bool data, int32_t code, std::optional<QByteArray> text)
    {
      // Without a time-out (0) only the bound on held answers limits the wait.
      const int timeoutMs = server.settings().flushDurableTimeoutMs();
      const Clock::time_point due =
        timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point::max();
      held.push_back(Held{requestId, data, code, std::move(text), due, nextRound, Clock::now()});
      heldCount.store(int(held.size()));
      if (!timer.isActive())
        armTimer();
      if (!failureTimer.isActive())
        failureTimer.start();
      startRoundIfFree();
    }

    /// Starts a round for the held answers that no round started so far
    /// covers, unless `MaxRoundsInFlight` run already (they then go with the
    /// next round that starts when one ends). Rounds may end in any order:
    /// one that ends has made durable every change made before it started,
    /// so it releases every answer held before then.
    void startRoundIfFree()
    {
      if (held.empty() || held.back().round != nextRound || roundsInFlight >= MaxRoundsInFlight)
        return;
      startRound();
    }

    void startRound()
    {
      const uint64_t round = nextRound++;
      ++roundsInFlight;
      roundFailures[round] = storeFailures().count;
      std::weak_ptr<D> weak = weak_from_this();
      Tandel::whenChangesStored(server).thenTry([weak, round](Async::Try<Async::Unit>&& stored) {
        const std::shared_ptr<D> self = weak.lock();
        if (!self)
          return;
        std::optional<std::string> failure;
        if (stored.hasException())
          failure = stored.exception().what();
        self->finishRound(round, failure);
      });
    }

    /// `failure`: the store's reason when the round failed.
    void finishRound(uint64_t round, const std::optional<std::string>& failure)
    {
      --roundsInFlight;
      roundFailures.erase(round);
      // Delivery calls out: the queue is taken first.
      std::deque<Held> done;
      while (!held.empty() && held.front().round <= round)
      {
        done.push_back(std::move(held.front()));
        held.pop_front();
      }
      heldCount.store(int(held.size()));
      if (failure)
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                             "DurableAnswers::finishRound # %d changes could not be stored: %s", int(done.size()),
                             failure->c_str());
      const QByteArray reason = QByteArray("The change could not be stored: ") + (failure ? failure->c_str() : "");
      for (const Held& answer : done)
      {
        if (failure)
          deliver(answer.requestId, false, StoreFailedCode, reason.constData());
        else
          deliver(answer.requestId, answer.data, answer.code, answer.text ? answer.text->constData() : nullptr);
      }
      startRoundIfFree();
    }

    void armTimer()
    {
      if (held.empty() || held.front().due == Clock::time_point::max())
        return;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now());
      timer.start(int(std::clamp<int64_t>(left.count() + 1, 0, 1000 * 1000)));
    }

    /// Answers the held writes past their time; their round, when it ends
    /// later, finds them gone.
    void expire()
    {
      const Clock::time_point now = Clock::now();
      std::deque<Held> late;
      while (!held.empty() && held.front().due <= now)
      {
        late.push_back(std::move(held.front()));
        held.pop_front();
      }
      heldCount.store(int(held.size()));
      if (!late.empty())
      {
        const int timeoutMs = server.settings().flushDurableTimeoutMs();
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                             "DurableAnswers::expire # %d changes were not stored within %d ms", int(late.size()),
                             timeoutMs);
        const QByteArray reason =
          QByteArray("The change could not be stored within ") + QByteArray::number(timeoutMs) + " ms";
        for (const Held& answer : late)
          deliver(answer.requestId, false, StoreFailedCode, reason.constData());
      }
      armTimer();
      startRoundIfFree();
    }

    Tandel::TandelServer& server;
    Deliver deliver;
    std::mutex mutex;
    /// Guarded by `mutex`: the writes admitted and not yet answered.
    std::unordered_set<int32_t> writes;
    /// Main thread: the held answers, oldest first (their rounds and
    /// deadlines grow from front to back).
    std::deque<Held> held;
    std::atomic<int> heldCount{0};
    /// Rounds started and not ended (also those whose answers were all
    /// answered late, while a store cannot write).
    int roundsInFlight = 0;
    /// The round the next held answer waits for.
    uint64_t nextRound = 1;
    QTimer timer;
    /// Runs while answers are held: `lookAtStore`.
    QTimer failureTimer;
    /// Per round in flight: the store's failed rounds when it began.
    std::map<uint64_t, uint64_t> roundFailures;
  };

  DurableAnswers::DurableAnswers(Tandel::TandelServer& server, Deliver deliver)
    : m_d(std::make_shared<D>(server, std::move(deliver)))
  {
    D* d = m_d.get();
    QObject::connect(&m_d->timer, &QTimer::timeout, [d] { d->expire(); });
    QObject::connect(&m_d->failureTimer, &QTimer::timeout, [d] { d->lookAtStore(); });
  }

  DurableAnswers::~DurableAnswers()
  {
    if (!m_d->held.empty())
      Torvik::Trace::trace("Callory", Torvik::Trace::WARNING,
                           "DurableAnswers::~DurableAnswers # %d answers still wait for their store; dropped",
                           int(m_d->held.size()));
  }

  bool DurableAnswers::admitWrite(int32_t requestId)
  {
    if (m_d->heldCount.load() >= MaxHeldAnswers)
      return false;
    const std::lock_guard lock(m_d->mutex);
    m_d->writes.insert(requestId);
    return true;
  }

  bool DurableAnswers::holdData(int32_t requestId, const QByteArray& data)
  {
    if (!m_d->take(requestId))
      return false;
    m_d->hold(requestId, true, 0, data);
    return true;
  }

  bool DurableAnswers::holdStatus(int32_t requestId, int32_t code, const char* message)
  {
    if (!m_d->take(requestId) || code != 0)
      return false;
    m_d->hold(requestId, false, code, message ? std::optional<QByteArray>(QByteArray(message)) : std::nullopt);
    return true;
  }

  void DurableAnswers::forget(int32_t requestId) { (void)m_d->take(requestId); }

  int DurableAnswers::heldCount() const { return m_d->heldCount.load(); }
} // namespace Callory
