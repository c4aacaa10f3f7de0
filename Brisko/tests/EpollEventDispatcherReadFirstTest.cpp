// The epoll event dispatcher's read-first set (a marked socket read ahead
// of a full ready list, bounded so that the others keep their turn) and its
// gathering waits (reads gathered for a while after a large fan-out, ended
// early by posts and read-first sockets), under a real QThread event loop
// over socket pairs.
#include "EpollLoopThread.hpp"

#include <TestSupport/ThreadState.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Torvik/net/DirectSocketNotifier.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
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

namespace
{
  /// How a read-first test marks its writers: each row of the table below.
  enum class Marking
  {
    Marked,
    MarkedWhileDisabled,
    MarkedThenUnmarked,
  };

  struct ReadFirstRow
  {
    const char* name;
    Marking marking;
    /// The writer's handler must run among the first this many.
    size_t latestPosition;
  };
}

// A socket marked read-first is read ahead of a full ready list that became
// ready before it; the mark survives the notifier's disabling, and an
// unmarked socket waits its turn again.
TEST(EpollEventDispatcher, ReadFirstSocketIsReadAheadOfTheReadyList)
{
  constexpr int READERS = 200;
  const ReadFirstRow rows[] = {
    {"marked", Marking::Marked, 17},
    {"marked while disabled", Marking::MarkedWhileDisabled, 17},
    {"marked then unmarked", Marking::MarkedThenUnmarked, READERS + 1},
  };
  for (const ReadFirstRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    std::vector<std::array<int, 2>> pairs(READERS + 1);
    for (auto& pair : pairs)
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair.data()), 0);
    // -1 is the writer, the readers are 0..READERS-1.
    std::vector<int> order;
    LoopThread thread([&](LoopThread& t) {
      QObject* context = t.m_context;
      auto handler = [&, context](int index, int fd) {
        return [&, context, index, fd]() {
          // A read-first socket is also in the ready list, where its
          // handler finds nothing more to read: only reads count.
          char buffer[16];
          bool got = false;
          while (::read(fd, buffer, sizeof(buffer)) > 0)
            got = true;
          if (!got)
            return;
          order.push_back(index);
          if (order.size() == size_t(READERS + 1))
            QTimer::singleShot(0, context, [&t]() { t.quit(); });
        };
      };
      for (int i = 0; i < READERS; ++i)
        new Torvik::DirectSocketNotifier(pairs[size_t(i)][1], QSocketNotifier::Read, handler(i, pairs[size_t(i)][1]),
                                         context);
      const int writerFd = pairs[READERS][1];
      auto* writer = new Torvik::DirectSocketNotifier(writerFd, QSocketNotifier::Read, handler(-1, writerFd), context);
      if (row.marking == Marking::MarkedWhileDisabled)
        writer->setEnabled(false);
      writer->setReadFirst(true);
      if (row.marking == Marking::MarkedWhileDisabled)
        writer->setEnabled(true);
      if (row.marking == Marking::MarkedThenUnmarked)
        writer->setReadFirst(false);
      EXPECT_EQ(writer->readsFirst(), row.marking != Marking::MarkedThenUnmarked);
      // The readers become ready first, the writer last: in the ready
      // list it comes after all of them.
      for (int i = 0; i < READERS; ++i)
        (void)::write(pairs[size_t(i)][0], "a", 1);
      (void)::write(pairs[READERS][0], "w", 1);
    });
    thread.start();
    ASSERT_TRUE(finishes(thread));
    ASSERT_EQ(order.size(), size_t(READERS + 1));
    const size_t position = size_t(std::find(order.begin(), order.end(), -1) - order.begin()) + 1;
    EXPECT_LE(position, row.latestPosition);
    if (row.marking == Marking::MarkedThenUnmarked)
    {
      EXPECT_EQ(position, size_t(READERS + 1));
    }
    for (auto& pair : pairs)
    {
      ::close(pair[0]);
      ::close(pair[1]);
    }
  }
}

