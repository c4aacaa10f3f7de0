// ServerProgramTest.cpp - the server program zorv-tessary-server as a child
// process: its exit codes, the single-instance lock of the commands, the stop
// on a signal and on a lost database, and scripts/run.sh on the shipped JSON
// example with a native client logging in as guest.
#include "support/OwnPgCluster.hpp"
#include "support/RawEngineClient.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/backup/ServerBackup.hpp>
#include <Tandel/base/Settings.hpp>

#include <TestSupport/FreePort.hpp>
#include <Torvik/fs/LockFile.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
  const QString ProgramPath = QStringLiteral(ZORV_TESSARY_SERVER_PATH);

  using TestSupport::freePort;

  bool accepts(uint16_t port)
  {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
  }

  /// The children's environment: no crash handler, folders inside the test's
  /// own temporary folder.
  QProcessEnvironment childEnvironment(const QString& dir)
  {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
    env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), dir + QStringLiteral("/program-data"));
    env.insert(QStringLiteral("ZORV_LOCAL_APP_DATA_DIR"), dir + QStringLiteral("/local-app-data"));
    env.remove(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"));
    return env;
  }

  struct Result
  {
    int exitCode = -1;
    QString out;
    QString err;
  };

  Result runProgram(const QStringList& arguments, const QProcessEnvironment& env, int timeoutMs = 120000)
  {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(ProgramPath, arguments);
    Result result;
    if (!process.waitForFinished(timeoutMs))
    {
      process.kill();
      process.waitForFinished();
      result.err = QStringLiteral("(timed out)");
      return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
  }

  /// A configuration made from the shipped JSON example, with every folder
  /// and the port of this test.
  QString writeJsonConfig(const QString& dir, uint16_t port)
  {
    const QString path = dir + QStringLiteral("/server.ini");
    QFile::remove(path);
    if (!QFile::copy(QStringLiteral(ZORV_EXAMPLES_DIR "/zorv-tessary-server-json.ini.example"), path))
      return QString();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    QSettings ini(path, QSettings::IniFormat);
    ini.setValue(QStringLiteral("system/root"), dir + QStringLiteral("/root"));
    ini.setValue(QStringLiteral("system/asset-directory"), dir + QStringLiteral("/assets"));
    ini.setValue(QStringLiteral("system/mipmap-cache-directory"), dir + QStringLiteral("/mipmaps"));
    ini.setValue(QStringLiteral("system/log-path"), dir + QStringLiteral("/logs"));
    ini.setValue(QStringLiteral("system/port"), port);
    ini.setValue(QStringLiteral("system/external-url"), QStringLiteral("http://127.0.0.1:%1").arg(port));
    ini.setValue(QStringLiteral("tcp/port"), port);
    ini.setValue(QStringLiteral("json-storage/root-dir"), dir + QStringLiteral("/json-storage"));
    // These tests drive the engine's own native listener: plain TCP on the
    // port, without the front ends of the example's one-port TLS form.
    ini.setValue(QStringLiteral("system/ssl-enabled"), false);
    ini.setValue(QStringLiteral("rest-api/enabled"), false);
    ini.setValue(QStringLiteral("reverse-proxy/enabled"), false);
    ini.setValue(QStringLiteral("tcp/address"), QStringLiteral("127.0.0.1"));
    ini.sync();
    return path;
  }

  /// Everything the program logged into its log folder.
  QString logText(const QString& dir)
  {
    QString text;
    const QDir logs(dir + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files))
    {
      QFile file(logs.filePath(name));
      if (file.open(QIODevice::ReadOnly))
        text += QString::fromUtf8(file.readAll());
    }
    return text;
  }

  /// A child process whose descriptor limit (RLIMIT_NOFILE, soft and hard)
  /// is set between fork and exec when one is given.
  class LimitedProcess : public QProcess
  {
  public:
    std::optional<rlimit> fileLimit;

  protected:
    void setupChildProcess() override
    {
      // Only async-signal-safe calls here; a limit that cannot be set ends
      // the child, so no test runs on the wrong one.
      if (fileLimit && ::setrlimit(RLIMIT_NOFILE, &*fileLimit) != 0)
        ::_exit(126);
    }
  };

  /// A running server program; killed when the test ends early.
  class RunningServer
  {
  public:
    RunningServer(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
                  std::optional<rlimit> fileLimit = std::nullopt)
    {
      process.fileLimit = fileLimit;
      process.setProcessEnvironment(env);
      process.start(program, arguments);
    }
    ~RunningServer()
    {
      if (process.state() != QProcess::NotRunning)
      {
        process.kill();
        process.waitForFinished();
      }
    }

    /// Waits until the log in `dir` says the start is complete (the
    /// listener opens before the storage is ready) and the port accepts
    /// connections; false when the program ended or the time ran out.
    bool waitStarted(const QString& dir, uint16_t port, int timeoutMs = 60000)
    {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (std::chrono::steady_clock::now() < end)
      {
        if (process.state() == QProcess::NotRunning)
          return false;
        if (logText(dir).contains(QStringLiteral("] start complete")) && accepts(port))
          return true;
        process.waitForFinished(100);
      }
      return false;
    }

    /// The exit code, or nullopt when it did not end in time (or crashed).
    std::optional<int> waitExit(int timeoutMs = 60000)
    {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (process.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < end)
      {
        process.waitForFinished(50);
        QCoreApplication::processEvents();
      }
      if (process.state() != QProcess::NotRunning || process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
      return process.exitCode();
    }

    void signal(int number) const { ::kill(pid_t(process.processId()), number); }

    LimitedProcess process;
  };

  /// A guest login over the native protocol on 127.0.0.1.
  void expectGuestLogin(uint16_t port)
  {
    RawEngine::Client client;
    ASSERT_TRUE(client.connectTo(port)) << client.error().toStdString();
    const auto login = client.login();
    ASSERT_TRUE(login) << client.error().toStdString();
    EXPECT_EQ(login->credentials.result, 0);
    EXPECT_EQ(login->credentials.userId, 100);
    client.close();
  }

  class ServerProgramTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(dir.isValid());
      env = childEnvironment(dir.path());
    }

    QTemporaryDir dir;
    QProcessEnvironment env;
  };
} // namespace

