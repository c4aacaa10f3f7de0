// ThreadTest.cpp - named threads: start, join, restart, and thread names.
#include <Torvik/sync/Semaphore.hpp>
#include <Torvik/thread/QThreadWrapper.hpp>
#include <Torvik/thread/Thread.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using namespace Torvik;

namespace
{
  // 29 bytes; a two-byte character straddles the system's 15-byte cut.
  const char* const s_longName = "Long worker 12\xc3\xa4 and some more";

  /// Runs a function as its body.
  class FunctionThread : public Thread
  {
  public:
    FunctionThread(const QString& name, std::function<void()> body) : Thread(name), m_body(std::move(body)) {}
    ~FunctionThread() override { waitEnd(0); }

    void childLoop() override { m_body(); }

  private:
    std::function<void()> m_body;
  };

  /// The kernel's name of the calling thread.
  QByteArray systemThreadName()
  {
    QFile comm(QStringLiteral("/proc/thread-self/comm"));
    if (!comm.open(QIODevice::ReadOnly))
      return QByteArray("<unreadable>");
    return comm.readAll().trimmed();
  }
}

TEST(ThreadTest, WaitEndOnANeverStartedThread)
{
  FunctionThread thread(QStringLiteral("Idle"), [] {});
  EXPECT_FALSE(thread.isRunning());
  EXPECT_TRUE(thread.waitEnd(0));
  EXPECT_TRUE(thread.waitEnd(100));
}

// The body runs on its own thread under the full name; the kernel gets the
// first 15 bytes cut at a character boundary; the thread can run again.
TEST(ThreadTest, RunsNamedAndRestarts)
{
  std::atomic<int> runs = 0;
  QByteArray nameInside;
  QByteArray systemName;
  void* idInside = nullptr;
  FunctionThread thread(QString::fromUtf8(s_longName), [&] {
    nameInside = Thread::currentThreadName();
    systemName = systemThreadName();
    idInside = Thread::currentThreadId();
    ++runs;
  });
  thread.run();
  ASSERT_TRUE(thread.waitEnd(-1));
  EXPECT_FALSE(thread.isRunning());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(nameInside, QByteArray(s_longName));
  EXPECT_EQ(systemName, QByteArray("Long worker 12"));
  EXPECT_NE(idInside, Thread::currentThreadId());

  thread.setName(QStringLiteral("Renamed"));
  thread.run();
  ASSERT_TRUE(thread.waitEnd(0));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(nameInside, QByteArray("Renamed"));
}

// A running thread is found by id; once it has ended its id no longer carries the name.
TEST(ThreadTest, ThreadNameByIdAndTimedWaitEnd)
{
  Semaphore started;
  Semaphore finish;
  std::atomic<void*> id = nullptr;
  FunctionThread thread(QStringLiteral("Lookup target with a long name"), [&] {
    id = Thread::currentThreadId();
    started.release(1);
    finish.acquire(1);
  });
  thread.run();
  thread.run(); // already running: nothing happens
  started.acquire(1);
  EXPECT_TRUE(thread.isRunning());
  EXPECT_EQ(Thread::threadName(id), QByteArray("Lookup target with a long name"));
  EXPECT_FALSE(thread.waitEnd(20));

  finish.release(1);
  ASSERT_TRUE(thread.waitEnd(0));
  // The entry goes when the system thread exits, which is a moment after Qt
  // reports the end.
  const QByteArray numbered = "#" + QByteArray::number((qulonglong)(uintptr_t)id.load());
  for (int i = 0; i < 1000 && Thread::threadName(id) != numbered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Thread::threadName(id), numbered);
}

TEST(ThreadTest, UnnamedThreadsShowTheirId)
{
  QByteArray name;
  void* id = nullptr;
  std::thread([&] {
    name = Thread::currentThreadName();
    id = Thread::currentThreadId();
  }).join();
  EXPECT_EQ(name, "#" + QByteArray::number((qulonglong)(uintptr_t)id));
}

// The main thread is "Main thread" until named; by id it stays "Main thread" even then.
TEST(ThreadTest, MainThreadNames)
{
  ASSERT_EQ(ThreadChecks::mainThreadId, Thread::currentThreadId());
  EXPECT_EQ(Thread::currentThreadName(), QByteArray("Main thread"));
  EXPECT_EQ(Thread::threadName(ThreadChecks::mainThreadId), QByteArray("Main thread"));

  const QByteArray systemName = systemThreadName();
  Thread::setCurrentThreadName(QStringLiteral("Test driver thread"));
  EXPECT_EQ(Thread::currentThreadName(), QByteArray("Test driver thread"));
  EXPECT_EQ(Thread::threadName(ThreadChecks::mainThreadId), QByteArray("Main thread"));

  // An empty name removes ours; put the kernel's back as it was.
  Thread::setCurrentThreadName(QString());
  pthread_setname_np(pthread_self(), systemName.constData());
  EXPECT_EQ(Thread::currentThreadName(), QByteArray("Main thread"));
}

TEST(ThreadTest, QThreadWrapperNamesThenRunsTheBody)
{
  class Wrapper : public QThreadWrapper
  {
  public:
    // Under a lock of our own: the thread checker cannot see the order that
    // Qt's wait() gives, its library not being instrumented.
    std::mutex lock;
    QByteArray nameInside;

  protected:
    void runImpl() override
    {
      const std::lock_guard guard(lock);
      nameInside = Thread::currentThreadName();
    }
  };
  Wrapper wrapper;
  wrapper.setObjectName(QStringLiteral("Pool:3 of the tests"));
  wrapper.start();
  ASSERT_TRUE(wrapper.wait());
  const std::lock_guard guard(wrapper.lock);
  EXPECT_EQ(wrapper.nameInside, QByteArray("Pool:3 of the tests"));
}
