// The epoll event dispatcher under a real QThread event loop: timers in due
// order, posted events from other threads, socket notifiers over a socket
// pair (including a descriptor closed and reused inside a handler), quit.
#include "EpollLoopThread.hpp"

#include <TestSupport/ThreadState.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Torvik/net/DirectSocketNotifier.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using BriskoTest::finishes;
using BriskoTest::LoopThread;

TEST(EpollEventDispatcher, TimersFireInDueOrderAndRepeat)
{
  std::vector<int> order;
  int repeats = 0;
  LoopThread thread([&](LoopThread& t) {
    QTimer::singleShot(60, t.m_context, [&order]() { order.push_back(60); });
    QTimer::singleShot(10, t.m_context, [&order]() { order.push_back(10); });
    QTimer::singleShot(0, t.m_context, [&order]() { order.push_back(0); });
    auto* repeating = new QTimer(t.m_context);
    QObject::connect(repeating, &QTimer::timeout, [&repeats, repeating]() {
      if (++repeats == 10)
        repeating->stop();
    });
    repeating->start(3);
    QTimer::singleShot(150, t.m_context, [&t]() { t.quit(); });
  });
  QElapsedTimer clock;
  clock.start();
  thread.start();
  ASSERT_TRUE(finishes(thread));
  EXPECT_GE(clock.elapsed(), 140);
  EXPECT_EQ(order, (std::vector<int>{0, 10, 60}));
  EXPECT_EQ(repeats, 10);
}

TEST(EpollEventDispatcher, ZeroTimerDoesNotStarveOtherEvents)
{
  int zeroRuns = 0;
  bool otherRan = false;
  LoopThread thread([&](LoopThread& t) {
    auto* zero = new QTimer(t.m_context);
    zero->setInterval(0);
    QObject::connect(zero, &QTimer::timeout, [&zeroRuns]() { ++zeroRuns; });
    zero->start();
    QTimer::singleShot(20, t.m_context, [&]() {
      otherRan = true;
      t.quit();
    });
  });
  thread.start();
  ASSERT_TRUE(finishes(thread));
  EXPECT_TRUE(otherRan);
  EXPECT_GT(zeroRuns, 1);
}

