// main.cpp - the test program of the folder view: a Qt application (the engine
// posts work to the main thread), logging set up, workers for the background
// scheduler that exports, imports and asset copies run on, and the private
// PostgreSQL cluster (the one CTest's fixture started, else one of the
// program's own).
#include "support/TandelTestSupport.hpp"

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  const std::shared_ptr<Torvik::BGThread> background = Torvik::BGThread::instance();
  background->run(2);
  // Listing the tests (as CTest's discovery does) needs no database.
  if (!::testing::GTEST_FLAG(list_tests))
    TandelTest::ensureCluster();
  const int result = RUN_ALL_TESTS();
  // The I/O workers' tasks end before the statics do: a task still
  // running could hold the last reference to a test's server objects.
  Torvik::BGThread::shutdownIoThreadPool();
  background->shutdown();
  TandelTest::stopOwnCluster();
  return result;
}
