// ServerProgramTest.cpp - the commands of the server program zorv-tessary-server
// as a child process: its exit codes on its arguments, where it finds its
// configuration file, the single-instance lock of the commands, "--clear-db"
// and "--configure-db" on PostgreSQL with a run on the database it made.
#include "TessaryServerProgramTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/backup/ServerBackup.hpp>
#include <Tandel/base/Settings.hpp>

#include <TestSupport/FreePort.hpp>
#include <Torvik/fs/LockFile.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QUuid>

#include <csignal>
#include <optional>

namespace TessaryProgramTest
{
  using TestSupport::freePort;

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
      {{QStringLiteral("--help"), QStringLiteral("--list-users")},
       0,
       QStringLiteral("--backup-path <path>"),
       QString()},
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
} // namespace TessaryProgramTest