TEST(EpollEventDispatcher, EventsPostedFromOtherThreadsWakeTheLoop)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread checker cannot see Qt's hand-over of posted events through this dispatcher";
#endif
  std::atomic<int> received{0};
  std::atomic<QObject*> context{nullptr};
  LoopThread thread([&](LoopThread& t) { context = t.m_context; });
  thread.start();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return context.load() != nullptr; })) << "the loop thread did not start";
  constexpr int COUNT = 2000;
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p)
    posters.emplace_back([&]() {
      for (int i = 0; i < COUNT / 4; ++i)
      {
        const auto receive = [&received]() { ++received; };
        QMetaObject::invokeMethod(context.load(), receive, Qt::QueuedConnection);
        // Time is the point: the pause lets the loop fall asleep, so posting must wake it.
        if (i % 100 == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  for (auto& poster : posters)
    poster.join();
  QElapsedTimer clock;
  clock.start();
  while (received.load() < COUNT && clock.elapsed() < 20000)
    QThread::msleep(1);
  EXPECT_EQ(received.load(), COUNT);
  thread.quit();
  ASSERT_TRUE(finishes(thread));
}

// An event posted while the loop waited runs before the handlers of the
// sockets that wait found ready (a fan-out hands its write rounds to an I/O
// thread by posting them, and the replies of the rounds sent before can
// wait): the first event makes the socket readable and posts the second,
// which Qt keeps for the next sending of posted events.
TEST(EpollEventDispatcher, EventsPostedDuringAWaitRunBeforeItsReadySockets)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "under the thread checker the dispatcher sends posted events only where a pass starts";
#endif
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  std::vector<std::string> order;
  LoopThread thread([&](LoopThread& t) {
    auto* reader = new QSocketNotifier(pair[1], QSocketNotifier::Read, t.m_context);
    QObject::connect(reader, &QSocketNotifier::activated, [&, reader]() {
      char buffer[16];
      while (::read(pair[1], buffer, sizeof(buffer)) > 0)
      {
      }
      order.emplace_back("socket");
      reader->setEnabled(false);
      QTimer::singleShot(20, t.m_context, [&t]() { t.quit(); });
    });
    QObject* context = t.m_context;
    QMetaObject::invokeMethod(
      context,
      [&, context]() {
        order.emplace_back("first");
        (void)::write(pair[0], "x", 1);
        const auto second = [&order]() { order.emplace_back("second"); };
        QMetaObject::invokeMethod(context, second, Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
  });
  thread.start();
  ASSERT_TRUE(finishes(thread));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "socket"}));
  ::close(pair[0]);
  ::close(pair[1]);
}

// An event posted by one of many ready sockets' handlers does not wait for
// all of them: the pass sends it after a few more handlers.
TEST(EpollEventDispatcher, EventsPostedAmongManyReadySocketsRunSoon)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "under the thread checker the dispatcher sends posted events only where a pass starts";
#endif
  constexpr int SOCKETS = 64;
  std::vector<std::array<int, 2>> pairs(SOCKETS);
  for (auto& pair : pairs)
  {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair.data()), 0);
    ASSERT_EQ(::write(pair[0], "x", 1), 1);
  }
  std::vector<std::string> order;
  LoopThread thread([&](LoopThread& t) {
    QObject* context = t.m_context;
    for (int i = 0; i < SOCKETS; ++i)
    {
      auto* reader = new QSocketNotifier(pairs[size_t(i)][1], QSocketNotifier::Read, context);
      QObject::connect(reader, &QSocketNotifier::activated, [&, reader, context, i]() {
        char buffer[16];
        while (::read(pairs[size_t(i)][1], buffer, sizeof(buffer)) > 0)
        {
        }
        reader->setEnabled(false);
        if (order.empty())
        {
          const auto posted = [&order]() { order.emplace_back("posted"); };
          QMetaObject::invokeMethod(context, posted, Qt::QueuedConnection);
        }
        order.emplace_back("socket");
        if (std::count(order.begin(), order.end(), "socket") == SOCKETS)
          QTimer::singleShot(20, context, [&t]() { t.quit(); });
      });
    }
  });
  thread.start();
  ASSERT_TRUE(finishes(thread));
  ASSERT_EQ(order.size(), size_t(SOCKETS + 1));
  const auto posted = std::find(order.begin(), order.end(), "posted") - order.begin();
  // All sockets were ready in one wait: the event ran among their handlers.
  EXPECT_GT(posted, 0);
  EXPECT_LE(posted, 16);
  for (auto& pair : pairs)
  {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(EpollEventDispatcher, SocketNotifiersReadWriteAndSurviveDescriptorReuse)
{
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  constexpr int TOTAL = 4 * 1024 * 1024;
  int written = 0;
  int readBytes = 0;
  int spurious = 0;
  bool reusedChecked = false;
  LoopThread thread([&](LoopThread& t) {
    auto* writer = new QSocketNotifier(pair[0], QSocketNotifier::Write, t.m_context);
    auto* reader = new QSocketNotifier(pair[1], QSocketNotifier::Read, t.m_context);
    QObject::connect(writer, &QSocketNotifier::activated, [&, writer]() {
      static char chunk[65536] = {};
      while (written < TOTAL)
      {
        const ssize_t n = ::write(pair[0], chunk, size_t(std::min<int>(sizeof(chunk), TOTAL - written)));
        if (n <= 0)
          return;
        written += int(n);
      }
      writer->setEnabled(false);
    });
    QObject::connect(reader, &QSocketNotifier::activated, [&, reader]() {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(pair[1], buffer, sizeof(buffer))) > 0)
        readBytes += int(n);
      if (readBytes < TOTAL)
        return;
      // Close both ends inside the handler and take a new pair at once: the
      // numbers are reused, and no event of the old sockets may reach the
      // new ones.
      delete reader;
      ::close(pair[0]);
      ::close(pair[1]);
      int fresh[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fresh) != 0)
        return;
      auto* idle = new QSocketNotifier(fresh[1], QSocketNotifier::Read, t.m_context);
      QObject::connect(idle, &QSocketNotifier::activated, [&spurious]() { ++spurious; });
      QTimer::singleShot(50, t.m_context, [&, fresh0 = fresh[0], fresh1 = fresh[1], idle]() {
        reusedChecked = true;
        delete idle;
        ::close(fresh0);
        ::close(fresh1);
        t.quit();
      });
    });
  });
  thread.start();
  ASSERT_TRUE(finishes(thread));
  EXPECT_EQ(written, TOTAL);
  EXPECT_EQ(readBytes, TOTAL);
  EXPECT_TRUE(reusedChecked);
  EXPECT_EQ(spurious, 0);
}

