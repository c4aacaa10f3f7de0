#include <Torvik/net/EpollEventDispatcher.hpp>

#include <Torvik/memory/Prefetch.hpp>
#include <Torvik/net/DirectSocketNotifier.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaMethod>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

// Exported by Qt Core: the number of events posted and not yet sent.
Q_CORE_EXPORT uint qGlobalPostedEventsCount();

namespace Torvik
{
  namespace
  {
    int64_t nowMs()
    {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
    }

    int64_t nowUs()
    {
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
    }

    constexpr uint64_t WAKE_KEY = ~uint64_t(0);
  }

  class EpollEventDispatcher::D
  {
  public:
    struct Timer
    {
      int interval = 0;
      Qt::TimerType type = Qt::CoarseTimer;
      QObject* object = nullptr;
      int64_t due = 0;
      uint64_t pass = 0;
    };

    /// The handler of a notifier that takes direct calls, copied from it
    /// when it registers: an event then reads this entry only, not the
    /// notifier (a cache miss per event on a thread of a thousand sockets).
    struct Direct
    {
      DirectSocketNotifier::Function function = nullptr;
      void* context = nullptr;
    };

    /// One cache line per descriptor.
    struct alignas(64) Sockets
    {
      QSocketNotifier* read = nullptr;
      QSocketNotifier* write = nullptr;
      QSocketNotifier* exception = nullptr;
      /// The read and write notifiers' handlers when they take direct calls.
      Direct directRead;
      Direct directWrite;
      /// Told apart from an earlier registration of the same descriptor
      /// number, so that an event of a closed socket never reaches a new one.
      uint32_t generation = 0;
      /// The events asked of the main set (EPOLLIN, EPOLLOUT, EPOLLPRI).
      uint16_t mask = 0;
      /// The read notifier asks to be read first, and whether the
      /// descriptor is in the read-first set now (it is while that holds).
      bool readFirst = false;
      bool inFirstSet = false;
    };
    static_assert(sizeof(Sockets) == 64);

    struct BlockHandler
    {
      void (*function)(void*);
      void* context;
    };

    int epollFd = -1;
    /// The read-first set: the descriptors of read notifiers marked
    /// DirectSocketNotifier::setReadFirst, also in the main set. It is
    /// only ever asked without waiting, so it is not watched itself.
    int firstFd = -1;
    /// Descriptors in the read-first set; a pass asks it only when some are.
    int firstCount = 0;
    int wakeFd = -1;
    /// The set a gathering wait waits on (gatherReadsFor): the wake-up
    /// descriptor and the read-first set. Made at the first such wait.
    int quietFd = -1;
    /// Until when (steady clock, microseconds) waits gather reads; 0: not.
    int64_t gatherUntilUs = 0;
    std::atomic<bool> wakePending{false};
    /// A wake-up was taken and the posted events were not sent after it
    /// (or none was sent yet); this thread only. Every post wakes the
    /// dispatcher, so with this clear and no wake-up pending nothing new
    /// waits, and the pass does not ask Qt's queue (a thread-local look-up
    /// and a lock, per pass of an I/O thread that reads a ping). Events
    /// that Qt itself keeps back and re-queues (a deferred deletion inside
    /// a nested loop) are sent with the next wake-up, except on the main
    /// thread (below).
    bool postsToSend = true;
    /// The application's main thread sends the posted events on every pass,
    /// as Qt's own dispatchers do: Qt keeps back a deferred deletion posted
    /// inside a nested event loop and queues it again without a wake-up,
    /// and the main thread runs such loops (calls that wait in a local event
    /// loop), so an idle main thread would keep that object until the next
    /// post. -1 until known (the application may not exist yet).
    int sendsEveryPass = -1;

    bool sendsPostedEventsEveryPass()
    {
      if (sendsEveryPass < 0)
      {
        const QCoreApplication* app = QCoreApplication::instance();
        if (!app)
          return true;
        sendsEveryPass = QThread::currentThread() == app->thread() ? 1 : 0;
      }
      return sendsEveryPass == 1;
    }
    std::atomic<bool> interrupted{false};
    std::unordered_map<int, Timer> timers;
    std::set<std::pair<int64_t, int>> timerOrder;
    /// Indexed by descriptor number (small numbers, the lowest free one
    /// first): every ready socket is looked up once per pass, and a hash
    /// lookup there costs a cache miss or two per event. An entry without
    /// notifiers (and generation 0) is unused.
    std::vector<Sockets> sockets;
    uint32_t generationCounter = 0;
    uint64_t passCounter = 0;
    std::vector<int> dueIds;
    std::vector<BlockHandler> blockHandlers;
    /// Something was connected to awake() or aboutToBlock() at some time
    /// (they stay set: a disconnection cannot tell whether others remain).
    /// Set on the thread that connects.
    std::atomic<bool> awakeWatched{false};
    std::atomic<bool> aboutToBlockWatched{false};

