// DatabaseSetupTest.cpp - "--configure-db" on the test run's private
// PostgreSQL cluster: the example file, the keys it fills, the file's mode,
// the role and database it makes, a second run, names that need quoting and
// the password prompt typed on a pseudo-terminal.
#include "DatabaseSetupTestSupport.hpp"
#include "support/OwnPgCluster.hpp"
#include "support/TandelTestSupport.hpp"

#include <ZorvTessaryServerCommands/DatabaseSetup.hpp>

#include <Torvik/io/IniFile.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtCore/QVariant>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using TandelTest::LogCapture;
using namespace DatabaseSetupTestSupport;

namespace
{
  // The examples in the source tree, as opposed to the copies under ZORV_EXAMPLES_DIR:
  // ExampleFileIsFoundBesideTheLibraries compares the two, and writeConfig() starts from the one
  // here.
  const QString SourceExamples =
    QStringLiteral(TANDEL_SOURCE_DIR "/tessary/tessary-server/zorv-tessary-server/examples");

  // The permission bits alone: the mask drops the file type, so a regular file's 0100600 comes
  // back as 0600. A failed stat() gives -1, which no real mode equals, so a missing file fails the
  // comparison instead of passing by accident.
  int modeOf(const QString& path)
  {
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
  }

  // Id128 is the UUID as 32 hex digits without braces or hyphens; the first ten keep names such as
  // "zt_prompt_role_" plus the id well below PostgreSQL's limit of 63 bytes for an identifier.
  QString unique() { return QUuid::createUuid().toString(QUuid::Id128).left(10); }

  /// The cluster's superuser for libpq's variables for the lifetime of the
  /// object; the old values come back.
  class SuperuserEnvironment
  {
  public:
    // Changes the environment of the test process itself, because the set-up is called in-process
    // and libpq reads its variables from there. PGPASSFILE names a file that does not exist, so
    // that a password file in the home folder of whoever runs the tests cannot supply a password.
    explicit SuperuserEnvironment(bool withPassword = true)
    {
      const TandelTest::Cluster& cluster = TandelTest::cluster();
      set("PGHOST", cluster.host.toUtf8());
      set("PGPORT", QByteArray::number(cluster.port));
      set("PGUSER", cluster.user.toUtf8());
      set("PGPASSFILE", "/nonexistent/pgpass");
      // Without a password the variable has to be removed, not just left alone: one inherited from
      // the shell would still reach libpq.
      if (withPassword)
        set("PGPASSWORD", cluster.password.toUtf8());
      else
        unset("PGPASSWORD");
      // An inherited PGDATABASE would choose the database of any connection that names none
      // itself.
      unset("PGDATABASE");
    }
    // A variable that was not set before is removed again rather than left as an empty string,
    // because programs can tell the two apart.
    ~SuperuserEnvironment()
    {
      for (const auto& [name, value] : m_old)
      {
        if (value)
          qputenv(name.constData(), *value);
        else
          qunsetenv(name.constData());
      }
    }

  private:
    // Keeps the value from before the first change. A second change of the same variable must not
    // add an entry, or the destructor would bring back a value this object had set.
    void remember(const QByteArray& name)
    {
      for (const auto& entry : m_old)
        if (entry.first == name)
          return;
      // qgetenv() returns an empty array for a missing variable as well as for an empty one, so
      // the separate test is what tells nullopt (was not set) from an empty old value.
      m_old.push_back({name, qEnvironmentVariableIsSet(name.constData())
                               ? std::optional<QByteArray>(qgetenv(name.constData()))
                               : std::nullopt});
    }
    void set(const QByteArray& name, const QByteArray& value)
    {
      remember(name);
      qputenv(name.constData(), value);
    }
    void unset(const QByteArray& name)
    {
      remember(name);
      qunsetenv(name.constData());
    }
    // Name and former value, at most one entry for each variable; nullopt stands for a variable
    // that was not set.
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_old;
  };