// Read-first sockets that never run dry (peers that send without end) take
// a bounded share of each pass: the ready list's sockets are all read
// within a few of their handlers each per sixteen of the list's.
TEST(EpollEventDispatcher, ReadFirstSocketsThatNeverRunDryLeaveTheOthersTheirTurn)
{
  constexpr int READERS = 200;
  constexpr int WRITERS = 8;
  std::vector<std::array<int, 2>> pairs(READERS + WRITERS);
  for (auto& pair : pairs)
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair.data()), 0);
  for (int i = 0; i < READERS; ++i)
    ASSERT_EQ(::write(pairs[size_t(i)][0], "a", 1), 1);
  // Far more than the test reads, one byte per call.
  const std::string flood(4096, 'w');
  for (int w = 0; w < WRITERS; ++w)
    ASSERT_EQ(::write(pairs[size_t(READERS + w)][0], flood.data(), flood.size()), ssize_t(flood.size()));
  int readersDone = 0;
  int writerCallsBeforeLastReader = 0;
  LoopThread thread([&](LoopThread& t) {
    QObject* context = t.m_context;
    for (int i = 0; i < READERS; ++i)
    {
      const int fd = pairs[size_t(i)][1];
      new Torvik::DirectSocketNotifier(
        fd, QSocketNotifier::Read,
        [&, fd, context]() {
          char buffer[16];
          (void)::read(fd, buffer, sizeof(buffer));
          if (++readersDone == READERS)
            QTimer::singleShot(0, context, [&t]() { t.quit(); });
        },
        context);
    }
    for (int w = 0; w < WRITERS; ++w)
    {
      const int fd = pairs[size_t(READERS + w)][1];
      auto* writer = new Torvik::DirectSocketNotifier(
        fd, QSocketNotifier::Read,
        [&, fd]() {
          char byte;
          (void)::read(fd, &byte, 1);
          if (readersDone < READERS)
            ++writerCallsBeforeLastReader;
        },
        context);
      writer->setReadFirst(true);
    }
  });
  thread.start();
  ASSERT_TRUE(finishes(thread));
  EXPECT_EQ(readersDone, READERS);
  // One look per sixteen of the list (and one before it) takes four at
  // most; each writer is in the list once more.
  EXPECT_LE(writerCallsBeforeLastReader, (READERS / 16 + 1) * 4 + WRITERS);
  EXPECT_GT(writerCallsBeforeLastReader, 0);
  for (auto& pair : pairs)
  {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

namespace
{
  enum class GatherCase
  {
    /// No gathering: the byte wakes the wait.
    NotGathering,
    /// The byte comes during a gathering wait and nothing else wakes it.
    NothingElse,
    /// A byte ready before the gathering wait began.
    ReadyBefore,
    /// The byte comes during the wait, then a posted event.
    ThenPosted,
    /// The byte comes during the wait, then a read-first socket's byte.
    ThenReadFirst,
  };

  struct GatherRow
  {
    const char* name;
    GatherCase gatherCase;
  };

  int64_t steadyMicroseconds()
  {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
  }
}

// While a thread gathers its reads, a socket that becomes ready during its
// wait is read when the gathering ends, unless a posted event or a
// read-first socket ends the wait first (then in that same pass); what was
// ready before the wait is read at once.
namespace
{
  /// Whether thread `threadId` of this process sleeps in the system call
  /// `number` now.
  bool sleepsIn(int threadId, long number)
  {
    QFile file(QStringLiteral("/proc/self/task/%1/syscall").arg(threadId));
    if (!file.open(QIODevice::ReadOnly))
      return false;
    const QByteArray text = file.readAll();
    bool ok = false;
    const long current = text.left(text.indexOf(' ')).toLong(&ok);
    return ok && current == number;
  }
} // namespace

TEST(EpollEventDispatcher, ReadsGatheredDuringAWaitAreReadWhenItEnds)
{
  constexpr int GATHER_US = Torvik::EpollEventDispatcher::MAX_GATHER_US;
  const GatherRow rows[] = {
    {"not gathering", GatherCase::NotGathering},
    {"nothing else wakes the wait", GatherCase::NothingElse},
    {"ready before the wait", GatherCase::ReadyBefore},
    {"then a posted event", GatherCase::ThenPosted},
    {"then a read-first socket", GatherCase::ThenReadFirst},
  };
  for (const GatherRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    std::array<int, 2> reader{};
    std::array<int, 2> writer{};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, reader.data()), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, writer.data()), 0);
    // Closed only after the loop thread below has ended and its notifiers,
    // which still name these descriptors, are gone.
    struct Descriptors
    {
      std::array<int, 2>& reader;
      std::array<int, 2>& writer;
      ~Descriptors()
      {
        for (int fd : {reader[0], reader[1], writer[0], writer[1]})
          ::close(fd);
      }
    } descriptors{reader, writer};
    std::atomic<int> loopThreadId{0};
    std::atomic<int64_t> gatherEnd{0};
    // The pass count and time at which the reader was read, and at which
    // the wake-up (the posted event or the read-first socket) was handled.
    std::atomic<int> passes{0};
    std::atomic<int> readerPass{-1};
    std::atomic<int> wakePass{-1};
    std::atomic<int64_t> readerAt{0};
    std::atomic<int64_t> wakeAt{0};
    LoopThread thread([&](LoopThread& t) {
      QObject* context = t.m_context;
      auto* dispatcher = qobject_cast<Torvik::EpollEventDispatcher*>(t.eventDispatcher());
      ASSERT_NE(dispatcher, nullptr);
      QObject::connect(
        dispatcher, &QAbstractEventDispatcher::awake, context, [&passes]() { ++passes; }, Qt::DirectConnection);
      const auto readAll = [](int fd) {
        char buffer[16];
        bool got = false;
        while (::read(fd, buffer, sizeof(buffer)) > 0)
          got = true;
        return got;
      };
      new Torvik::DirectSocketNotifier(
        reader[1], QSocketNotifier::Read,
        [&, readAll, context]() {
          if (!readAll(reader[1]))
            return;
          readerAt = steadyMicroseconds();
          readerPass = passes.load();
          QTimer::singleShot(0, context, [&t]() { t.quit(); });
        },
        context);
      auto* first = new Torvik::DirectSocketNotifier(
        writer[1], QSocketNotifier::Read,
        [&, readAll]() {
          if (!readAll(writer[1]))
            return;
          wakeAt = steadyMicroseconds();
          wakePass = passes.load();
        },
        context);
      first->setReadFirst(true);
      if (row.gatherCase == GatherCase::ReadyBefore)
      {
        ASSERT_EQ(::write(reader[0], "r", 1), 1);
      }
      if (row.gatherCase != GatherCase::NotGathering)
      {
        gatherEnd = steadyMicroseconds() + GATHER_US;
        dispatcher->gatherReadsFor(GATHER_US);
      }
      loopThreadId = TestSupport::systemThreadId();
    });
    thread.start();
    ASSERT_TRUE(TestSupport::waitUntil([&]() { return loopThreadId.load() != 0; }));
    if (row.gatherCase != GatherCase::ReadyBefore)
    {
      // The byte comes while the loop sleeps in its wait: the gathering
      // wait itself where there is one (a slow build may sleep elsewhere
      // first, on its way there).
      if (row.gatherCase == GatherCase::NotGathering)
        ASSERT_TRUE(TestSupport::waitUntilBlocked(loopThreadId.load()));
      else
        ASSERT_TRUE(TestSupport::waitUntil([&]() { return sleepsIn(loopThreadId.load(), SYS_epoll_pwait2); }));
      ASSERT_EQ(::write(reader[0], "r", 1), 1);
      if (row.gatherCase == GatherCase::ThenPosted)
      {
        QMetaObject::invokeMethod(
          thread.m_context,
          [&]() {
            wakeAt = steadyMicroseconds();
            wakePass = passes.load();
          },
          Qt::QueuedConnection);
      }
      if (row.gatherCase == GatherCase::ThenReadFirst)
      {
        ASSERT_EQ(::write(writer[0], "w", 1), 1);
      }
    }
    ASSERT_TRUE(finishes(thread));
    ASSERT_GT(readerAt.load(), 0);
    switch (row.gatherCase)
    {
    case GatherCase::NothingElse:
      EXPECT_GE(readerAt.load(), gatherEnd.load());
      break;
    case GatherCase::ReadyBefore:
      EXPECT_LT(readerAt.load(), gatherEnd.load());
      break;
    case GatherCase::ThenPosted:
      EXPECT_LT(wakeAt.load(), gatherEnd.load());
      EXPECT_LT(readerAt.load(), gatherEnd.load());
#if defined(__SANITIZE_THREAD__)
      // The thread checker's build sends posted events only where a pass
      // starts: the next one after the sockets the wake-up let it read.
      EXPECT_EQ(readerPass.load() + 1, wakePass.load());
#else
      EXPECT_EQ(readerPass.load(), wakePass.load());
#endif
      break;
    case GatherCase::ThenReadFirst:
      EXPECT_LT(wakeAt.load(), gatherEnd.load());
      EXPECT_LT(readerAt.load(), gatherEnd.load());
      EXPECT_EQ(readerPass.load(), wakePass.load());
      break;
    case GatherCase::NotGathering:
      EXPECT_EQ(wakePass.load(), -1);
      break;
    }
  }
}
