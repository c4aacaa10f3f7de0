// main.cpp - the test program of the REST core: a Qt application (the engine
// and the REST object work on the main thread), logging set up, and workers
// for the background scheduler, and the private PostgreSQL cluster (the
// one CTest's fixture started, else one of the program's own). Each run gets
// a temporary folder of its own, so that the front end's upload folders of
// tests running in parallel processes never meet.
#include "support/TandelTestSupport.hpp"

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  // Before any thread starts: the front end and the upload check read TMPDIR.
  const QByteArray parent = qEnvironmentVariableIsSet("TMPDIR") ? qgetenv("TMPDIR") : QByteArray("/tmp");
  QByteArray temporary = parent + "/callory-tests-XXXXXX";
  if (!mkdtemp(temporary.data()))
  {
    std::perror("mkdtemp");
    return 1;
  }
  // Others may pass through, as through /tmp: the private database
  // cluster's own folder below it belongs to the database's user.
  QFile::setPermissions(QFile::decodeName(temporary),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
  qputenv("TMPDIR", temporary);
  // The installation's document types come from the source tree.
  if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
    qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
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
  QDir(QFile::decodeName(temporary)).removeRecursively();
  return result;
}