  /// Runs one statement as the cluster's superuser in `database`; the first
  /// column of the first row, "ERROR: ..." on failure, "<no row>" without one.
  QString superuserQuery(const QString& sql, const QVariantList& values = {},
                         const QString& database = QStringLiteral("postgres"))
  {
    const TandelTest::Cluster& cluster = TandelTest::cluster();
    // A connection name of its own, so that the call neither replaces Qt's default connection nor
    // meets one left by another call.
    const QString name = QStringLiteral("setup%1").arg(unique());
    // Declared outside the block below, which ends the lifetime of the QSqlQuery and QSqlDatabase
    // objects. removeDatabase() must come after that: Qt warns that the connection is still in use
    // while a copy of it exists.
    QString result;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
      db.setHostName(cluster.host);
      db.setPort(cluster.port);
      db.setUserName(cluster.user);
      db.setPassword(cluster.password);
      db.setDatabaseName(database);
      if (!db.open())
      {
        result = QStringLiteral("ERROR: ") + db.lastError().text();
      }
      else
      {
        QSqlQuery query(db);
        // Values go in through "?" placeholders. Identifiers cannot be bound that way, which is
        // why callers that need a name in the statement pass it through quoted() first.
        query.prepare(sql);
        for (const QVariant& value : values)
          query.addBindValue(value);
        // Errors come back as text instead of stopping the test, so a caller that compares the
        // result with an expected value shows the driver's message in its failure.
        if (!query.exec())
          result = QStringLiteral("ERROR: ") + query.lastError().text();
        else
          result = query.next() ? query.value(0).toString() : QStringLiteral("<no row>");
      }
    }
    QSqlDatabase::removeDatabase(name);
    return result;
  }

  /// Whether the role can log in to the database with the password.
  QString loginAs(const QString& role, const QString& password, const QString& database)
  {
    const TandelTest::Cluster& cluster = TandelTest::cluster();
    const QString name = QStringLiteral("login%1").arg(unique());
    QString result;
    {
      // Signs in as the role itself and not as the superuser, so a result without "ERROR: " shows
      // that role, password and database work together. The block has the same purpose as in
      // superuserQuery(): the connection's objects must be gone before removeDatabase().
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
      db.setHostName(cluster.host);
      db.setPort(cluster.port);
      db.setUserName(role);
      db.setPassword(password);
      db.setDatabaseName(database);
      if (!db.open())
      {
        result = QStringLiteral("ERROR: ") + db.lastError().text();
      }
      else
      {
        QSqlQuery query(db);
        // The names come from the server's side of the session: role "a" in database "b" gives
        // "a@b". If exec() fails, next() is not reached and the error text is returned.
        result = query.exec(QStringLiteral("SELECT current_user || '@' || current_database()")) && query.next()
                   ? query.value(0).toString()
                   : QStringLiteral("ERROR: ") + query.lastError().text();
      }
    }
    QSqlDatabase::removeDatabase(name);
    return result;
  }

  // A PostgreSQL quoted identifier: quotes around the name and each quote inside it doubled, so
  // x"y becomes "x""y". Quoting also keeps capitals and blanks, which an unquoted name would fold
  // or break on.
  QString quoted(const QString& name)
  {
    // QString::replace() changes the string it is called on, hence the copy.
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
  }

  /// Drops the database and the role again, whatever the test did.
  class Cleanup
  {
  public:
    // Takes the raw names, as the configuration file has them; quoted() is applied when the
    // statements are built. Passing a name that is already quoted would address a different
    // object.
    Cleanup(QString database, QString role) : m_database(std::move(database)), m_role(std::move(role)) {}
    ~Cleanup()
    {
      superuserQuery(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(quoted(m_database)));
      superuserQuery(QStringLiteral("DROP ROLE IF EXISTS %1").arg(quoted(m_role)));
    }

  private:
    QString m_database;
    QString m_role;
  };

  /// A configuration file from the example with the three keys given; with
  /// `namesCluster` it also names the test run's cluster as its server.
  QString writeConfig(const QTemporaryDir& dir, const QString& database, const QString& user, const QString& password,
                      bool namesCluster = false)
  {
    const QString path = dir.filePath(QStringLiteral("zorv-tessary-server.ini"));
    // QFile::copy() refuses to overwrite, so a file left by an earlier call for the same folder
    // has to go first.
    QFile::remove(path);
    // EXPECT and not ASSERT here and below: gtest's ASSERT macros return without a value, which a
    // function returning QString does not allow.
    EXPECT_TRUE(QFile::copy(SourceExamples + QStringLiteral("/zorv-tessary-server.ini.example"), path));
    Torvik::IniFile ini;
    EXPECT_TRUE(ini.parseFile(path));
    ini.setValue(QStringLiteral("sql/databasename"), database);
    ini.setValue(QStringLiteral("sql/username"), user);
    ini.setValue(QStringLiteral("sql/password"), password);
    // With host and port already those of the cluster and the three keys given, the set-up finds
    // nothing to fill in. Without this the example's defaults stay, and the server has to come
    // from PGHOST and PGPORT.
    if (namesCluster)
    {
      ini.setValue(QStringLiteral("sql/hostname"), TandelTest::cluster().host);
      ini.setValue(QStringLiteral("sql/port"), TandelTest::cluster().port);
    }
    EXPECT_TRUE(ini.writeToFile(path));
    return path;
  }
} // namespace

// The example files are copied beside the build's libraries where the
// lookup finds them, unchanged.
TEST(DatabaseSetup, ExampleFileIsFoundBesideTheLibraries)
{
  const QString example = TessaryConnect::exampleConfigFile();
  // The path in the macro is brought to its clean form, because a plain string comparison would
  // fail over a ".." or a doubled slash.
  EXPECT_EQ(example, QDir::cleanPath(QStringLiteral(ZORV_EXAMPLES_DIR "/zorv-tessary-server.ini.example")));
  // A byte comparison, so a copy in the build that lags behind an edited example in the source
  // tree fails here.
  EXPECT_EQ(DatabaseSetupTestSupport::readFile(example),
            DatabaseSetupTestSupport::readFile(SourceExamples + QStringLiteral("/zorv-tessary-server.ini.example")));
  EXPECT_EQ(
    DatabaseSetupTestSupport::readFile(QStringLiteral(ZORV_EXAMPLES_DIR "/zorv-tessary-server-json.ini.example")),
    DatabaseSetupTestSupport::readFile(SourceExamples + QStringLiteral("/zorv-tessary-server-json.ini.example")));
  // What the examples promise: the one-port TLS form of scripts/run.sh's
  // default (loopback, an unprivileged port, TLS with an https external URL
  // on that port, REST API and proxy on, no [tcp] section), the storage of
  // their kind.
  for (const QString& name :
       {QStringLiteral("zorv-tessary-server.ini.example"), QStringLiteral("zorv-tessary-server-json.ini.example")})
  {
    SCOPED_TRACE(name.toStdString());
    const QString path = SourceExamples + QLatin1Char('/') + name;
    EXPECT_EQ(iniValue(path, QStringLiteral("system/address")), QStringLiteral("127.0.0.1"));
    // Ports below 1024 need privileges on Linux. Text that is not a number becomes 0 in toInt()
    // and fails too.
    EXPECT_GE(iniValue(path, QStringLiteral("system/port")).toInt(), 1024);
    EXPECT_EQ(iniValue(path, QStringLiteral("system/ssl-enabled")), QStringLiteral("true"));
    EXPECT_EQ(iniValue(path, QStringLiteral("system/http-redirect-enabled")), QStringLiteral("false"));
    // The URL is built from the file's own port key, so the two may change together but must not
    // drift apart.
    EXPECT_EQ(iniValue(path, QStringLiteral("system/external-url")),
              QStringLiteral("https://127.0.0.1:") + iniValue(path, QStringLiteral("system/port")));
    EXPECT_EQ(iniValue(path, QStringLiteral("rest-api/enabled")), QStringLiteral("true"));
    EXPECT_EQ(iniValue(path, QStringLiteral("reverse-proxy/enabled")), QStringLiteral("true"));
    EXPECT_FALSE(DatabaseSetupTestSupport::readFile(path).contains("[tcp]"));
    // The file name decides which storage is expected: the one with "json" in it has SQL off and
    // JSON storage on, the other one the reverse.
    const bool json = name.contains(QStringLiteral("json"));
    EXPECT_EQ(iniValue(path, QStringLiteral("sql/enabled")), json ? QStringLiteral("false") : QStringLiteral("true"));
    EXPECT_EQ(iniValue(path, QStringLiteral("json-storage/enabled")),
              json ? QStringLiteral("true") : QStringLiteral("false"));
  }
}

