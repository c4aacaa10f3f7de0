// ServerProgramStopTest.cpp - the server program zorv-tessary-server as a child
// process, stopped: by SIGTERM (then a backup of it restores), SIGINT and
// SIGHUP with exit code 0, by a second signal at once with 1, and by a lost
// database with 100 after its stop.
#include "TessaryServerProgramTestSupport.hpp"
#include "support/OwnPgCluster.hpp"
#include "support/RawEngineClient.hpp"

#include <TestSupport/FreePort.hpp>

#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <csignal>
#include <optional>

namespace TessaryProgramTest
{
  using TestSupport::freePort;

  // A server on the JSON example serves a guest, ends with 0 on SIGTERM after
  // its stop has run; a backup of it then restores through the program (the
  // program's lock and the backup job's own lock agree).
  TEST_F(ServerProgramTest, SigtermStopsWithZeroThenBackupRestores)
  {
    const uint16_t port = freePort();
    const QString config = writeJsonConfig(dir.path(), port);
    ASSERT_FALSE(config.isEmpty());
    {
      RunningServer server(ProgramPath, {QStringLiteral("--server-config"), config}, env);
      ASSERT_TRUE(server.waitStarted(dir.path(), port)) << logText(dir.path()).toStdString();
      expectGuestLogin(port);
      // A second instance on the same file is refused while this one runs.
      const Result second = runProgram({QStringLiteral("--server-config"), config}, env);
      EXPECT_EQ(second.exitCode, 1);
      EXPECT_TRUE(second.err.contains(QStringLiteral("already running")));
      server.signal(SIGTERM);
      EXPECT_EQ(server.waitExit(), std::optional<int>(0));
    }
    const QString log = logText(dir.path());
    EXPECT_TRUE(log.contains(QStringLiteral("Stop signal received"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Shutting down Zorv Tessary server"))) << log.toStdString();

    const QString backupFolder = dir.filePath(QStringLiteral("backup-2"));
    const QStringList base{QStringLiteral("--server-config"), config};
    const Result backup =
      runProgram(base + QStringList{QStringLiteral("--backup"), QStringLiteral("--backup-path"), backupFolder}, env);
    ASSERT_EQ(backup.exitCode, 0) << backup.err.toStdString();
    const Result restore =
      runProgram(base + QStringList{QStringLiteral("--restore"), QStringLiteral("--backup-path"), backupFolder}, env);
    EXPECT_EQ(restore.exitCode, 0) << restore.err.toStdString();
    EXPECT_FALSE(restore.err.contains(QStringLiteral("instance lock"))) << restore.err.toStdString();
  }

  // SIGINT and SIGHUP end the server as SIGTERM does: stop runs, exit 0.
  TEST_F(ServerProgramTest, InterruptAndHangupStopWithZero)
  {
    for (const int number : {SIGINT, SIGHUP})
    {
      SCOPED_TRACE(number);
      QTemporaryDir run;
      ASSERT_TRUE(run.isValid());
      const uint16_t port = freePort();
      const QString config = writeJsonConfig(run.path(), port);
      ASSERT_FALSE(config.isEmpty());
      RunningServer server(ProgramPath, {QStringLiteral("--server-config"), config}, childEnvironment(run.path()));
      ASSERT_TRUE(server.waitStarted(run.path(), port)) << logText(run.path()).toStdString();
      server.signal(number);
      EXPECT_EQ(server.waitExit(), std::optional<int>(0));
      EXPECT_TRUE(logText(run.path()).contains(QStringLiteral("Shutting down Zorv Tessary server")));
    }
  }

  // A second signal while the server stops ends it at once with 1.
  TEST_F(ServerProgramTest, SecondSignalExitsWithOne)
  {
    const uint16_t port = freePort();
    const QString config = writeJsonConfig(dir.path(), port);
    ASSERT_FALSE(config.isEmpty());
    RunningServer server(ProgramPath, {QStringLiteral("--server-config"), config}, env);
    ASSERT_TRUE(server.waitStarted(dir.path(), port)) << logText(dir.path()).toStdString();
    // Two different signals, so that the second is not merged into the first
    // while that one is pending.
    server.signal(SIGTERM);
    server.signal(SIGINT);
    EXPECT_EQ(server.waitExit(), std::optional<int>(1));
  }

  // The database goes away under a running server: the program ends with 100,
  // and its stop has run first.
  TEST_F(ServerProgramTest, DatabaseLossEndsWith100AfterStop)
  {
    TandelTest::OwnPgCluster cluster;
    ASSERT_TRUE(cluster.started);
    const uint16_t port = freePort();
    const QString config = writeJsonConfig(dir.path(), port);
    ASSERT_FALSE(config.isEmpty());
    {
      QSettings ini(config, QSettings::IniFormat);
      ini.setValue(QStringLiteral("json-storage/enabled"), false);
      ini.setValue(QStringLiteral("sql/enabled"), true);
      ini.setValue(QStringLiteral("sql/hostname"), cluster.host);
      ini.setValue(QStringLiteral("sql/port"), cluster.port);
      ini.setValue(QStringLiteral("sql/databasename"), QStringLiteral("postgres"));
      ini.setValue(QStringLiteral("sql/username"), cluster.user);
      ini.setValue(QStringLiteral("sql/password"), cluster.password);
    }
    RunningServer server(ProgramPath, {QStringLiteral("--server-config"), config}, env);
    ASSERT_TRUE(server.waitStarted(dir.path(), port, 120000)) << logText(dir.path()).toStdString();
    expectGuestLogin(port);
    ASSERT_TRUE(cluster.crash());
    // The next database work (a login's bookkeeping) meets the lost connection.
    std::optional<int> code;
    for (int attempt = 0; attempt < 20 && !code; ++attempt)
    {
      if (server.process.state() == QProcess::Running)
      {
        RawEngine::Client client;
        if (client.connectTo(port, 2000))
          (void)client.login(QByteArray(), QByteArray(), 2000);
      }
      code = server.waitExit(1000);
    }
    const QString log = logText(dir.path());
    EXPECT_EQ(code, std::optional<int>(100)) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Shutting down Zorv Tessary server"))) << log.toStdString();
  }
} // namespace TessaryProgramTest