    static int effectiveInterval(int interval, Qt::TimerType type)
    {
      // Whole seconds, as the type promises (and as cheap as it means).
      if (type == Qt::VeryCoarseTimer && interval > 0)
        return std::max(1000, (interval + 500) / 1000 * 1000);
      return interval;
    }

    /// The entry of a registered descriptor, or null.
    Sockets* findSockets(int fd)
    {
      if (fd < 0 || size_t(fd) >= sockets.size() || sockets[size_t(fd)].generation == 0)
        return nullptr;
      return &sockets[size_t(fd)];
    }

    void updateSockets(int fd)
    {
      Sockets* found = findSockets(fd);
      if (!found)
        return;
      Sockets& s = *found;
      uint32_t mask = 0;
      if (s.read)
        mask |= EPOLLIN;
      if (s.write)
        mask |= EPOLLOUT;
      if (s.exception)
        mask |= EPOLLPRI;
      updateFirstSet(fd, s);
      if (mask == 0)
      {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        s = Sockets{};
        return;
      }
      epoll_event ev{};
      ev.events = mask;
      ev.data.u64 = (uint64_t(s.generation) << 32) | uint32_t(fd);
      const int op = s.mask == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
      if (epoll_ctl(epollFd, op, fd, &ev) != 0)
      {
        qWarning("EpollEventDispatcher::registerSocketNotifier # epoll_ctl failed for descriptor %d: %s", fd,
                 std::strerror(errno));
        return;
      }
      s.mask = uint16_t(mask);
    }

    /// Puts the descriptor in the read-first set or takes it out, as its
    /// read notifier asks.
    void updateFirstSet(int fd, Sockets& s)
    {
      const bool wanted = s.read && s.readFirst;
      if (wanted == s.inFirstSet)
        return;
      if (!wanted)
      {
        // A descriptor closed meanwhile has left the set by itself.
        epoll_ctl(firstFd, EPOLL_CTL_DEL, fd, nullptr);
        s.inFirstSet = false;
        --firstCount;
        return;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = (uint64_t(s.generation) << 32) | uint32_t(fd);
      if (epoll_ctl(firstFd, EPOLL_CTL_ADD, fd, &ev) != 0)
      {
        // Still read, only not first.
        qWarning("EpollEventDispatcher::registerSocketNotifier # epoll_ctl failed for descriptor %d in the read-first "
                 "set: %s",
                 fd, std::strerror(errno));
        return;
      }
      s.inFirstSet = true;
      ++firstCount;
    }

    int timeoutMs(bool canWait) const
    {
      if (!canWait)
        return 0;
      if (timerOrder.empty())
        return -1;
      const int64_t wait = timerOrder.begin()->first - nowMs();
      return int(std::clamp<int64_t>(wait, 0, 24 * 3600 * 1000));
    }

    /// Sends the timer events that were due when the pass began. Each timer
    /// fires at most once per pass, and timers registered during the pass
    /// wait for the next one, so zero-interval timers let other events through.
    int activateTimers()
    {
      const uint64_t pass = ++passCounter;
      const int64_t now = nowMs();
      dueIds.clear();
      for (auto o = timerOrder.begin(); o != timerOrder.end() && o->first <= now; ++o)
        dueIds.push_back(o->second);
      int fired = 0;
      for (const int id : dueIds)
      {
        auto it = timers.find(id);
        if (it == timers.end() || it->second.pass >= pass || it->second.due > now)
          continue;
        Timer& timer = it->second;
        timerOrder.erase({timer.due, id});
        int64_t next = timer.due + timer.interval;
        if (next < now)
          next = now + timer.interval;
        timer.due = next;
        timer.pass = pass;
        timerOrder.emplace(next, id);
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer.object, &event);
        ++fired;
      }
      return fired;
    }