// A missing configuration file becomes a copy of the example, its folders
// made, with the server's folders under the file's folder and a session
// secret of its own (so owner-only); an existing one is never overwritten
// by the template.
TEST(DatabaseSetup, TemplateFile)
{
  QTemporaryDir dir;
  // Neither "a" nor "b" exists yet; the call has to create both levels.
  const QString path = dir.filePath(QStringLiteral("a/b/zorv-tessary-server.ini"));
  const QString folder = dir.filePath(QStringLiteral("a/b"));
  LogCapture log;
  TessaryConnect::createTemplateConfigFile(path);
  const QString example = TessaryConnect::exampleConfigFile();
  // Compared with the example instead of fixed values, so a changed default in the example needs
  // no change here.
  for (const char* key : {"system/address", "system/port", "system/ssl-enabled", "system/external-url",
                          "rest-api/enabled", "reverse-proxy/enabled", "sql/enabled", "json-storage/enabled"})
    EXPECT_EQ(iniValue(path, QLatin1String(key)), iniValue(example, QLatin1String(key))) << key;
  // Keys whose values depend on where the file lies. For a file in a/b, "system/root" has to be
  // a/b/root and "backup/root" a/b/backups, as absolute paths below the temporary folder.
  const std::pair<const char*, const char*> folders[] = {
    {"system/root", "/root"},     {"system/asset-directory", "/assets"}, {"system/mipmap-cache-directory", "/mipmaps"},
    {"system/log-path", "/logs"}, {"backup/root", "/backups"},
  };
  for (const auto& [key, name] : folders)
    EXPECT_EQ(iniValue(path, QLatin1String(key)), folder + QLatin1String(name)) << key;
  EXPECT_GE(iniValue(path, QStringLiteral("reverse-proxy/session-secret")).size(), 16);
  // Masking with the two read flags and comparing with the empty set requires that both are off;
  // the other bits are not looked at.
  EXPECT_EQ(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
  // The web client of the one-port form: the shipped placeholder page in an
  // owner-only folder beside the file; the page itself is public.
  EXPECT_EQ(iniValue(path, QStringLiteral("reverse-proxy/web-client-path")), folder + QStringLiteral("/web-client"));
  EXPECT_EQ(DatabaseSetupTestSupport::readFile(folder + QStringLiteral("/web-client/index.html")),
            DatabaseSetupTestSupport::readFile(QStringLiteral(TANDEL_SOURCE_DIR) +
                                               QStringLiteral("/tessary/tessary-server/zorv-tessary-server/web-client/"
                                                              "index.html")));
  // Qt's permission flags are hex digits for owner, current user, group and others. The mask
  // 0x0777 drops the owner's digit: a file of mode 0644 owned by the current user reads as 0x6644
  // and leaves 0x0644, and this folder leaves 0x0700.
  EXPECT_EQ(QFile::permissions(folder + QStringLiteral("/web-client")) & 0x0777, QFileDevice::Permissions(0x0700));
  EXPECT_EQ(QFile::permissions(folder + QStringLiteral("/web-client/index.html")) & 0x0777,
            QFileDevice::Permissions(0x0644));
  // A second template from the same example must get a different secret. A value copied from the
  // example would pass the length check above but fail this one.
  const QString secondPath = dir.filePath(QStringLiteral("other.ini"));
  TessaryConnect::createTemplateConfigFile(secondPath);
  EXPECT_NE(iniValue(secondPath, QStringLiteral("reverse-proxy/session-secret")),
            iniValue(path, QStringLiteral("reverse-proxy/session-secret")));
  EXPECT_TRUE(log.contains(Torvik::Trace::INFO, QStringLiteral("Created a new template config file ") + path));
  // The path exists by now, so the same call that succeeded above has to end in this error.
  // failureOf() turns the exception into its text, or "<no failure>" if there was none.
  EXPECT_EQ(DatabaseSetupTestSupport::failureOf([&] { TessaryConnect::createTemplateConfigFile(path); }),
            ("Failed to create config file " + path).toStdString());
}

// configureDatabase() does not create the file itself; createTemplateConfigFile() has to run
// before it. The cluster's variables are not set here, as the expected failure comes from parsing
// the file.
TEST(DatabaseSetup, UnreadableFileFails)
{
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("missing.ini"));
  EXPECT_EQ(DatabaseSetupTestSupport::failureOf([&] { TessaryConnect::configureDatabase(path); }),
            ("Failed to parse " + path).toStdString());
}