// A direct notifier's handler is called by the dispatcher itself, never
// also through its signal; it may delete the notifier inside the call, and
// a disabled one is not called.
TEST(EpollEventDispatcher, DirectNotifierCallsItsHandler)
{
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  int handled = 0;
  int signalled = 0;
  int afterDisable = 0;
  QByteArray got;
  Torvik::DirectSocketNotifier* reader = nullptr;
  LoopThread thread([&](LoopThread& t) {
    reader = new Torvik::DirectSocketNotifier(
      pair[1], QSocketNotifier::Read,
      [&]() {
        ++handled;
        char buffer[64];
        const ssize_t n = ::read(pair[1], buffer, sizeof(buffer));
        if (n > 0)
          got.append(buffer, int(n));
        if (got == "ab")
        {
          // Gone inside its own call, as a socket that failed deletes its notifiers.
          delete reader;
          reader = nullptr;
          const auto count = [&]() { ++afterDisable; };
          auto* disabled = new Torvik::DirectSocketNotifier(pair[1], QSocketNotifier::Read, count, t.m_context);
          disabled->setEnabled(false);
          (void)::write(pair[0], "c", 1);
          QTimer::singleShot(50, t.m_context, [&t]() { t.quit(); });
        }
        else if (got == "a")
        {
          (void)::write(pair[0], "b", 1);
        }
      },
      t.m_context);
    QObject::connect(reader, &QSocketNotifier::activated, [&signalled]() { ++signalled; });
    (void)::write(pair[0], "a", 1);
  });
  thread.start();
  ASSERT_TRUE(finishes(thread));
  EXPECT_EQ(got, QByteArray("ab"));
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(signalled, 0);
  EXPECT_EQ(afterDisable, 0);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(EpollEventDispatcher, RemainingTimeAndRegisteredTimers)
{
  int remaining = -2;
  int listed = 0;
  LoopThread thread([&](LoopThread& t) {
    auto* timer = new QTimer(t.m_context);
    timer->start(500);
    remaining = timer->remainingTime();
    listed = QAbstractEventDispatcher::instance()->registeredTimers(timer).size();
    timer->stop();
    QTimer::singleShot(0, t.m_context, [&t]() { t.quit(); });
  });
  thread.start();
  ASSERT_TRUE(finishes(thread));
  EXPECT_GT(remaining, 400);
  EXPECT_LE(remaining, 500);
  EXPECT_EQ(listed, 1);
}

// A socket that is ready again in every pass (its handler answers itself)
// never lets the loop wait for its timers' time-out: a pass that events end
// early skips the timers' clock, and the timers still fire while the
// sockets keep the loop busy.
TEST(EpollEventDispatcher, TimersFireWhileSocketsKeepEveryPassBusy)
{
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  int64_t reads = 0;
  int timerRuns = 0;
  bool busyAtFifthRun = false;
  bool busy = true;
  QElapsedTimer clock;
  LoopThread thread([&](LoopThread& t) {
    auto* reader = new Torvik::DirectSocketNotifier(
      pair[1], QSocketNotifier::Read,
      [&]() {
        char byte = 0;
        while (::read(pair[1], &byte, 1) == 1)
          ++reads;
        // Ready again at once, for two seconds at most.
        if (busy && clock.elapsed() < 2000)
          (void)::write(pair[0], "x", 1);
        else
          busy = false;
      },
      t.m_context);
    (void)reader;
    auto* timer = new QTimer(t.m_context);
    QObject::connect(timer, &QTimer::timeout, [&, timer]() {
      if (++timerRuns == 5)
      {
        busyAtFifthRun = busy;
        busy = false;
        timer->stop();
        t.quit();
      }
    });
    clock.start();
    timer->start(20);
    (void)::write(pair[0], "x", 1);
  });
  thread.start();
  ASSERT_TRUE(finishes(thread));
  EXPECT_EQ(timerRuns, 5);
  EXPECT_TRUE(busyAtFifthRun) << "the timer waited for the socket to go quiet";
  EXPECT_GT(reads, 5);
  EXPECT_LT(clock.elapsed(), 1500);
  ::close(pair[0]);
  ::close(pair[1]);
}

// Handlers added for the moment before the loop waits run before each wait
// and when the wait is announced, no longer once removed; awake() reaches a
// receiver connected while the loop runs.
TEST(EpollEventDispatcher, AboutToBlockHandlersAndAwakeReceivers)
{
  struct Counts
  {
    std::atomic<int> handler{0};
    std::atomic<int> awake{0};
  } counts;
  int afterRemoval = -1;
  int announced = -1;
  auto count = [](void* c) { ++static_cast<Counts*>(c)->handler; };
  // Waits for the handler's count from another thread, for ten seconds at
  // most (the loop thread may not run for a while on a busy machine).
  const auto reaches = [&counts](int n) {
    QElapsedTimer clock;
    clock.start();
    while (counts.handler.load() < n && clock.elapsed() < 10000)
      std::this_thread::yield();
    return counts.handler.load() >= n;
  };
  std::thread waker;
  LoopThread thread([&](LoopThread& t) {
    auto* dispatcher = qobject_cast<Torvik::EpollEventDispatcher*>(QAbstractEventDispatcher::instance());
    ASSERT_TRUE(dispatcher);
    dispatcher->addAboutToBlockHandler(count, &counts);
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, t.m_context, [&counts]() { ++counts.awake; });
    // Three waits at least: each wake-up comes once the loop has announced
    // the wait before it, so no two can fall into one pass.
    waker = std::thread([&, dispatcher, context = t.m_context]() {
      for (int waits = 1; waits <= 3; ++waits)
      {
        if (!reaches(waits))
          break;
        dispatcher->wakeUp();
      }
      (void)reaches(4);
      QMetaObject::invokeMethod(
        context,
        [&, dispatcher]() {
          const int before = counts.handler.load();
          dispatcher->announceWait();
          announced = counts.handler.load() - before;
          dispatcher->removeAboutToBlockHandler(count, &counts);
          afterRemoval = counts.handler.load();
          QTimer::singleShot(10, t.m_context, [&t]() { t.quit(); });
        },
        Qt::QueuedConnection);
    });
  });
  thread.start();
  ASSERT_TRUE(finishes(thread));
  if (waker.joinable())
    waker.join();
  EXPECT_GE(afterRemoval, 4);
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(counts.handler.load(), afterRemoval);
  EXPECT_GT(counts.awake.load(), 0);
}