    void sendPostedEvents()
    {
      // Cleared first: what the events post meanwhile wakes the next pass.
      postsToSend = false;
      QCoreApplication::sendPostedEvents();
    }

    static void activate(QSocketNotifier* notifier, Direct direct)
    {
      if (direct.function)
      {
        direct.function(direct.context);
        return;
      }
      QEvent event(QEvent::SockAct);
      QCoreApplication::sendEvent(notifier, &event);
    }

    /// What the loop does before it waits: the handlers, then the signal.
    void aboutToBlock(EpollEventDispatcher& q)
    {
      for (size_t i = 0; i < blockHandlers.size(); ++i)
        blockHandlers[i].function(blockHandlers[i].context);
      if (aboutToBlockWatched.load(std::memory_order_relaxed))
        emit q.aboutToBlock();
    }

    void awake(EpollEventDispatcher& q)
    {
      if (awakeWatched.load(std::memory_order_relaxed))
        emit q.awake();
    }

    /// Reads the wake-up descriptor's count (one read of an eventfd takes
    /// all of it, so a second read would only fail) and lets the next post
    /// write it again. The posted events are sent next: right after the
    /// take, or at the next pass's start before it waits. The flag is taken
    /// with an exchange: a post that found it set (and so
    /// wrote nothing) is then ordered before the events sent next, for the
    /// thread checker as well, which cannot see Qt's own queue lock.
    void takeWakeUp()
    {
      uint64_t value = 0;
      while (::read(wakeFd, &value, sizeof(value)) < 0 && errno == EINTR)
      {
      }
      wakePending.exchange(false, std::memory_order_acq_rel);
      postsToSend = true;
    }

    /// Every few socket handlers, events posted meanwhile are sent before the
    /// rest: a thread reading a few hundred replies would otherwise start the
    /// write rounds handed to it only when it has read them all.
    static constexpr int POSTED_CHECK_INTERVAL = 8;
#if defined(__SANITIZE_THREAD__)
    /// Under the thread checker posted events are sent only where a pass
    /// starts: Qt hands them over under its own queue lock, which the checker
    /// cannot see, and an event sent right after a wake-up was read is often
    /// one whose poster has not yet reached the wake-up the checker does see
    /// (reported as races on every member the event's receiver reads).
    static constexpr bool SEND_POSTED_AMONG_SOCKETS = false;
#else
    static constexpr bool SEND_POSTED_AMONG_SOCKETS = true;
#endif

    /// The read-first set is asked before the ready list and after every
    /// this many of its sockets: a look costs a system call, and between
    /// two looks a marked socket waits for at most this many handlers.
    static constexpr int FIRST_CHECK_INTERVAL = 16;
    /// What one look takes from the read-first set at most: however many
    /// are marked (and a marked peer may send without end), the ready list
    /// gets FIRST_CHECK_INTERVAL handlers for every FIRST_BATCH of theirs.
    /// The set hands out its ready sockets in turn.
    static constexpr int FIRST_BATCH = 4;