// Empty keys get the defaults and a generated password; the file, which now
// holds a password, is owner-only; the role logs in to its own database,
// which has synchronous commit off. A second run keeps the file as it is,
// reports both as existing and succeeds.
TEST(DatabaseSetup, FillsDefaultsAndSetsUpTheDatabase)
{
  const SuperuserEnvironment environment;
  // The defaults are fixed names, so this test cannot use unique() as the later ones do. It also
  // needs both objects to be absent at the start, because it expects the "created" messages.
  const Cleanup cleanup(QStringLiteral("zorv_tessary"), QStringLiteral("zorv_tessary"));
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("zorv-tessary-server.ini"));
  TessaryConnect::createTemplateConfigFile(path);
  // The template is already closed to group and others. Opening it to 0644 first makes the later
  // check for 0600 prove that configureDatabase() itself narrows the mode.
  ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                            QFileDevice::ReadOther));
  {
    // The block ends this capture before the second run starts one of its own, so the messages of
    // the two runs stay apart.
    LogCapture log;
    ASSERT_EQ(DatabaseSetupTestSupport::failureOf([&] { TessaryConnect::configureDatabase(path); }), "<no failure>")
      << log.texts().join('\n').toStdString();
    const QStringList infos = log.texts(Torvik::Trace::INFO);
    // Looks for whole messages but not for their order; further INFO lines do no harm.
    for (const QString& line :
         {QStringLiteral("Configuring database settings in ") + path,
          QStringLiteral("Setting database name to 'zorv_tessary'"),
          QStringLiteral("Setting database username to 'zorv_tessary'"),
          QStringLiteral("Generating a new database password"),
          QStringLiteral("Database user \"zorv_tessary\" created"), QStringLiteral("Database \"zorv_tessary\" created"),
          QStringLiteral("Database configuration done")})
      EXPECT_TRUE(infos.contains(line)) << line.toStdString() << "\n" << infos.join('\n').toStdString();
  }
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(iniValue(path, QStringLiteral("sql/databasename")), QStringLiteral("zorv_tessary"));
  EXPECT_EQ(iniValue(path, QStringLiteral("sql/username")), QStringLiteral("zorv_tessary"));
  const QString password = iniValue(path, QStringLiteral("sql/password"));
  // Twelve characters out of 64 possible ones, with no blank, quote or backslash among them, so
  // the value reads the same in the INI file, in a connection string and in SQL.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{12}$")).match(password).hasMatch())
    << password.toStdString();
  // Everything else of the example stays as it was.
  EXPECT_EQ(iniValue(path, QStringLiteral("system/port")), QStringLiteral("12000"));
  EXPECT_EQ(iniValue(path, QStringLiteral("system/external-url")), QStringLiteral("https://127.0.0.1:12000"));

  EXPECT_EQ(loginAs(QStringLiteral("zorv_tessary"), password, QStringLiteral("zorv_tessary")),
            QStringLiteral("zorv_tessary@zorv_tessary"));
  // One string for three facts: may log in, is no superuser, never expires. rolvaliduntil is null
  // for a role made without an expiry clause, so "infinity" shows that it was set explicitly;
  // coalesce() is needed because a null would turn the whole concatenation into null.
  EXPECT_EQ(superuserQuery(QStringLiteral("SELECT rolcanlogin::text || ' ' || rolsuper::text || ' ' || "
                                          "coalesce(rolvaliduntil::text, 'null') FROM pg_roles WHERE rolname = ?"),
                           {QStringLiteral("zorv_tessary")}),
            QStringLiteral("true false infinity"));
  // The new role has to own the database, not the superuser that created it.
  EXPECT_EQ(superuserQuery(QStringLiteral("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = ?"),
                           {QStringLiteral("zorv_tessary")}),
            QStringLiteral("zorv_tessary"));
  // setrole = 0 picks the settings that hold for the database whatever the role is. They are
  // joined with commas, so a second setting beside synchronous_commit would make the comparison
  // fail.
  EXPECT_EQ(
    superuserQuery(QStringLiteral("SELECT array_to_string(setconfig, ',') FROM pg_db_role_setting s JOIN "
                                  "pg_database d ON d.oid = s.setdatabase WHERE d.datname = ? AND s.setrole = 0"),
                   {QStringLiteral("zorv_tessary")}),
    QStringLiteral("synchronous_commit=off"));

  // The second run.
  const QByteArray before = DatabaseSetupTestSupport::readFile(path);
  // Equal bytes alone would not show whether the file had been written again with the same
  // content; the time of the last change does.
  const QDateTime modified = QFileInfo(path).lastModified();
  LogCapture log;
  ASSERT_EQ(DatabaseSetupTestSupport::failureOf([&] { TessaryConnect::configureDatabase(path); }), "<no failure>");
  EXPECT_EQ(DatabaseSetupTestSupport::readFile(path), before);
  EXPECT_EQ(QFileInfo(path).lastModified(), modified);
  const QStringList infos = log.texts(Torvik::Trace::INFO);
  for (const QString& line : {QStringLiteral("Configuration file already had sql section configured"),
                              QStringLiteral("Database user \"zorv_tessary\" already exists"),
                              QStringLiteral("Database \"zorv_tessary\" already exists")})
    EXPECT_TRUE(infos.contains(line)) << line.toStdString() << "\n" << infos.join('\n').toStdString();
  // The role keeps its password through the second run: the one read from the file after the first
  // run still logs in.
  EXPECT_EQ(loginAs(QStringLiteral("zorv_tessary"), password, QStringLiteral("zorv_tessary")),
            QStringLiteral("zorv_tessary@zorv_tessary"));
}

