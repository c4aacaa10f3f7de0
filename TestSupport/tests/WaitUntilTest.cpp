// Tests of the event-loop wait.
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// A condition that never holds ends the wait at the deadline with false,
// after asking the condition more than once.
TEST(WaitUntil, ReturnsFalseAtTheDeadline)
{
  int asked = 0;
  EXPECT_FALSE(TestSupport::waitUntil([&] { return ++asked < 0; }, 30));
  EXPECT_GT(asked, 1);
}

// A condition that an event posted to this thread makes true ends the wait
// with true: the wait delivers posted events, from this thread or another.
TEST(WaitUntil, ReturnsTrueOnceAPostedEventMadeTheConditionHold)
{
  bool fromHere = false;
  QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { fromHere = true; }, Qt::QueuedConnection);
  EXPECT_FALSE(fromHere);
  EXPECT_TRUE(TestSupport::waitUntil([&] { return fromHere; }));

  std::atomic<bool> fromThread = false;
  std::thread poster(
    [&] { QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { fromThread = true; }, Qt::QueuedConnection); });
  EXPECT_TRUE(TestSupport::waitUntil([&] { return fromThread.load(); }));
  poster.join();
}