    /// Runs the handlers of one ready descriptor. Looks the descriptor up
    /// again for each notifier, since the one before may have closed the
    /// socket (or another socket may have taken its number).
    int activateReady(uint64_t key, uint32_t revents)
    {
      const int fd = int(uint32_t(key));
      const uint32_t generation = uint32_t(key >> 32);
      auto current = [&]() -> Sockets* {
        Sockets* found = findSockets(fd);
        return found && found->generation == generation ? found : nullptr;
      };
      int activated = 0;
      Sockets* s = current();
      if (s && s->read && (revents & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)))
      {
        activate(s->read, s->directRead);
        ++activated;
        s = current();
      }
      if (s && s->write && (revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
      {
        activate(s->write, s->directWrite);
        ++activated;
        s = current();
      }
      if (s && s->exception && (revents & EPOLLPRI))
      {
        activate(s->exception, Direct{});
        ++activated;
      }
      return activated;
    }

    /// Reads the ready sockets of the read-first set, FIRST_BATCH at most.
    /// One that the ready list holds as well finds nothing more there then,
    /// which costs its handler one empty read.
    int activateFirst()
    {
      if (firstCount == 0)
        return 0;
      epoll_event ready[FIRST_BATCH];
      const int count = epoll_wait(firstFd, ready, FIRST_BATCH, 0);
      int activated = 0;
      for (int i = 0; i < count; ++i)
        activated += activateReady(ready[i].data.u64, ready[i].events);
      return activated;
    }

    /// Makes the set of a gathering wait; false (with a warning) if the
    /// system refuses it, and the waits are plain ones then.
    bool makeQuietSet()
    {
      if (quietFd >= 0)
        return true;
      const int fd = epoll_create1(EPOLL_CLOEXEC);
      if (fd < 0)
      {
        qWarning("EpollEventDispatcher # Cannot make the set of gathering waits: %s", std::strerror(errno));
        return false;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = WAKE_KEY;
      bool ok = epoll_ctl(fd, EPOLL_CTL_ADD, wakeFd, &ev) == 0;
      ev.data.u64 = 0;
      ok = ok && epoll_ctl(fd, EPOLL_CTL_ADD, firstFd, &ev) == 0;
      if (!ok)
      {
        qWarning("EpollEventDispatcher # Cannot fill the set of gathering waits: %s", std::strerror(errno));
        ::close(fd);
        return false;
      }
      quietFd = fd;
      return true;
    }

    /// Before a wait of up to `timeoutMs` (-1: no time-out): while reads
    /// are gathered and nothing is ready in the main set, waits on the quiet
    /// set until the gathering ends, a post or a read-first socket comes or
    /// the time-out passes. Returns the time-out left for the main set's
    /// wait: 0 when this waited (the main set is then only collected).
    int gatherBeforeWait(int timeoutMs, epoll_event* events, int& count)
    {
      count = 0;
      if (gatherUntilUs == 0 || timeoutMs == 0)
        return timeoutMs;
      const int64_t now = nowUs();
      if (now >= gatherUntilUs || !makeQuietSet())
      {
        gatherUntilUs = 0;
        return timeoutMs;
      }
      // What is ready now is read now: only what comes during the wait is
      // gathered.
      count = epoll_wait(epollFd, events, 256, 0);
      if (count != 0)
        return 0;
      int64_t waitUs = gatherUntilUs - now;
      if (timeoutMs > 0)
        waitUs = std::min<int64_t>(waitUs, int64_t(timeoutMs) * 1000);
      const timespec wait{time_t(waitUs / 1000000), long(waitUs % 1000000) * 1000};
      epoll_event quiet[2];
      if (epoll_pwait2(quietFd, quiet, 2, &wait, nullptr) < 0 && errno != EINTR)
      {
        // Waits go on as plain ones.
        gatherUntilUs = 0;
        return timeoutMs;
      }
      return 0;
    }

    /// The entry an event's key names, for a hint only: it may be unused or
    /// stale by the time the event is handled (activateReady checks).
    const Sockets* entryHint(uint64_t key) const
    {
      const int fd = int(uint32_t(key));
      return fd >= 0 && size_t(fd) < sockets.size() ? &sockets[size_t(fd)] : nullptr;
    }

    /// Asks for the lines the handlers of the events ahead start with: four
    /// ahead the descriptor's entry, two ahead the state its direct read
    /// handler is called with (its first 192 bytes). A thread of a
    /// thousand sockets handles each of them once a change, so each would
    /// otherwise begin with cache misses the handler waits for.
    void prefetchAhead(const epoll_event* events, int count, int i) const
    {
      if (i + 4 < count)
      {
        if (const Sockets* entry = entryHint(events[i + 4].data.u64))
          Torvik::prefetchRead(entry);
      }
      if (i + 2 < count)
      {
        const Sockets* entry = entryHint(events[i + 2].data.u64);
        if (!entry || !entry->directRead.context)
          return;
        Torvik::prefetchWriteBytes(entry->directRead.context, 192);
      }
    }

    int activateSockets(const epoll_event* events, int count)
    {
      int activated = 0;
      for (int i = 0; i < std::min(count, 4); ++i)
      {
        if (const Sockets* entry = entryHint(events[i].data.u64))
          Torvik::prefetchRead(entry);
      }
      for (int i = 0; i < count; ++i)
      {
        prefetchAhead(events, count, i);
        if (SEND_POSTED_AMONG_SOCKETS && i % POSTED_CHECK_INTERVAL == POSTED_CHECK_INTERVAL - 1 &&
            wakePending.load(std::memory_order_acquire) && !interrupted.load())
        {
          takeWakeUp();
          sendPostedEvents();
        }
        if (i % FIRST_CHECK_INTERVAL == 0)
          activated += activateFirst();
        const uint64_t key = events[i].data.u64;
        if (key == WAKE_KEY)
          continue;
        activated += activateReady(key, events[i].events);
      }
      return activated;
    }
  };

  EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent), d(std::make_unique<D>())
  {
    d->epollFd = epoll_create1(EPOLL_CLOEXEC);
    d->firstFd = epoll_create1(EPOLL_CLOEXEC);
    d->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->epollFd < 0 || d->firstFd < 0 || d->wakeFd < 0)
      qFatal("EpollEventDispatcher # Cannot create epoll or eventfd descriptors: %s", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WAKE_KEY;
    if (epoll_ctl(d->epollFd, EPOLL_CTL_ADD, d->wakeFd, &ev) != 0)
      qFatal("EpollEventDispatcher # Cannot watch the wake-up descriptor: %s", std::strerror(errno));
  }