// The answers that need no server: each row is one command line, its exit
// code and a text that must (or must not) be on standard output or in the log.
TEST_F(ServerProgramTest, ExitCodesOfArguments)
{
  const QString config = dir.filePath(QStringLiteral("missing.ini"));
  struct Row
  {
    QStringList arguments;
    int exitCode;
    QString expected;
    QString absent;
  };
  const QList<Row> rows = {
    {{QStringLiteral("--help")}, 0, QStringLiteral("Commands for managing users:"), QString()},
    {{QStringLiteral("--help"), QStringLiteral("--list-users")}, 0, QStringLiteral("--backup-path <path>"), QString()},
    {{QStringLiteral("--version")}, 0, QStringLiteral("Zorv Tessary wideshare server 26.09.5 ["), QString()},
    {{QStringLiteral("stray")}, 1, QStringLiteral("Invalid command line option: 'stray'"), QString()},
    {{QStringLiteral("--help"), QStringLiteral("stray")},
     1,
     QStringLiteral("Invalid command line option: 'stray'"),
     QStringLiteral("Usage:")},
    {{QStringLiteral("--change-name"), QStringLiteral("someone@example.org")},
     1,
     QStringLiteral("Missing an argument"),
     QString()},
    {{QStringLiteral("--change-email"), QStringLiteral("someone@example.org")},
     1,
     QStringLiteral("Missing an argument"),
     QString()},
    {{QStringLiteral("--create-user"), QStringLiteral("a@example.org"), QStringLiteral("Password-1"),
      QStringLiteral("second")},
     1,
     QStringLiteral("Invalid command line option: 'second'"),
     QStringLiteral("Password-1")},
    // A text option without its value leaves its name as a stray argument.
    {{QStringLiteral("--server-config")},
     1,
     QStringLiteral("Invalid command line option: '--server-config'"),
     QString()},
    {{QStringLiteral("--backup-skip"), QStringLiteral("db,pictures")},
     1,
     QStringLiteral("Invalid --backup-skip parameter pictures"),
     QString()},
    {{QStringLiteral("--backup"), QStringLiteral("--restore"), QStringLiteral("--backup-path"), dir.path()},
     1,
     QStringLiteral("Either specify --backup or --restore, not both"),
     QString()},
    // Verbosity comes before the check of the backup options: --verbose
    // wins over a module list, which is logged with its empty parts dropped.
    {{QStringLiteral("--verbose"), QStringLiteral("--verbose-modules"), QStringLiteral("Foo"),
      QStringLiteral("--backup-skip"), QStringLiteral("x")},
     1,
     QStringLiteral("Enabling verbose output"),
     QStringLiteral("Verbose debug output enabled for modules")},
    {{QStringLiteral("--verbose-modules"), QStringLiteral("Foo,,Bar"), QStringLiteral("--backup-skip"),
      QStringLiteral("x")},
     1,
     QStringLiteral("Verbose debug output enabled for modules: Foo, Bar"),
     QStringLiteral("Enabling verbose")},
    // A backup or restore of a configuration that does not exist.
    {{QStringLiteral("--backup")}, 1, QStringLiteral("Failed to parse"), QString()},
  };
  for (const Row& row : rows)
  {
    const Result result = runProgram(QStringList{QStringLiteral("--server-config"), config} + row.arguments, env);
    const QString all = result.out + result.err;
    SCOPED_TRACE(row.arguments.join(QLatin1Char(' ')).toStdString() + "\n" + all.toStdString());
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_TRUE(all.contains(row.expected));
    if (!row.absent.isEmpty())
    {
      EXPECT_FALSE(all.contains(row.absent));
    }
  }
  // The server-config option itself is consumed: without it the stray check
  // still applies to the other arguments.
  const Result usage = runProgram({QStringLiteral("--help")}, env);
  EXPECT_TRUE(usage.out.startsWith(QStringLiteral("Usage:\n\n  ") + ProgramPath + QStringLiteral(" [options]\n")))
    << usage.out.toStdString();
}