// The cluster that PGHOST and PGPORT name is the one set up: a file still at
// the defaults (no host, the port 5432 or missing) gets both keys, a file
// that names another server keeps it and the set-up warns, a file that names
// this cluster already is left alone.
TEST(DatabaseSetup, ServerOfTheEnvironmentIsWrittenOnlyOverTheDefaults)
{
  const SuperuserEnvironment environment;
  const TandelTest::Cluster& cluster = TandelTest::cluster();
  const QString host = cluster.host;
  const QString port = QString::number(cluster.port);
  // Stands for an absent port key, both as input and as expected result. An empty string would not
  // do, because a key without a value is a different case.
  const QString missing = QStringLiteral("<missing>");
  // One starting state of the file's server keys and what they have to be afterwards. An empty
  // fileHost means that the file names no server.
  struct Row
  {
    const char* name;
    QString fileHost;
    QString filePort;
    QString expectedHost;
    QString expectedPort;
    bool warns;
  };
  // Host and port are treated as a pair. In the fourth row the file has a host but no port: the
  // host alone makes it another server, so the port must stay missing and not be filled from
  // PGPORT, which would mix two servers.
  const Row rows[] = {
    {"the example's defaults", QString(), QStringLiteral("5432"), host, port, false},
    {"no port key", QString(), missing, host, port, false},
    {"another server", QStringLiteral("db.internal"), QStringLiteral("6543"), QStringLiteral("db.internal"),
     QStringLiteral("6543"), true},
    {"a host without a port", QStringLiteral("db.internal"), missing, QStringLiteral("db.internal"), missing, true},
    {"this cluster already", host, port, host, port, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // A new id for each row, since all rows work on the same cluster and each has to create its
    // own role and database.
    const QString id = unique().toLower();
    const Cleanup cleanup(QStringLiteral("zt_env_db_%1").arg(id), QStringLiteral("zt_env_role_%1").arg(id));
    QTemporaryDir dir;
    // Database, user and password are given here, so host and port are the only keys left that the
    // set-up may change. The "already configured" check further down relies on that.
    const QString path =
      writeConfig(dir, QStringLiteral("zt_env_db_%1").arg(id), QStringLiteral("zt_env_role_%1").arg(id),
                  QStringLiteral("EnvPassword-%1").arg(id));
    {
      Torvik::IniFile ini;
      ASSERT_TRUE(ini.parseFile(path));
      ini.setValue(QStringLiteral("sql/hostname"), row.fileHost);
      // The example brings a port key along, so the rows without one must remove it; an empty
      // value would still leave the key there.
      if (row.filePort == missing)
        ini.clearValue(QStringLiteral("sql/port"));
      else
        ini.setValue(QStringLiteral("sql/port"), row.filePort);
      ASSERT_TRUE(ini.writeToFile(path));
    }
    LogCapture log;
    ASSERT_EQ(DatabaseSetupTestSupport::failureOf([&] { TessaryConnect::configureDatabase(path); }), "<no failure>")
      << log.texts().join('\n').toStdString();
    Torvik::IniFile written;
    ASSERT_TRUE(written.parseFile(path));
    EXPECT_EQ(written.value(QStringLiteral("sql/hostname")).toString(), row.expectedHost);
    // isValid() tells a key that is absent from one that is empty, which toString() alone would
    // both show as an empty string.
    const QVariant writtenPort = written.value(QStringLiteral("sql/port"));
    EXPECT_EQ(writtenPort.isValid() ? writtenPort.toString() : missing, row.expectedPort);
    // The host is enough to tell, because in this table both keys are written or neither is. The
    // first row goes from no host to the cluster's, so true; the last one has the cluster's host
    // before and after, so false.
    const bool writes = row.expectedHost != row.fileHost;
    const QStringList infos = log.texts(Torvik::Trace::INFO);
    // Checks both directions: the message has to be there when the keys were written and must be
    // absent when they were not.
    EXPECT_EQ(infos.contains(QStringLiteral("Setting database host to '%1'").arg(host)), writes)
      << infos.join('\n').toStdString();
    EXPECT_EQ(infos.contains(QStringLiteral("Setting database port to '%1'").arg(port)), writes)
      << infos.join('\n').toStdString();
    EXPECT_EQ(infos.contains(QStringLiteral("Configuration file already had sql section configured")), !writes);
    const QStringList warnings = log.texts(Torvik::Trace::WARNING);
    if (row.warns)
    {
      // Just one warning, naming in single quotes the file's host as well as the host and port
      // from the environment, so that its reader can see which two servers differ.
      ASSERT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
      for (const QString& named : {row.fileHost, host, port})
        EXPECT_TRUE(warnings.first().contains(QLatin1Char('\'') + named + QLatin1Char('\'')))
          << named.toStdString() << ": " << warnings.first().toStdString();
    }
    else
    {
      EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    }
  }
}

// "--configure-db" with only PGHOST and PGPORT naming the cluster: the server
// program then starts on the file alone, without any of libpq's variables.
TEST(DatabaseSetup, ServerStartsOnTheWrittenKeys)
{
  const QString id = unique().toLower();
  const QString database = QStringLiteral("zt_start_db_%1").arg(id);
  const QString role = QStringLiteral("zt_start_role_%1").arg(id);
  const Cleanup cleanup(database, role);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("zorv-tessary-server.ini"));
  TessaryConnect::createTemplateConfigFile(path);
  // Picked before the file is written, because the port key, the external URL, the connection test
  // and the login request all have to use the same number.
  const uint16_t port = TestSupport::freePort();
  {
    Torvik::IniFile ini;
    ASSERT_TRUE(ini.parseFile(path));
    // The names of this test's database and a free port instead of 12000;
    // everything else is the template as --configure-db leaves it.
    ini.setValue(QStringLiteral("sql/databasename"), database);
    ini.setValue(QStringLiteral("sql/username"), role);
    ini.setValue(QStringLiteral("system/port"), port);
    ini.setValue(QStringLiteral("system/external-url"), QStringLiteral("https://127.0.0.1:%1").arg(port));
    ASSERT_TRUE(ini.writeToFile(path));
  }
  {
    // The superuser's variables exist in this block only. They are back to their old values before
    // the server's environment is put together below.
    const SuperuserEnvironment environment;
    LogCapture log;
    ASSERT_EQ(DatabaseSetupTestSupport::failureOf([&] { TessaryConnect::configureDatabase(path); }), "<no failure>")
      << log.texts().join('\n').toStdString();
  }
  EXPECT_EQ(iniValue(path, QStringLiteral("sql/hostname")), TandelTest::cluster().host);
  EXPECT_EQ(iniValue(path, QStringLiteral("sql/port")), QString::number(TandelTest::cluster().port));

  // A copy of the test's own environment. The names below are removed from it as well, since
  // whoever runs the tests may have them set, and then a server started without the written keys
  // could still reach some database.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGPASSFILE"})
    env.remove(QString::fromLatin1(name));
  env.remove(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"));
  env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
  env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), dir.filePath(QStringLiteral("program-data")));
  // Declared after the cleanup object and the folder, so it is destroyed before them: when an
  // ASSERT leaves the test early, QProcess kills the server while its files and database still
  // exist.
  QProcess server;
  server.setProcessEnvironment(env);
  server.setProcessChannelMode(QProcess::MergedChannels);
  server.start(QStringLiteral(ZORV_TESSARY_SERVER_PATH), {QStringLiteral("--server-config"), path});
  // Reads all the log files anew on each call, from the "logs" folder the template put beside the
  // configuration file. As long as the folder or its files do not exist the text is empty, which
  // the wait below takes as not ready yet.
  const auto logText = [&] {
    QString text;
    const QDir logs(dir.filePath(QStringLiteral("logs")));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files))
    {
      QFile file(logs.filePath(name));
      if (file.open(QIODevice::ReadOnly))
        text += QString::fromUtf8(file.readAll());
    }
    return text;
  };
  // A plain TCP connection without TLS: it shows that something listens on the port, no more. It
  // blocks for at most 200 ms.
  const auto accepts = [&] {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
  };
  const bool started = TestSupport::waitUntil(
    [&] {
      // A server that has ended also ends the wait, so a failed start is reported at once and not
      // after the full time. The connection is tried only once the log has the ready line.
      return server.state() == QProcess::NotRunning ||
             (logText().contains(QStringLiteral("] reverse proxy started (server ready)")) && accepts());
    },
    30000);
  // The wait is also over when the program has stopped, so the state is checked again to tell the
  // two outcomes apart.
  ASSERT_TRUE(started && server.state() == QProcess::Running)
    << logText().toStdString() << server.readAll().toStdString();
  EXPECT_FALSE(logText().contains(QStringLiteral("superseded"))) << logText().toStdString();

  // The first administrator, made by the command and signed in with curl over
  // the one TLS port, trusting the server's own certificate.
  const auto run = [&env](const QString& program, const QStringList& arguments, int* code) {
    // Runs a program to its end in the server's cleaned environment. The code is -1 on a timeout
    // or a crash; error output is merged into the text, so a failed assertion shows it.
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    *code = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAll());
  };
  int code = -1;
  // A second process on the same configuration while the server is running; it finds the database
  // through the written keys too.
  const QString created = run(
    QStringLiteral(ZORV_TESSARY_SERVER_PATH),
    {QStringLiteral("--server-config"), path, QStringLiteral("--create-admin"), QStringLiteral("admin@example.org")},
    &code);
  ASSERT_EQ(code, 0) << created.toStdString();
  // Takes everything after "Password: " up to the next blank or line end.
  const QRegularExpressionMatch password = QRegularExpression(QStringLiteral("Password: (\\S+)")).match(created);
  ASSERT_TRUE(password.hasMatch()) << created.toStdString();
  // The certificate lies below the "root" folder that the template chose. With --cacert, curl
  // trusts just this one for the request, so the login also proves that it is valid for 127.0.0.1.
  // The -d option makes the request a POST.
  const QString answer =
    run(QStringLiteral("curl"),
        {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("20"), QStringLiteral("--cacert"),
         dir.filePath(QStringLiteral("root/server/certificates/127.0.0.1.cert.pem")), QStringLiteral("-H"),
         QStringLiteral("Content-Type: application/json"), QStringLiteral("-d"),
         QStringLiteral("{\"email\":\"admin@example.org\",\"password\":\"%1\"}").arg(password.captured(1)),
         QStringLiteral("https://127.0.0.1:%1/api/v1/users/login").arg(port)},
        &code);
  // Text that is not JSON, such as an empty answer, gives an empty object, so the checks below
  // fail with the text shown instead of crashing.
  const QJsonObject login = QJsonDocument::fromJson(answer.toUtf8()).object();
  EXPECT_FALSE(login.value(QStringLiteral("token")).toString().isEmpty()) << answer.toStdString();
  EXPECT_TRUE(login.value(QStringLiteral("user")).toObject().value(QStringLiteral("admin")).toBool())
    << answer.toStdString();
  ::kill(pid_t(server.processId()), SIGTERM);
  ASSERT_TRUE(server.waitForFinished(60000));
  // A process ended by an unhandled SIGTERM would count as a crash for Qt. NormalExit with code 0
  // shows that the server caught the signal and shut down by itself.
  EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server.exitCode(), 0) << logText().toStdString();
  // Connects to the new database instead of "postgres", because pg_tables lists the tables of the
  // current database alone. Tables owned by the role show that the server worked in SQL with the
  // account from the file.
  EXPECT_EQ(superuserQuery(QStringLiteral("SELECT count(*) > 0 FROM pg_tables WHERE tableowner = ?"), {role}, database),
            QStringLiteral("true"));
}

