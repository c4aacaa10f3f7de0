// main.cpp - the test program of the server program's commands: a Qt
// application (the REST client polls its events), logging, and the private
// PostgreSQL cluster.
#include "support/TandelTestSupport.hpp"

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  // The migration files of the source tree serve as the installed ones.
  if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
    qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
  // The programs under test keep their crash reports in the local
  // application data folder, which for root is /var/lib: a folder of the
  // run's own instead.
  QTemporaryDir localAppData;
  if (!qEnvironmentVariableIsSet("ZORV_LOCAL_APP_DATA_DIR"))
    qputenv("ZORV_LOCAL_APP_DATA_DIR", QFile::encodeName(localAppData.path()));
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