// The configuration file: the option, else ZORV_TESSARY_SERVER_CONFIG, else
// the default in the program-data folder.
TEST_F(ServerProgramTest, ConfigurationFileFromOptionEnvironmentOrDefault)
{
  const QString config = writeJsonConfig(dir.path(), freePort());
  ASSERT_FALSE(config.isEmpty());
  ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("json-storage"))));
  const QString other = dir.filePath(QStringLiteral("other.ini"));
  const QString defaultPath = dir.path() + QStringLiteral("/program-data/Vornell/tessary/zorv-tessary-server.ini");

  QProcessEnvironment withVariable = env;
  withVariable.insert(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"), config);
  const QString backupFolder = dir.filePath(QStringLiteral("backup-env"));
  const QStringList backup{QStringLiteral("--backup"), QStringLiteral("--backup-path"), backupFolder};

  // The variable names the file when the option is not given.
  const Result fromVariable = runProgram(backup, withVariable);
  EXPECT_EQ(fromVariable.exitCode, 0) << fromVariable.err.toStdString();
  EXPECT_TRUE(fromVariable.out.contains(QStringLiteral("Loading configuration from \"") + config + "\""))
    << fromVariable.out.toStdString();
  EXPECT_TRUE(QFileInfo::exists(backupFolder + QStringLiteral("/zorv-tessary-backup-metadata.json")));

  // The option wins over the variable.
  const Result fromOption = runProgram(QStringList{QStringLiteral("--server-config"), other} + backup, withVariable);
  EXPECT_EQ(fromOption.exitCode, 1);
  EXPECT_TRUE(fromOption.err.contains(QStringLiteral("Failed to parse ") + other)) << fromOption.err.toStdString();

  // Neither: the default file.
  const Result fromDefault = runProgram(backup, env);
  EXPECT_EQ(fromDefault.exitCode, 1);
  EXPECT_TRUE(fromDefault.err.contains(QStringLiteral("Failed to parse ") + defaultPath))
    << fromDefault.err.toStdString();
}

// While another process holds the configuration's lock, the restore, the
// database set-up and the server run are refused with "already running"; a
// backup still runs.
TEST_F(ServerProgramTest, LockRefusesRestoreConfigureDbAndRunButNotBackup)
{
  const QString config = writeJsonConfig(dir.path(), freePort());
  ASSERT_FALSE(config.isEmpty());
  const std::optional<Tandel::Settings> settings = Tandel::Settings::load(config);
  ASSERT_TRUE(settings);
  Torvik::LockFile lock(Tandel::ServerBackup::instanceLockPath(*settings), false);
  ASSERT_TRUE(lock.isLocked());
  ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("json-storage"))));

  const QString backupFolder = dir.filePath(QStringLiteral("backup-1"));
  const QStringList base{QStringLiteral("--server-config"), config};
  const QList<QStringList> refused = {
    {QStringLiteral("--restore"), QStringLiteral("--backup-path"), backupFolder},
    {QStringLiteral("--configure-db")},
    {},
  };
  for (const QStringList& arguments : refused)
  {
    const Result result = runProgram(base + arguments, env);
    SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains(QStringLiteral("Zorv Tessary wideshare server is already running")))
      << result.err.toStdString();
  }
  // Refused before any log file is written.
  EXPECT_EQ(logText(dir.path()), QString());

  const Result backup =
    runProgram(base + QStringList{QStringLiteral("--backup"), QStringLiteral("--backup-path"), backupFolder}, env);
  EXPECT_EQ(backup.exitCode, 0) << backup.err.toStdString();
  EXPECT_TRUE(QFileInfo::exists(backupFolder + QStringLiteral("/zorv-tessary-backup-metadata.json")));
}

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

