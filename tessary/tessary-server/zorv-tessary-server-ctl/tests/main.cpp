// main.cpp - the test program of the server core: a Qt application (the
// engine posts work to the main thread), logging, workers for the background
// scheduler, the installed resources of the source tree and the private
// PostgreSQL cluster.
#include "support/TandelTestSupport.hpp"

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
    qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
#ifndef __SANITIZE_THREAD__
  QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
#endif
  // The programs under test keep their crash reports in the local
  // application data folder, which for root is /var/lib: a folder of the
  // run's own instead.
  QTemporaryDir localAppData;
  if (!qEnvironmentVariableIsSet("ZORV_LOCAL_APP_DATA_DIR"))
    qputenv("ZORV_LOCAL_APP_DATA_DIR", QFile::encodeName(localAppData.path()));
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  const std::shared_ptr<Torvik::BGThread> background = Torvik::BGThread::instance();
  background->run(2);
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