  EpollEventDispatcher::~EpollEventDispatcher()
  {
    if (d->quietFd >= 0)
      ::close(d->quietFd);
    if (d->wakeFd >= 0)
      ::close(d->wakeFd);
    if (d->epollFd >= 0)
      ::close(d->epollFd);
    if (d->firstFd >= 0)
      ::close(d->firstFd);
  }

  bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
  {
    d->interrupted.store(false);
    d->awake(*this);
    if (d->postsToSend || d->wakePending.load(std::memory_order_acquire) || d->sendsPostedEventsEveryPass())
      d->sendPostedEvents();

    if (d->interrupted.load())
      return false;

    const bool canWait = flags.testFlag(QEventLoop::WaitForMoreEvents);
    int timeout = d->timeoutMs(canWait);
    const bool announced = timeout != 0;
    if (announced)
    {
      d->aboutToBlock(*this);
      // What ran before the wait may have started a timer that bounds it
      // (as with Qt's own dispatchers, which also take the wait's length
      // after aboutToBlock); posted events wake the wait through the eventfd.
      timeout = d->timeoutMs(canWait);
    }

    epoll_event events[256];
    int count = 0;
    timeout = d->gatherBeforeWait(timeout, events, count);
    if (count == 0)
      count = epoll_wait(d->epollFd, events, 256, timeout);
    if (count < 0)
    {
      if (errno != EINTR)
        qWarning("EpollEventDispatcher::processEvents # epoll_wait failed: %s", std::strerror(errno));
      count = 0;
    }
    if (announced)
      d->awake(*this);

    bool woken = false;
    for (int i = 0; i < count; ++i)
    {
      if (events[i].data.u64 == WAKE_KEY)
      {
        d->takeWakeUp();
        woken = true;
      }
    }

    // Events posted while this pass waited go before the sockets it found
    // ready: a fan-out hands its write rounds over by posting them, and
    // the replies of the rounds already sent can wait for them.
    if (D::SEND_POSTED_AMONG_SOCKETS && woken && !d->interrupted.load())
      d->sendPostedEvents();

    int activated = 0;
    if (!flags.testFlag(QEventLoop::ExcludeSocketNotifiers))
      activated += d->activateSockets(events, count);
    // A wait that events ended before its time-out finds no timer due that
    // was not due before it (timers registered meanwhile wait for the next
    // pass anyway): the clock is not read again for them. Should the wait
    // have lasted its whole time-out after all, the next pass waits for 0
    // ms and sends them then.
    const bool endedEarly = count > 0 && timeout != 0;
    if (!flags.testFlag(QEventLoop::X11ExcludeTimers) && !endedEarly)
      activated += d->activateTimers();
    return activated > 0 || woken;
  }

  bool EpollEventDispatcher::hasPendingEvents() { return qGlobalPostedEventsCount() > 0; }

  void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
  {
    const int fd = int(notifier->socket());
    if (fd < 0)
      return;
    if (size_t(fd) >= d->sockets.size())
      d->sockets.resize(std::max(size_t(fd) + 1, 2 * d->sockets.size()));
    D::Sockets& s = d->sockets[size_t(fd)];
    if (s.generation == 0)
    {
      // Never 0 again: 0 marks an unused entry.
      if (++d->generationCounter == 0)
        ++d->generationCounter;
      s.generation = d->generationCounter;
    }
    const auto* direct = dynamic_cast<DirectSocketNotifier*>(notifier);
    const D::Direct handler = direct ? D::Direct{direct->function(), direct->context()} : D::Direct{};
    switch (notifier->type())
    {
    case QSocketNotifier::Read:
      s.read = notifier;
      s.directRead = handler;
      s.readFirst = direct && direct->readsFirst();
      break;
    case QSocketNotifier::Write:
      s.write = notifier;
      s.directWrite = handler;
      break;
    case QSocketNotifier::Exception:
      s.exception = notifier;
      break;
    }
    d->updateSockets(fd);
  }

