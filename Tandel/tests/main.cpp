// main.cpp - the test program of Tandel: a Qt application (the storage posts
// to the main thread), logging set up, and the private PostgreSQL cluster.
#include "support/TandelTestSupport.hpp"

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>


int main(int argc, char** argv)
{
  // The migration files of the source tree serve as the installed ones.
  if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
    qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
  // The server's event dispatcher: epoll instead of poll over every socket.
  // Not under the thread checker: it cannot see the hand-over of posted
  // events through Qt's own locks and the dispatcher's eventfd (Qt's default
  // dispatcher hands them over through a pthread lock of GLib, which it sees).
#ifndef __SANITIZE_THREAD__
  QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
#endif
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  // Listing the tests (as CTest's discovery does) needs no database.
  if (!::testing::GTEST_FLAG(list_tests))
    TandelTest::ensureCluster();
  const int result = RUN_ALL_TESTS();
  // The I/O workers' tasks end before the statics do: a task still
  // running could hold the last reference to a test's server objects.
  Torvik::BGThread::shutdownIoThreadPool();
  TandelTest::stopOwnCluster();
  return result;
}
