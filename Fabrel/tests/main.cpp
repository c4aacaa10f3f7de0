// main.cpp - the test program of the data model: a Qt application (the
// engine posts work to the main thread), logging set up, and workers for
// the background scheduler.
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  // Workers for the background scheduler that asset imports run on.
  const std::shared_ptr<Torvik::BGThread> background = Torvik::BGThread::instance();
  background->run(2);
  const int result = RUN_ALL_TESTS();
  // The I/O workers' tasks end before the statics do: a task still
  // running could hold the last reference to a test's server objects.
  Torvik::BGThread::shutdownIoThreadPool();
  background->shutdown();
  return result;
}