  void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
  {
    D::Sockets* found = d->findSockets(int(notifier->socket()));
    if (!found)
      return;
    D::Sockets& s = *found;
    const int fd = int(notifier->socket());
    if (s.read == notifier)
    {
      s.read = nullptr;
      s.directRead = {};
      s.readFirst = false;
    }
    if (s.write == notifier)
    {
      s.write = nullptr;
      s.directWrite = {};
    }
    if (s.exception == notifier)
      s.exception = nullptr;
    d->updateSockets(fd);
  }

  void EpollEventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object)
  {
    unregisterTimer(timerId);
    D::Timer timer;
    timer.interval = D::effectiveInterval(std::max(0, interval), timerType);
    timer.type = timerType;
    timer.object = object;
    timer.due = nowMs() + timer.interval;
    // Not in the pass that is running (if any): that pass's due list is fixed.
    timer.pass = d->passCounter;
    d->timerOrder.emplace(timer.due, timerId);
    d->timers.emplace(timerId, timer);
  }

  bool EpollEventDispatcher::unregisterTimer(int timerId)
  {
    auto it = d->timers.find(timerId);
    if (it == d->timers.end())
      return false;
    d->timerOrder.erase({it->second.due, timerId});
    d->timers.erase(it);
    return true;
  }

  bool EpollEventDispatcher::unregisterTimers(QObject* object)
  {
    bool any = false;
    for (auto it = d->timers.begin(); it != d->timers.end();)
    {
      if (it->second.object == object)
      {
        d->timerOrder.erase({it->second.due, it->first});
        it = d->timers.erase(it);
        any = true;
      }
      else
      {
        ++it;
      }
    }
    return any;
  }

  QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const
  {
    QList<TimerInfo> list;
    for (const auto& [id, timer] : d->timers)
      if (timer.object == object)
        list << TimerInfo(id, timer.interval, timer.type);
    return list;
  }

  int EpollEventDispatcher::remainingTime(int timerId)
  {
    auto it = d->timers.find(timerId);
    if (it == d->timers.end())
      return -1;
    return int(std::max<int64_t>(0, it->second.due - nowMs()));
  }

  void EpollEventDispatcher::wakeUp()
  {
    if (d->wakePending.exchange(true))
      return;
    const uint64_t one = 1;
    while (::write(d->wakeFd, &one, sizeof(one)) < 0 && errno == EINTR)
    {
    }
  }

  void EpollEventDispatcher::interrupt()
  {
    d->interrupted.store(true);
    wakeUp();
  }

  void EpollEventDispatcher::flush() {}

  void EpollEventDispatcher::addAboutToBlockHandler(void (*function)(void*), void* context)
  {
    d->blockHandlers.push_back(D::BlockHandler{function, context});
  }

  void EpollEventDispatcher::removeAboutToBlockHandler(void (*function)(void*), void* context)
  {
    auto& handlers = d->blockHandlers;
    handlers.erase(
      std::remove_if(handlers.begin(), handlers.end(),
                     [&](const D::BlockHandler& h) { return h.function == function && h.context == context; }),
      handlers.end());
  }

  void EpollEventDispatcher::announceWait() { d->aboutToBlock(*this); }

  void EpollEventDispatcher::gatherReadsFor(int microseconds)
  {
    if (microseconds <= 0)
      return;
    const int64_t until = nowUs() + std::min(microseconds, MAX_GATHER_US);
    d->gatherUntilUs = std::max(d->gatherUntilUs, until);
  }

  void EpollEventDispatcher::connectNotify(const QMetaMethod& signal)
  {
    if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake))
      d->awakeWatched.store(true, std::memory_order_relaxed);
    else if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock))
      d->aboutToBlockWatched.store(true, std::memory_order_relaxed);
    QAbstractEventDispatcher::connectNotify(signal);
  }
}