// A timer that an about-to-block handler starts bounds the wait right after
// it: with no other timer and nothing posted, the loop still wakes for it.
TEST(EpollEventDispatcher, TimerStartedBeforeTheWaitBoundsIt)
{
  struct Arming
  {
    QTimer* timer = nullptr;
    int armed = 0;
  } arming;
  auto arm = [](void* a) {
    auto* state = static_cast<Arming*>(a);
    if (state->armed++ == 0)
      state->timer->start(5);
  };
  bool fired = false;
  Torvik::EpollEventDispatcher* used = nullptr;
  LoopThread thread([&](LoopThread& t) {
    used = qobject_cast<Torvik::EpollEventDispatcher*>(QAbstractEventDispatcher::instance());
    ASSERT_TRUE(used);
    arming.timer = new QTimer(t.m_context);
    arming.timer->setSingleShot(true);
    QObject::connect(arming.timer, &QTimer::timeout, t.m_context, [&fired, &t, &arm, &arming, &used]() {
      fired = true;
      used->removeAboutToBlockHandler(arm, &arming);
      t.quit();
    });
    used->addAboutToBlockHandler(arm, &arming);
  });
  thread.start();
  const bool finished = finishes(thread, 10000);
  if (!finished)
  {
    // The loop sleeps without a bound: wake it so the thread can end.
    thread.quit();
    thread.wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(fired);
  EXPECT_GE(arming.armed, 1);
}

// An event posted while a pass is interrupted is sent by the next pass,
// though the interrupted one took the wake-up that announced it.
TEST(EpollEventDispatcher, EventPostedWithAnInterruptIsSentByTheNextPass)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread checker cannot see Qt's hand-over of posted events through this dispatcher";
#endif
  std::atomic<QObject*> context{nullptr};
  std::atomic<QAbstractEventDispatcher*> dispatcher{nullptr};
  LoopThread thread([&](LoopThread& t) {
    dispatcher = QAbstractEventDispatcher::instance();
    context = t.m_context;
  });
  thread.start();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return context.load() != nullptr; })) << "the loop thread did not start";
  constexpr int ROUNDS = 200;
  std::atomic<int> received{0};
  for (int i = 0; i < ROUNDS; ++i)
  {
    // The interrupt first: the pass it ends may take the post's wake-up too.
    dispatcher.load()->interrupt();
    const auto receive = [&received]() { ++received; };
    QMetaObject::invokeMethod(context.load(), receive, Qt::QueuedConnection);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return received.load() == i + 1; }, 5000)) << "round " << i;
  }
  const auto quit = [&thread]() { thread.quit(); };
  QMetaObject::invokeMethod(context.load(), quit, Qt::QueuedConnection);
  ASSERT_TRUE(finishes(thread));
  EXPECT_EQ(received.load(), ROUNDS);
}

