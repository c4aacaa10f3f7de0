// ServerBackupToolsTest.cpp - the pieces a backup is made with: the PostgreSQL
// tools' arguments and password, the JSON store's dump, clean and load under
// its lock, and the generated backup paths.
#include "backup/ServerBackupTestSupport.hpp"
#include "support/AssetTestSupport.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <TestSupport/ThreadState.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/backup/ServerBackup.hpp>
#include <Tandel/backup/ServerBackupJSON.hpp>
#include <Tandel/backup/ServerBackupPSQL.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/fs/LockFile.hpp>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace Tandel;
using TandelTest::ServerFixture;
using TandelTest::ServerStorage;

using namespace BackupTest;

namespace
{
  /// A stand-in pg_dump in a folder of its own: records its arguments, its
  /// password variable and its password file, and writes a dump of `bytes`.
  QString fakeTools(const QString& folder, int bytes, const QByteArray& errorLine, bool complete = true)
  {
    const QString script =
      QStringLiteral("#!/bin/sh\n"
                     "printf '%s\\n' \"$@\" > \"%1/args\"\n"
                     "printf '%s' \"$PGPASSWORD\" > \"%1/env-password\"\n"
                     "cat \"$PGPASSFILE\" > \"%1/passfile\" 2>/dev/null\n"
                     "stat -c %a \"$PGPASSFILE\" > \"%1/passfile-mode\" 2>/dev/null\n"
                     "printf '%s' \"$PGPASSFILE\" > \"%1/passfile-name\"\n"
                     "for last; do :; done\n"
                     "head -c %2 /dev/zero | tr '\\0' '-' > \"$last\"\n"
                     "printf '\\n%4\\n' >> \"$last\"\n"
                     "printf '%3' >&2\n")
        .arg(folder)
        .arg(bytes)
        .arg(QString::fromUtf8(errorLine))
        .arg(complete ? QString::fromLatin1(ServerBackupPSQL::DumpCompleteLine) : QStringLiteral("-- cut short"));
    BackupTest::writeFile(folder + QStringLiteral("/pg_dump"), script.toUtf8());
    QFile::setPermissions(folder + QStringLiteral("/pg_dump"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
  }
} // namespace

// The tools get the connection as arguments in their order, the password
// only in a 0600 file that is gone afterwards, and a log line without it.
TEST(BackupPostgresTools, ArgumentsPasswordAndErrors)
{
  QTemporaryDir dir;
  Settings settings;
  settings.setSqlUserName(QStringLiteral("backup-user"));
  settings.setSqlPort(6543);
  settings.setSqlHost(QStringLiteral("127.0.0.1"));
  settings.setSqlPassword(QStringLiteral("s3cr:et\\pw"));
  settings.setSqlSchemaName(QStringLiteral("we*ird.schema"));
  settings.setSqlDatabaseName(QStringLiteral("db host=elsewhere"));
  settings.setPostgreSQLToolsDir(fakeTools(dir.path(), 20000, ""));
  const QString dump = dir.filePath(QStringLiteral("dump.sql"));
  {
    TandelTest::LogCapture log;
    ServerBackupPSQL(settings).dumpDb(dump);
    for (const QString& text : log.texts())
      EXPECT_FALSE(text.contains(QStringLiteral("s3cr"))) << text.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Executing: %1/pg_dump -U backup-user").arg(dir.path())));
  }
  EXPECT_EQ(readFile(dir.filePath("args")),
            QByteArray("-U\nbackup-user\n-p\n6543\n-h\n127.0.0.1\n--no-acl\n--schema=\"we*ird.schema\"\n-d\n"
                       "dbname='db host=elsewhere'\n-w\n--no-owner\n-f\n") +
              dump.toUtf8() + "\n");
  EXPECT_EQ(readFile(dir.filePath("env-password")), QByteArray());
  EXPECT_EQ(readFile(dir.filePath("passfile")), QByteArray("*:*:*:*:s3cr\\:et\\\\pw\n"));
  EXPECT_EQ(readFile(dir.filePath("passfile-mode")).trimmed(), QByteArray("600"));
  EXPECT_FALSE(QFileInfo::exists(QString::fromUtf8(readFile(dir.filePath("passfile-name")))));

  struct Row
  {
    const char* name;
    int bytes;
    QByteArray errorLine;
    QString databaseName;
    QString expected;
    bool complete = true;
  };
  const std::vector<Row> rows = {
    {"plpgsql notice only", 20000, "note: extension plpgsql\\n", "db", QString()},
    {"other error line", 20000, "pg_dump: error: connection refused\\n", "db",
     "There were errors, when running " + dir.filePath("pg_dump") + ": pg_dump: error: connection refused\n"},
    {"too small", 19900, "", "db", "Too small SQL data in \"" + dump + "\""},
    {"no database", 20000, "", "", "Database name is not defined in the settings"},
    // A dump written whole but without pg_dump's closing line was cut short.
    {"no closing line", 20000, "", "db", "SQL data in \"" + dump + "\" is not a complete dump", false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    QFile::remove(dump);
    QFile::remove(dir.filePath("args"));
    fakeTools(dir.path(), row.bytes, row.errorLine, row.complete);
    settings.setSqlDatabaseName(row.databaseName);
    const QString message = messageOf([&] { ServerBackupPSQL(settings).dumpDb(dump); });
    EXPECT_EQ(message, row.expected.isEmpty() ? QStringLiteral("<no failure>") : row.expected);
    // Without a database name nothing is started.
    EXPECT_EQ(QFileInfo::exists(dir.filePath("args")), !row.databaseName.isEmpty());
  }

  EXPECT_EQ(ServerBackupPSQL::executableWithPath(QStringLiteral("psql"), QStringLiteral("/opt/pg/bin")),
            QStringLiteral("/opt/pg/bin/psql"));
  const QString found = ServerBackupPSQL::executableWithPath(QStringLiteral("psql"));
  EXPECT_TRUE(found == QStringLiteral("psql") ||
              (found.startsWith(QStringLiteral("/usr/lib/postgresql/")) && found.endsWith(QStringLiteral("/bin/psql"))))
    << found.toStdString();
}

// A psql that stops on its first error while the dump is still being fed
// to it reports that error, not a failure to run it.
TEST(BackupPostgresTools, PsqlEndingWhileFedReportsItsError)
{
  QTemporaryDir dir;
  Settings settings;
  settings.setSqlSchemaName(QStringLiteral("zorv_tessary"));
  settings.setSqlDatabaseName(QStringLiteral("db"));
  const auto fakePsql = [&](const QByteArray& script) {
    BackupTest::writeFile(dir.filePath(QStringLiteral("psql")), "#!/bin/sh\nhead -c 16 >/dev/null\n" + script);
    QFile::setPermissions(dir.filePath(QStringLiteral("psql")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  };
  settings.setPostgreSQLToolsDir(dir.path());
  // Far more than a pipe holds, so the feeding is still going when psql ends.
  QByteArray dump;
  for (int i = 0; i < 40000; ++i)
    dump += "SELECT pg_catalog.set_config('search_path', '', false);\n";
  dump += QByteArray("\n") + ServerBackupPSQL::DumpCompleteLine + "\n";
  const QString file = dir.filePath(QStringLiteral("dump.sql"));
  BackupTest::writeFile(file, dump);
  fakePsql("echo 'ERROR: relation \"x\" does not exist' >&2\nexit 3\n");
  const QString message = messageOf([&] {
    const ServerBackupPSQL psql(settings);
    psql.loadDb(file, psql.asideSchemaName());
  });
  EXPECT_EQ(message,
            "There were errors, when running " + dir.filePath("psql") + ": ERROR: relation \"x\" does not exist\n")
    << message.toStdString();
  // One that ends without a word before reading it all has not restored it.
  fakePsql("exit 0\n");
  EXPECT_EQ(messageOf([&] {
              const ServerBackupPSQL psql(settings);
              psql.loadDb(file, psql.asideSchemaName());
            }),
            dir.filePath("psql") + " ended before it had read the whole input");
}

namespace
{
  /// A JSON store of its own: two documents, one folder with only its
  /// metadata, and the user database file.
  struct JsonStore
  {
    JsonStore()
    {
      settings.setSqlEnabled(false);
      settings.setJsonStorageEnabled(true);
      settings.setJsonStorageRootDir(dir.filePath(QStringLiteral("store")));
      settings.setAssetDir(dir.filePath(QStringLiteral("assets")));
      for (const char* name : {"first", "second"})
      {
        const QString folder = root() + QLatin1Char('/') + QLatin1String(name);
        BackupTest::writeFile(folder + QStringLiteral("/document-info.json"),
                              QByteArray("{\"name\":\"") + name + "\"}");
        BackupTest::writeFile(folder + QStringLiteral("/document-nodes.json"),
                              QByteArray("{\"nodes\":\"") + name + "\"}");
      }
      BackupTest::writeFile(root() + QStringLiteral("/second/downloads/a/b.bin"), QByteArray(1000, 'b'));
      BackupTest::writeFile(root() + QStringLiteral("/half/document-info.json"), "{}");
      BackupTest::writeFile(root() + QStringLiteral("/users.db"), "user database");
    }
    QString root() const { return settings.jsonStorageRootDir(); }
    QTemporaryDir dir;
    Settings settings;
  };
} // namespace

// The dump copies the complete documents with their downloads and skips the
// rest; cleaning removes document folders only.
TEST(BackupJsonDocuments, DumpCleanAndLoad)
{
  JsonStore store;
  const QString target = store.dir.filePath(QStringLiteral("out/documents"));
  TandelTest::LogCapture log;
  const ServerBackupJSON json(store.settings);
  json.dumpDocuments(target);
  EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), (QStringList{"first", "second"}));
  EXPECT_EQ(readFile(target + QStringLiteral("/second/downloads/a/b.bin")), QByteArray(1000, 'b'));
  EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/first/lock")));
  EXPECT_TRUE(log.contains(QStringLiteral("Copied 5 files (0.0 MB)")));

  json.cleanDocuments();
  EXPECT_EQ(QDir(store.root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"users.db"});
  EXPECT_EQ(ServerBackupJSON::loadDocuments(target, store.root()), 2);
  EXPECT_EQ(QDir(store.root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            (QStringList{"first", "second", "users.db"}));
  EXPECT_EQ(readFile(store.root() + QStringLiteral("/users.db")), QByteArray("user database"));
  EXPECT_TRUE(messageOf([&] {
                (void)ServerBackupJSON::loadDocuments(target, store.root());
              }).startsWith(QStringLiteral("Failed to copy ")));

  Settings empty = store.settings;
  empty.setJsonStorageRootDir(QString());
  EXPECT_EQ(messageOf([&] { ServerBackupJSON(empty).cleanDocuments(); }), QStringLiteral("Empty JSON storage root"));
}

// A document whose lock another process holds is copied only after that
// process let go, with what it wrote meanwhile.
TEST(BackupJsonDocuments, LockHeldByAnotherProcessDelaysTheDump)
{
  JsonStore store;
  const QString folder = store.root() + QStringLiteral("/first");
  QProcess holder;
  holder.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral("-c"),
                QStringLiteral("import fcntl, sys\n"
                               "f = open(sys.argv[1] + '/lock', 'a')\n"
                               "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                               "print('locked', flush=True)\n"
                               "sys.stdin.readline()\n"
                               "open(sys.argv[1] + '/document-nodes.json', 'w').write('written while locked')\n"
                               "fcntl.lockf(f, fcntl.LOCK_UN)\n"),
                folder});
  ASSERT_TRUE(holder.waitForReadyRead(30000));
  ASSERT_EQ(holder.readLine().trimmed(), QByteArray("locked"));

  const QString target = store.dir.filePath(QStringLiteral("out"));
  std::atomic<int> dumping{0};
  std::thread dump([&] {
    dumping = TestSupport::systemThreadId();
    ServerBackupJSON(store.settings).dumpDocuments(target);
  });
  while (!dumping)
    std::this_thread::yield();
  // The dump waits for the lock when the holder writes and lets go; a dump
  // that did not wait has ended, and copied the old text.
  EXPECT_TRUE(TestSupport::waitUntilBlocked(dumping.load())) << "the dump neither waited nor ended";
  holder.write("go\n");
  holder.waitForBytesWritten(5000);
  dump.join();
  ASSERT_TRUE(holder.waitForFinished(30000));
  EXPECT_EQ(readFile(target + QStringLiteral("/first/document-nodes.json")), QByteArray("written while locked"));
}

// The default folder is empty without a backup root, and named by time,
// date, version and application otherwise.
TEST(BackupPaths, GenerateBackupPath)
{
  Settings settings;
  settings.setBackupRoot(QString());
  EXPECT_EQ(ServerBackup(settings, App, Version).generateBackupPath(), QString());
  settings.setBackupRoot(QStringLiteral("/b"));
  const QString path = ServerBackup(settings, App, Version).generateBackupPath();
  const QDate today = QDate::currentDate();
  const QString expectedEnd =
    QStringLiteral("_%1_backup").arg(today.toString(QStringLiteral("yyyy_MM_dd")) + "_26.4.0_zorv-tessary");
  EXPECT_TRUE(path.startsWith(QStringLiteral("/b/"))) << path.toStdString();
  EXPECT_TRUE(path.endsWith(expectedEnd)) << path.toStdString();
  bool isNumber = false;
  path.mid(3).section(QLatin1Char('_'), 0, 0).toLongLong(&isNumber);
  EXPECT_TRUE(isNumber);
}