// Names from the file reach PostgreSQL as quoted identifiers and the password
// as a literal: the objects get exactly these names, none of them is read as
// SQL (a name that already looks quoted included), and the password works.
TEST(DatabaseSetup, NamesAndPasswordAreQuoted)
{
  const SuperuserEnvironment environment;
  struct Row
  {
    const char* name;
    QString database;
    QString role;
    QString password;
  };
  const QString id = unique().toLower();
  // Put into SQL without quoting, the second row's role would create zt_<id> as a superuser and
  // comment out the rest of the statement, and its password would close the literal and start a
  // DROP ROLE. The first row has quotes of both kinds, blanks, capitals and a backslash.
  const Row rows[] = {
    {"capitals, blanks and quotes", QStringLiteral("Zt Db \"q\" %1").arg(id),
     QStringLiteral("Zt Role's \"x\" %1").arg(id), QStringLiteral("pa'ss\\word\"1 %1").arg(id)},
    {"looks quoted already", QStringLiteral("zt.%1.db").arg(id),
     QStringLiteral("\"zt_%1\" WITH SUPERUSER --\"").arg(id), QStringLiteral("'; DROP ROLE zorv_test; --")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const Cleanup cleanup(row.database, row.role);
    QTemporaryDir dir;
    // Naming the cluster leaves no key to fill in, which the log check below expects.
    const QString path = writeConfig(dir, row.database, row.role, row.password, true);
    LogCapture log;
    ASSERT_EQ(DatabaseSetupTestSupport::failureOf([&] { TessaryConnect::configureDatabase(path); }), "<no failure>")
      << log.texts().join('\n').toStdString();
    EXPECT_TRUE(
      log.contains(Torvik::Trace::INFO, QStringLiteral("Configuration file already had sql section configured")));
    // Also shows that the role exists under exactly this name: without a matching row the result
    // would be "<no row>" and not "false".
    EXPECT_EQ(superuserQuery(QStringLiteral("SELECT rolsuper::text FROM pg_roles WHERE rolname = ?"), {row.role}),
              QStringLiteral("false"));
    // The role that would exist if the quoted-looking name had been read as SQL.
    EXPECT_EQ(superuserQuery(QStringLiteral("SELECT count(*) FROM pg_roles WHERE rolname = ?"),
                             {QStringLiteral("zt_%1").arg(id)}),
              QStringLiteral("0"));
    EXPECT_EQ(superuserQuery(QStringLiteral("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = ?"),
                             {row.database}),
              row.role);
    // The server reports the names back unquoted, so they have to equal the file's raw text.
    EXPECT_EQ(loginAs(row.role, row.password, row.database), row.role + QLatin1Char('@') + row.database);
  }
  // The cluster's own superuser is untouched by the password text.
  EXPECT_EQ(superuserQuery(QStringLiteral("SELECT current_user")), TandelTest::cluster().user);
}

namespace
{
  // What appeared on the terminal, prompt and echo included, and the child's exit code, which
  // stays -1 if it did not end by itself.
  struct PtyRun
  {
    QByteArray output;
    int exitCode = -1;
  };

  /// Runs the set-up child on a pseudo-terminal without PGPASSWORD; once the
  /// prompt is on the screen, types `keys`, then reads until the child ends.
  /// The variables of libpq the child gets: those of the test run's cluster
  /// without its password.
  QMap<QByteArray, QByteArray> clusterEnvironment()
  {
    // PGPASSWORD is left out on purpose, so that the child has to ask for the password.
    const TandelTest::Cluster& cluster = TandelTest::cluster();
    return {{"PGHOST", cluster.host.toUtf8()},
            {"PGPORT", QByteArray::number(cluster.port)},
            {"PGUSER", cluster.user.toUtf8()}};
  }

  // The environment replaces the three cluster variables as a whole, and the superuser is the name
  // expected in the prompt. If no prompt for that name appears, nothing is typed and the output is
  // just collected.
  PtyRun runOnPty(const QString& config, const QByteArray& keys,
                  const QMap<QByteArray, QByteArray>& environment = clusterEnvironment(),
                  const QByteArray& superuser = TandelTest::cluster().user.toUtf8())
  {
    PtyRun run;
    int master = -1;
    // The child gets the new terminal as its standard input, output and error and as its
    // controlling terminal; the parent keeps the master side, where it writes keys and reads the
    // screen.
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0)
    {
      ADD_FAILURE() << "forkpty failed: " << errno;
      return run;
    }
    if (child == 0)
    {
      // Cleared first because the map need not hold all three: the peer test passes no PGUSER, and
      // an inherited one must not take its place.
      for (const char* name : {"PGHOST", "PGPORT", "PGUSER"})
        ::unsetenv(name);
      for (auto it = environment.begin(); it != environment.end(); ++it)
        ::setenv(it.key().constData(), it.value().constData(), 1);
      ::setenv("PGPASSFILE", "/nonexistent/pgpass", 1);
      ::unsetenv("PGPASSWORD");
      ::unsetenv("PGDATABASE");
      // execl() returns only if it fails. _exit() then ends the child without running the exit
      // handlers of the copied test process, and the parent sees 127.
      const QByteArray path = QFile::encodeName(config);
      ::execl(CONFIGURE_DB_CHILD_PATH, CONFIGURE_DB_CHILD_PATH, path.constData(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const QByteArray prompt = "Enter password for PostgreSQL user '" + superuser + "':";
    bool typed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;)
    {
      // The keys are sent once, after the prompt line is complete: the expected output has the
      // echo behind the prompt, and keys typed earlier could be echoed by the terminal ahead of
      // it.
      if (!typed && run.output.contains(prompt) && run.output.endsWith('\n'))
      {
        EXPECT_EQ(::write(master, keys.constData(), size_t(keys.size())), keys.size());
        typed = true;
      }
      // The wait is cut into steps of 200 ms so that a silent child cannot keep the loop from
      // reaching its time limit.
      pollfd entry = {master, POLLIN, 0};
      // An interrupted poll() is no failure: revents is still 0 from the initialiser, so the loop
      // goes on to the time check and tries again.
      if (::poll(&entry, 1, 200) < 0 && errno != EINTR)
        break;
      // A hang-up leads to a read as well, because output the child wrote just before it ended may
      // still be waiting.
      if (entry.revents & (POLLIN | POLLHUP | POLLERR))
      {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // The usual end of the loop. On Linux, reading the master side fails with EIO once the
        // child's side is closed, so a negative result is as normal here as 0.
        if (n <= 0)
          break;
        run.output.append(buffer, int(n));
      }
      if (std::chrono::steady_clock::now() > end)
      {
        ADD_FAILURE() << "the set-up child did not end; output so far: " << run.output.toStdString();
        ::kill(child, SIGKILL);
        break;
      }
    }
    ::close(master);
    // Reached from each way out of the loop, the time limit included, so the child is collected
    // and does not stay behind as a zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit code and gives -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
} // namespace

// The prompt on a terminal: nothing typed is echoed, each character shows as
// "*", both backspace keys erase (also with nothing left), Enter ends the
// input, Ctrl+C cancels, and a wrong password fails with the driver's text.
TEST(DatabaseSetup, PasswordPromptOnATerminal)
{
  const QString id = unique().toLower();
  const QString database = QStringLiteral("zt_prompt_db_%1").arg(id);
  const QString role = QStringLiteral("zt_prompt_role_%1").arg(id);
  const Cleanup cleanup(database, role);
  QTemporaryDir dir;
  // The file names no server, so the child takes the cluster from its environment. All rows share
  // the file: the first one creates role and database, and later ones that get past the prompt
  // find them there.
  const QString config = writeConfig(dir, database, role, QStringLiteral("RolePassword-%1").arg(id));
  const QByteArray password = TandelTest::cluster().password.toUtf8();
  // One star per byte, which equals one per character as long as the cluster's password is ASCII.
  const QByteArray stars(password.size(), '*');
  // The child's line feed arrives as "\r\n", because the terminal adds the carriage return on
  // output. The same holds for the line ends in the rows below.
  const QByteArray prompt = "Enter password for PostgreSQL user '" + TandelTest::cluster().user.toUtf8() + "':\r\n";

  struct Row
  {
    const char* name;
    QByteArray keys;
    QByteArray echo;
    int exitCode;
  };
  // Erasing one character shows as back, blank, back. The first row types two characters and three
  // deletes: two stars, then three such sequences, the third with nothing left to erase, and the
  // password still arrives whole. In the Ctrl+C row the password typed behind it has no effect.
  const Row rows[] = {
    {"delete key (127)", "ab\x7f\x7f\x7f" + password + "\r", "**\b \b\b \b\b \b" + stars + "\r\nDONE\r\n", 0},
    {"backspace key (8)", "x\x08" + password + "\r", "*\b \b" + stars + "\r\nDONE\r\n", 0},
    {"line feed ends it too", password + "\n", stars + "\r\nDONE\r\n", 0},
    {"Ctrl+C", "xy\x03" + password + "\r", "**\r\nERROR: Cancel\r\n", 1},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const PtyRun run = runOnPty(config, row.keys);
    const int at = run.output.indexOf(prompt);
    ASSERT_GE(at, 0) << run.output.toStdString();
    // Whatever came before the prompt is ignored, but everything after it has to match to the
    // byte, so a stray message or an echoed key fails.
    EXPECT_EQ(run.output.mid(at + prompt.size()).toStdString(), row.echo.toStdString());
    EXPECT_FALSE(run.output.contains(password)) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, row.exitCode);
  }
  {
    SCOPED_TRACE("wrong password");
    const PtyRun run = runOnPty(config, "not-the-password\r");
    EXPECT_TRUE(run.output.contains("ERROR: Failed to open the database: ")) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 1);
  }
  // The runs that succeeded must have left the database in place once; the cancelled and the
  // refused one change nothing about that.
  EXPECT_EQ(superuserQuery(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname = ?"), {database}),
            QStringLiteral("1"));
}

namespace
{
  /// A PostgreSQL cluster that admits only its superuser "postgres" by peer
  /// authentication on a local socket (no TCP, no passwords), as Debian's
  /// packaged server does; run as "nobody", stopped and removed at the end.
  class PeerOnlyCluster
  {
  public:
    // Each step that fails returns early and leaves m_started false, so a caller has to check
    // started() before using the object. Needs root, for chown and for switching the user.
    PeerOnlyCluster()
    {
      const QString bin = TandelTest::cluster().binDir;
      m_ctl = bin + QStringLiteral("/pg_ctl");
      ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
      m_data = m_dir.filePath(QStringLiteral("data"));
      m_socket = m_dir.filePath(QStringLiteral("socket"));
      QDir().mkpath(m_socket);
      // initdb and the server refuse to run as root, so the folder goes to "nobody". This has to
      // follow the creation of the socket folder, or that one would still belong to root and the
      // server could not put its socket there.
      if (QProcess::execute(QStringLiteral("chown"),
                            {QStringLiteral("-R"), QStringLiteral("nobody:nogroup"), m_dir.path()}) != 0)
        return;
      // Peer authentication compares the system user with the database user. Only the system user
      // "postgres" can therefore connect as "postgres"; root and the "nobody" that runs the server
      // are both refused.
      if (asNobody(bin + QStringLiteral("/initdb"),
                   {QStringLiteral("-D"), m_data, QStringLiteral("-U"), QStringLiteral("postgres"),
                    QStringLiteral("--auth-local=peer"), QStringLiteral("--auth-host=reject"), QStringLiteral("-E"),
                    QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8")}) != 0)
        return;
      // A start can fail, so up to ten ports are tried; the loop ends with the first that works.
      for (int attempt = 0; attempt < 10 && !m_started; ++attempt)
      {
        // A number from 30000 to 59999. Without TCP it serves just to name the socket file, but
        // clients must give the same one to find it.
        m_port = 30000 + int(QUuid::createUuid().data1 % 30000);
        m_started =
          asNobody(m_ctl,
                   {QStringLiteral("-D"), m_data, QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                    QStringLiteral("-l"), m_dir.filePath(QStringLiteral("server.log")), QStringLiteral("-o"),
                    QStringLiteral("-c listen_addresses= -k %1 -p %2 -c fsync=off").arg(m_socket).arg(m_port),
                    QStringLiteral("start")}) == 0;
      }
    }
    ~PeerOnlyCluster()
    {
      // The destructor's body runs before the members are destroyed, so the server is stopped,
      // with -w waiting for it, before m_dir removes the files it uses.
      if (m_started)
        asNobody(m_ctl, {QStringLiteral("-D"), m_data, QStringLiteral("-m"), QStringLiteral("fast"),
                         QStringLiteral("-w"), QStringLiteral("stop")});
    }

    [[nodiscard]] bool started() const { return m_started; }
    // Fit for PGHOST: libpq takes a host that starts with a slash as the folder of a Unix socket.
    [[nodiscard]] QString socketFolder() const { return m_socket; }
    [[nodiscard]] int port() const { return m_port; }
    /// One query as the system user "postgres" through psql.
    [[nodiscard]] QString query(const QString& sql) const
    {
      QProcess psql;
      // psql itself has to run as the system user "postgres", because peer authentication looks at
      // the process that connects. With -A and -t it prints the bare value without header or
      // padding.
      psql.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=postgres"), QStringLiteral("--regid=postgres"),
                  QStringLiteral("--clear-groups"), QStringLiteral("--"),
                  TandelTest::cluster().binDir + QStringLiteral("/psql"), QStringLiteral("-h"), m_socket,
                  QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-U"), QStringLiteral("postgres"),
                  QStringLiteral("-d"), QStringLiteral("postgres"), QStringLiteral("-Atc"), sql});
      psql.waitForFinished(60000);
      // Error text is appended, so a failed query shows up in the caller's comparison.
      return QString::fromUtf8(psql.readAllStandardOutput()).trimmed() +
             QString::fromUtf8(psql.readAllStandardError()).trimmed();
    }

  private:
    // Drops from root to "nobody" without supplementary groups before the program starts. A
    // program ended by a signal gives -1, which callers treat like any other code that is not 0.
    static int asNobody(const QString& program, const QStringList& arguments)
    {
      QProcess process;
      process.start(QStringLiteral("setpriv"),
                    QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
                      arguments);
      process.waitForFinished(120000);
      return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QTemporaryDir m_dir;
    QString m_ctl;
    QString m_data;
    QString m_socket;
    int m_port = 0;
    bool m_started = false;
  };
} // namespace

// Run as root against a server that admits "postgres" only by peer
// authentication on its local socket: the refused first try is repeated on
// that socket as the system user "postgres", and no password is asked for.
TEST(DatabaseSetup, RootUsesThePostgresSystemUserOnThePeerSocket)
{
  // Tested before the cluster is built, whose constructor needs root and whose queries need that
  // system user.
  if (::geteuid() != 0 || ::getpwnam("postgres") == nullptr)
    GTEST_SKIP() << "needs root and the system user postgres";
  const PeerOnlyCluster peerOnly;
  ASSERT_TRUE(peerOnly.started());
  const QString id = unique().toLower();
  QTemporaryDir dir;
  const QString config =
    writeConfig(dir, QStringLiteral("zt_peer_db_%1").arg(id), QStringLiteral("zt_peer_role_%1").arg(id),
                QStringLiteral("PeerPassword-%1").arg(id));
  // PGUSER is left out, so the child has to arrive at "postgres" itself. The Enter key is sent
  // only if a prompt does appear: it answers with an empty password, so that a wrong run ends soon
  // instead of waiting for the time limit.
  const PtyRun run =
    runOnPty(config, "\r",
             {{"PGHOST", QFile::encodeName(peerOnly.socketFolder())}, {"PGPORT", QByteArray::number(peerOnly.port())}},
             "postgres");
  EXPECT_FALSE(run.output.contains("Enter password")) << run.output.toStdString();
  EXPECT_TRUE(run.output.contains("DONE")) << run.output.toStdString();
  EXPECT_EQ(run.exitCode, 0);
  // Asked through psql on the socket, since superuserQuery() always connects to the test run's
  // shared cluster. The owner shows that both role and database were made here.
  EXPECT_EQ(
    peerOnly.query(
      QStringLiteral("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'zt_peer_db_%1'").arg(id)),
    QStringLiteral("zt_peer_role_%1").arg(id));
}