// "--clear-db" initialises the server object, deletes the stored documents
// and users and exits 0 without starting the server.
TEST_F(ServerProgramTest, ClearDbClearsWithoutStarting)
{
  const uint16_t port = freePort();
  const QString config = writeJsonConfig(dir.path(), port);
  ASSERT_FALSE(config.isEmpty());
  {
    RunningServer server(ProgramPath, {QStringLiteral("--server-config"), config}, env);
    ASSERT_TRUE(server.waitStarted(dir.path(), port)) << logText(dir.path()).toStdString();
    server.signal(SIGTERM);
    ASSERT_EQ(server.waitExit(), std::optional<int>(0));
  }
  const QDir store(dir.filePath(QStringLiteral("json-storage")));
  ASSERT_FALSE(store.entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
  const qsizetype startsBefore = logText(dir.path()).count(QStringLiteral("] start complete"));

  const Result clear = runProgram({QStringLiteral("--server-config"), config, QStringLiteral("--clear-db")}, env);
  EXPECT_EQ(clear.exitCode, 0) << clear.err.toStdString();
  EXPECT_EQ(store.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
  const QString log = logText(dir.path());
  EXPECT_TRUE(log.contains(QStringLiteral("Deleting all wideshare content"))) << log.toStdString();
  EXPECT_EQ(log.count(QStringLiteral("] start complete")), startsBefore);
  EXPECT_EQ(log.count(QStringLiteral("TessaryServerCore::start entered")), startsBefore);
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

namespace
{
  /// One statement as the shared cluster's superuser; the first column of
  /// the first row, or "ERROR: ...".
  QString programSuperuserQuery(const QString& sql)
  {
    return TandelTest::queryValue(TandelTest::cluster(), QStringLiteral("postgres"), sql);
  }
} // namespace

// "--configure-db" on the PostgreSQL example fills the password and makes
// the role and the database; a second run exits 0 too, and the server then
// runs on that database and serves a guest.
TEST_F(ServerProgramTest, ConfigureDbThenRunOnPostgres)
{
  const TandelTest::Cluster& cluster = TandelTest::cluster();
  const QString suffix = QUuid::createUuid().toString(QUuid::Id128).left(10);
  const QString database = QStringLiteral("prog_db_") + suffix;
  const QString role = QStringLiteral("prog_role_") + suffix;
  struct Cleanup
  {
    QString database, role;
    ~Cleanup()
    {
      programSuperuserQuery(QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(database));
      programSuperuserQuery(QStringLiteral("DROP ROLE IF EXISTS \"%1\"").arg(role));
    }
  } cleanup{database, role};

  const uint16_t port = freePort();
  const QString config = dir.filePath(QStringLiteral("server.ini"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(ZORV_EXAMPLES_DIR "/zorv-tessary-server.ini.example"), config));
  QFile::setPermissions(config, QFile::ReadOwner | QFile::WriteOwner);
  {
    QSettings ini(config, QSettings::IniFormat);
    ini.setValue(QStringLiteral("sql/hostname"), cluster.host);
    ini.setValue(QStringLiteral("sql/port"), cluster.port);
    ini.setValue(QStringLiteral("sql/databasename"), database);
    ini.setValue(QStringLiteral("sql/username"), role);
    ini.setValue(QStringLiteral("system/root"), dir.filePath(QStringLiteral("root")));
    ini.setValue(QStringLiteral("system/asset-directory"), dir.filePath(QStringLiteral("assets")));
    ini.setValue(QStringLiteral("system/mipmap-cache-directory"), dir.filePath(QStringLiteral("mipmaps")));
    ini.setValue(QStringLiteral("system/log-path"), dir.filePath(QStringLiteral("logs")));
    ini.setValue(QStringLiteral("system/port"), port);
    ini.setValue(QStringLiteral("system/external-url"), QStringLiteral("http://127.0.0.1:%1").arg(port));
    ini.setValue(QStringLiteral("tcp/port"), port);
    // A guest over the engine's own plain listener; the example's one-port
    // TLS form is run by DatabaseSetup.ServerStartsOnTheWrittenKeys.
    ini.setValue(QStringLiteral("system/ssl-enabled"), false);
    ini.setValue(QStringLiteral("rest-api/enabled"), false);
    ini.setValue(QStringLiteral("reverse-proxy/enabled"), false);
    ini.setValue(QStringLiteral("tcp/address"), QStringLiteral("127.0.0.1"));
  }
  QProcessEnvironment superuser = env;
  superuser.insert(QStringLiteral("PGHOST"), cluster.host);
  superuser.insert(QStringLiteral("PGPORT"), QString::number(cluster.port));
  superuser.insert(QStringLiteral("PGUSER"), cluster.user);
  superuser.insert(QStringLiteral("PGPASSWORD"), cluster.password);
  superuser.insert(QStringLiteral("PGPASSFILE"), QStringLiteral("/nonexistent/pgpass"));
  superuser.remove(QStringLiteral("PGDATABASE"));

  const QStringList configure{QStringLiteral("--server-config"), config, QStringLiteral("--configure-db")};
  const Result first = runProgram(configure, superuser);
  ASSERT_EQ(first.exitCode, 0) << first.out.toStdString() << first.err.toStdString();
  const QString password = QSettings(config, QSettings::IniFormat).value(QStringLiteral("sql/password")).toString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{12}$")).match(password).hasMatch())
    << password.toStdString();
  EXPECT_FALSE((first.out + first.err).contains(password));
  EXPECT_EQ(programSuperuserQuery(
              QStringLiteral("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '%1'").arg(database)),
            role);
  const Result second = runProgram(configure, superuser);
  EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
  EXPECT_TRUE((second.out + second.err).contains(QStringLiteral("already exists")));

  RunningServer server(ProgramPath, {QStringLiteral("--server-config"), config}, env);
  ASSERT_TRUE(server.waitStarted(dir.path(), port, 120000)) << logText(dir.path()).toStdString();
  expectGuestLogin(port);
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(), std::optional<int>(0));
  EXPECT_FALSE(logText(dir.path()).contains(password));
}

// scripts/run.sh on a given configuration file (the shipped JSON example
// made plain: REST API and reverse proxy off, 127.0.0.1), used as it is: the address and
// the log file printed once the server listens, a guest served there, and a
// SIGTERM that ends it with 0; the file is left as it was.
TEST_F(ServerProgramTest, RunScriptServesGuestOnLoopback)
{
  const uint16_t port = freePort();
  const QString data = dir.filePath(QStringLiteral("run-data"));
  ASSERT_TRUE(QDir().mkpath(data));
  const QString config = writeJsonConfig(data, port);
  ASSERT_FALSE(config.isEmpty());
  QFile givenFile(config);
  ASSERT_TRUE(givenFile.open(QIODevice::ReadOnly));
  const QByteArray before = givenFile.readAll();
  givenFile.close();
  QProcessEnvironment scriptEnv = env;
  scriptEnv.insert(QStringLiteral("ZORV_RUN_NO_BUILD"), QStringLiteral("1"));
  scriptEnv.insert(QStringLiteral("ZORV_RUN_DATA"), data);
  scriptEnv.insert(QStringLiteral("ZORV_BUILD_DIR"), QFileInfo(QFileInfo(ProgramPath).absolutePath()).absolutePath());
  RunningServer script(QStringLiteral(TANDEL_SOURCE_DIR "/scripts/run.sh"), {config}, scriptEnv);

  QString printed;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!printed.contains(QStringLiteral("log file: ")) && std::chrono::steady_clock::now() < end &&
         script.process.state() != QProcess::NotRunning)
  {
    script.process.waitForReadyRead(100);
    printed += QString::fromUtf8(script.process.readAllStandardOutput());
  }
  const QString expectedLog =
    data + QStringLiteral("/logs/zorv-tessary-server-") + QDate::currentDate().toString(Qt::ISODate) + ".log";
  EXPECT_TRUE(printed.contains(QStringLiteral("listens on 127.0.0.1 port %1 (native clients)").arg(port)))
    << printed.toStdString();
  EXPECT_TRUE(printed.contains(QStringLiteral("log file: ") + expectedLog)) << printed.toStdString();
  expectGuestLogin(port);

  script.signal(SIGTERM);
  EXPECT_EQ(script.waitExit(), std::optional<int>(0));
  QFile log(expectedLog);
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_TRUE(log.readAll().contains("Shutting down Zorv Tessary server"));
  ASSERT_TRUE(givenFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(givenFile.readAll(), before);
}

// A configuration that does not start (its native port is held by another
// listener): run.sh says so and names the log file; the program ends with 1.
TEST_F(ServerProgramTest, RunScriptReportsFailedStart)
{
  const QString data = dir.filePath(QStringLiteral("run-data"));
  ASSERT_TRUE(QDir().mkpath(data));
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
  const uint16_t port = holder.serverPort();
  const QString config = writeJsonConfig(data, port);
  ASSERT_FALSE(config.isEmpty());
  QProcessEnvironment scriptEnv = env;
  scriptEnv.insert(QStringLiteral("ZORV_RUN_NO_BUILD"), QStringLiteral("1"));
  scriptEnv.insert(QStringLiteral("ZORV_RUN_DATA"), data);
  scriptEnv.insert(QStringLiteral("ZORV_PORT"), QString::number(port));
  scriptEnv.insert(QStringLiteral("ZORV_BUILD_DIR"), QFileInfo(QFileInfo(ProgramPath).absolutePath()).absolutePath());
  RunningServer script(QStringLiteral(TANDEL_SOURCE_DIR "/scripts/run.sh"), {}, scriptEnv);
  const std::optional<int> code = script.waitExit(120000);
  const QString err = QString::fromUtf8(script.process.readAllStandardError());
  const QString out = QString::fromUtf8(script.process.readAllStandardOutput());
  EXPECT_EQ(code, std::optional<int>(1)) << err.toStdString();
  EXPECT_FALSE(out.contains(QStringLiteral("listens on"))) << out.toStdString();
  const QString expectedLog =
    data + QStringLiteral("/logs/zorv-tessary-server-") + QDate::currentDate().toString(Qt::ISODate) + ".log";
  EXPECT_TRUE(err.contains(QStringLiteral("did not start (exit code 1); log file: ") + expectedLog))
    << err.toStdString();
  QFile log(expectedLog);
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_TRUE(log.readAll().contains("Tessary server failed to start"));
}

// The program raises its soft descriptor limit to the hard one at start and
// logs the limit in force.
TEST_F(ServerProgramTest, SoftDescriptorLimitIsRaisedToTheHardLimit)
{
  const uint16_t port = freePort();
  const QString config = writeJsonConfig(dir.path(), port);
  ASSERT_FALSE(config.isEmpty());
  RunningServer server(ProgramPath, {QStringLiteral("--server-config"), config}, env, rlimit{256, 1024});
  ASSERT_TRUE(server.waitStarted(dir.path(), port)) << logText(dir.path()).toStdString();
  QFile limits(QStringLiteral("/proc/%1/limits").arg(server.process.processId()));
  ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
  static const QRegularExpression line(QStringLiteral("^Max open files\\s+(\\d+)\\s+(\\d+)"),
                                       QRegularExpression::MultilineOption);
  const auto match = line.match(QString::fromLatin1(limits.readAll()));
  ASSERT_TRUE(match.hasMatch());
  EXPECT_EQ(match.captured(1).toStdString(), "1024");
  EXPECT_EQ(match.captured(2).toStdString(), "1024");
  const QString log = logText(dir.path());
  EXPECT_TRUE(log.contains(QStringLiteral("open descriptors at most: 1024 (raised from 256)"))) << log.toStdString();
}

namespace
{
  /// The shipped JSON example as it runs: the reverse proxy on `port` (plain
  /// HTTP here) in front of the REST API and the engine, journals compacted
  /// after a second.
  QString writeProxyJsonConfig(const QString& dir, uint16_t port)
  {
    const QString path = dir + QStringLiteral("/server.ini");
    QFile::remove(path);
    if (!QFile::copy(QStringLiteral(ZORV_EXAMPLES_DIR "/zorv-tessary-server-json.ini.example"), path))
      return QString();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    QSettings ini(path, QSettings::IniFormat);
    ini.setValue(QStringLiteral("system/root"), dir + QStringLiteral("/root"));
    ini.setValue(QStringLiteral("system/asset-directory"), dir + QStringLiteral("/assets"));
    ini.setValue(QStringLiteral("system/mipmap-cache-directory"), dir + QStringLiteral("/mipmaps"));
    ini.setValue(QStringLiteral("system/log-path"), dir + QStringLiteral("/logs"));
    ini.setValue(QStringLiteral("system/port"), port);
    ini.setValue(QStringLiteral("system/external-url"), QStringLiteral("http://127.0.0.1:%1").arg(port));
    ini.setValue(QStringLiteral("system/ssl-enabled"), false);
    ini.setValue(QStringLiteral("json-storage/root-dir"), dir + QStringLiteral("/json-storage"));
    ini.setValue(QStringLiteral("json-storage/journal-compact-seconds"), 1);
    ini.setValue(QStringLiteral("json-storage/journal-compact-kb"), 1);
    ini.sync();
    return path;
  }

  /// A blocking TCP connection from `source` to 127.0.0.1:`port`; -1 when
  /// it failed.
  int connectFrom(const char* source, uint16_t port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  /// Sends one HTTP/1.1 request (kept alive) and reads its answer: the
  /// status and the body; status 0 when the connection ended first or 20 s
  /// passed.
  std::pair<int, std::string> exchange(int fd, const std::string& method, const std::string& path,
                                       const std::string& body = {}, const std::string& token = {})
  {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty())
      request += "Private-Token: " + token + "\r\n";
    if (!body.empty() || method != "GET")
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
      return {0, {}};
    std::string received;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end)
    {
      const size_t headEnd = received.find("\r\n\r\n");
      if (headEnd != std::string::npos)
      {
        const std::string head = received.substr(0, headEnd);
        const size_t at = head.find("Content-Length: ");
        const bool chunked = head.find("Transfer-Encoding: chunked") != std::string::npos;
        const int status = std::atoi(head.c_str() + 9);
        if (at != std::string::npos)
        {
          const size_t length = std::stoul(head.substr(at + 16));
          if (received.size() >= headEnd + 4 + length)
            return {status, received.substr(headEnd + 4, length)};
        }
        else if (!chunked || received.ends_with("\r\n0\r\n\r\n"))
          return {status, received.substr(headEnd + 4)};
      }
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) != 1)
        continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        return {0, {}};
      received.append(buffer, size_t(n));
    }
    return {0, {}};
  }

  /// The server closed `fd` (readable with nothing to read).
  bool closedByServer(int fd)
  {
    pollfd entry{fd, POLLIN, 0};
    char byte;
    return ::poll(&entry, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  /// A document's node file under `folder` holds `bytes`.
  bool inNodeFile(const QString& folder, const QByteArray& bytes)
  {
    QDirIterator it(folder, {QStringLiteral("document-nodes.json")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
      const QString path = it.next();
      QFile file(path);
      if (file.open(QIODevice::ReadOnly) && file.readAll().contains(bytes))
        return true;
    }
    return false;
  }
} // namespace

// The server program under a limit of 512 descriptors: 500 idle keep-alive
// connections from 40 addresses, each served once. The descriptors kept in
// reserve are not given to them: those that idled longest are closed, never
// a newer one before an older one, a new client is served, and a change made
// meanwhile is compacted into the document's node file without a failed
// write.
TEST_F(ServerProgramTest, IdleCrowdLeavesRoomForNewClientsAndTheStore)
{
  const uint16_t port = freePort();
  const QString config = writeProxyJsonConfig(dir.path(), port);
  ASSERT_FALSE(config.isEmpty());
  RunningServer server(ProgramPath, {QStringLiteral("--server-config"), config}, env, rlimit{512, 512});
  // Served once the REST API answers through the proxy.
  bool serving = false;
  const auto startEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!serving && server.process.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < startEnd)
  {
    if (const int probe = connectFrom("127.0.0.1", port); probe >= 0)
    {
      serving = exchange(probe, "GET", "/api/v1/server-info").first == 200;
      ::close(probe);
    }
    if (!serving)
      server.process.waitForFinished(100);
  }
  ASSERT_TRUE(serving) << logText(dir.path()).toStdString();
  const QString password = QStringLiteral("Crowd-Pass-12345");
  const auto made = runProgram({QStringLiteral("--server-config"), config, QStringLiteral("--create-admin"),
                                QStringLiteral("crowd@example.org"), password},
                               env);
  ASSERT_EQ(made.exitCode, 0) << made.out.toStdString() << made.err.toStdString();

  // A signed-in client with a note, on a connection of its own.
  const int owner = connectFrom("127.0.0.1", port);
  ASSERT_GE(owner, 0);
  const auto login = exchange(owner, "POST", "/api/v1/users/login",
                              R"({"email":"crowd@example.org","password":")" + password.toStdString() + "\"}");
  ASSERT_EQ(login.first, 200) << login.second;
  const std::string token = QJsonDocument::fromJson(QByteArray::fromStdString(login.second))
                              .object()
                              .value(QStringLiteral("token"))
                              .toString()
                              .toStdString();
  const auto canvas = exchange(owner, "POST", "/api/v1/canvases", R"({"name":"Crowd"})", token);
  ASSERT_EQ(canvas.first, 200) << canvas.second;
  const QString canvasId =
    QJsonDocument::fromJson(QByteArray::fromStdString(canvas.second)).object().value(QStringLiteral("id")).toString();
  const std::string notes = "/api/v1/canvases/" + canvasId.toStdString() + "/notes";
  const auto note = exchange(owner, "POST", notes, R"({"text":"before the crowd"})", token);
  ASSERT_EQ(note.first, 200) << note.second;
  const QString noteId =
    QJsonDocument::fromJson(QByteArray::fromStdString(note.second)).object().value(QStringLiteral("id")).toString();
  ::close(owner);

  std::vector<int> crowd;
  std::vector<bool> closed;
  for (int i = 0; i < 500; ++i)
  {
    const std::string source = "127.0.6." + std::to_string(2 + i % 40);
    const int fd = connectFrom(source.c_str(), port);
    ASSERT_GE(fd, 0) << "connection " << i;
    const auto answer = exchange(fd, "GET", "/api/v1/server-info");
    ASSERT_EQ(answer.first, 200) << "connection " << i;
    crowd.push_back(fd);
    closed.push_back(false);
  }
  for (size_t i = 0; i < crowd.size(); ++i)
    if (closedByServer(crowd[i]))
    {
      ::close(crowd[i]);
      closed[i] = true;
    }
  const auto firstOpen = std::find(closed.begin(), closed.end(), false) - closed.begin();
  EXPECT_GT(firstOpen, 0) << "idle connections were closed to keep the reserve";
  // Oldest first: a connection is marked idle once its answer is written,
  // which on a loaded machine can fall after the next connection's mark, so
  // a few neighbours may change places.
  EXPECT_LE(std::count(closed.begin() + firstOpen, closed.end(), true), 5) << "oldest first";
  EXPECT_LT(firstOpen, 500 - 100) << "the newer ones stay open";

  // The crowd still holds its connections: a new client is served, and a
  // change is compacted into the node file.
  const int client = connectFrom("127.0.0.1", port);
  ASSERT_GE(client, 0);
  EXPECT_EQ(exchange(client, "GET", "/api/v1/server-info").first, 200);
  // Each change is a round of the store; a round once the journal is a
  // second old rewrites the node file from it. The node file holds a text
  // attribute as Base64 of its length (four bytes, little-endian) and its
  // bytes: every text of these changes begins as `changed` does.
  const QByteArray changed = QByteArray("\x11\0\0\0after the crow", 18).toBase64();
  ASSERT_EQ(changed.size(), 24);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool compacted = false;
  for (int round = 0; !compacted && std::chrono::steady_clock::now() < end; ++round)
  {
    const auto patched =
      exchange(client, "PATCH", notes + "/" + noteId.toStdString(),
               R"({"text":"after the crowd )" + std::string(1, char('a' + round % 26)) + "\"}", token);
    ASSERT_EQ(patched.first, 200) << patched.second;
    compacted = inNodeFile(dir.path() + QStringLiteral("/json-storage"), changed);
    if (!compacted)
      server.process.waitForFinished(200);
  }
  EXPECT_TRUE(compacted) << "the change reached the node file";
  ::close(client);
  for (size_t i = 0; i < crowd.size(); ++i)
    if (!closed[i])
      ::close(crowd[i]);
  const QString log = logText(dir.path());
  EXPECT_FALSE(log.contains(QStringLiteral("Too many open files"))) << log.toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("Failed to write"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("ConnectionAdmission::makeDescriptorRoom # Closing the connections")));
}