// Many direct notifiers ready in one pass, whose handlers delete the state
// and the notifiers of sockets that are still to come in that pass and open
// new sockets (the descriptor table grows meanwhile): each live socket's
// handler runs once, with its own state, and none runs once deleted.
TEST(EpollEventDispatcher, DirectHandlersMayDropLaterSocketsOfTheirPass)
{
  constexpr int SOCKETS = 48;
  struct Reader
  {
    int index = 0;
    int fd = -1;
    Torvik::DirectSocketNotifier* notifier = nullptr;
    const std::function<void(Reader*)>* handler = nullptr;
  };
  std::vector<std::array<int, 2>> pairs(SOCKETS);
  for (auto& pair : pairs)
  {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair.data()), 0);
    ASSERT_EQ(::write(pair[0], "x", 1), 1);
  }
  std::vector<Reader*> readers(SOCKETS, nullptr);
  std::vector<int> runs(SOCKETS, 0);
  std::vector<bool> dropped(SOCKETS, false);
  std::vector<bool> wrongState(SOCKETS, false);
  std::vector<std::array<int, 2>> opened;
  std::vector<Torvik::DirectSocketNotifier*> idle;
  int handled = 0;
  std::function<void(Reader*)> handler;
  const Torvik::DirectSocketNotifier::Function call = [](void* context) {
    auto* reader = static_cast<Reader*>(context);
    (*reader->handler)(reader);
  };
  LoopThread thread([&](LoopThread& t) {
    handler = [&](Reader* reader) {
      const int i = reader->index;
      if (dropped[size_t(i)] || readers[size_t(i)] != reader)
        wrongState[size_t(i)] = true;
      ++runs[size_t(i)];
      char buffer[16];
      while (::read(reader->fd, buffer, sizeof(buffer)) > 0)
      {
      }
      reader->notifier->setEnabled(false);
      // Every third socket drops the next two and opens a few new ones,
      // which take numbers past the table's end.
      if (i % 3 == 0)
      {
        for (int j = i + 1; j < std::min(i + 3, SOCKETS); ++j)
        {
          if (dropped[size_t(j)])
            continue;
          dropped[size_t(j)] = true;
          delete readers[size_t(j)]->notifier;
          delete readers[size_t(j)];
          readers[size_t(j)] = nullptr;
        }
        for (int k = 0; k < 4; ++k)
        {
          std::array<int, 2> fresh{};
          if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fresh.data()) != 0)
            continue;
          opened.push_back(fresh);
          idle.push_back(new Torvik::DirectSocketNotifier(
            fresh[1], QSocketNotifier::Read, [&wrongState]() { wrongState[0] = true; }, t.m_context));
        }
      }
      if (++handled == SOCKETS / 3)
        QTimer::singleShot(50, t.m_context, [&t]() { t.quit(); });
    };
    for (int i = 0; i < SOCKETS; ++i)
    {
      auto* reader = new Reader{i, pairs[size_t(i)][1], nullptr, &handler};
      reader->notifier = new Torvik::DirectSocketNotifier(reader->fd, QSocketNotifier::Read, call, reader, t.m_context);
      readers[size_t(i)] = reader;
    }
  });
  thread.start();
  ASSERT_TRUE(finishes(thread));
  for (int i = 0; i < SOCKETS; ++i)
  {
    EXPECT_FALSE(wrongState[size_t(i)]) << "socket " << i;
    if (i % 3 == 0)
      EXPECT_EQ(runs[size_t(i)], 1) << "socket " << i;
    else
      EXPECT_LE(runs[size_t(i)], 1) << "socket " << i;
    delete readers[size_t(i)];
  }
  EXPECT_EQ(opened.size(), size_t(SOCKETS / 3 * 4));
  for (auto& pair : pairs)
  {
    ::close(pair[0]);
    ::close(pair[1]);
  }
  for (auto& pair : opened)
  {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}
