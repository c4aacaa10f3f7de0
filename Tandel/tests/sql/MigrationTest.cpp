// MigrationTest.cpp - the SQL command parser, migration validation, order
// and rollback, against SQLite files and the private PostgreSQL cluster.
#include "support/TandelTestSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/sql/SqlSchemaCleaner.hpp>
#include <Tandel/sql/SqliteConnection.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace Tandel;

namespace
{
  // The parser reads from a device, so the text is wrapped in an in-memory buffer. No database is
  // involved.
  QStringList parse(const QByteArray& text)
  {
    QBuffer buffer;
    // The data has to be set before the buffer is opened, because QBuffer ignores setData while it
    // is open.
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    return DBMigrationCore::parseSqlCommands(buffer);
  }

  // Runs `work` on the connection's thread and waits for it.
  template <typename F>
  auto onThread(SqlConnection& connection, F work)
  {
    using R = decltype(work());
    // The result travels through this promise, so `work` must return a value; a void callable does
    // not compile with setValue. An exception from `work` is not passed on here, so a caller that
    // expects one catches it inside `work` and returns it as a value.
    Async::Promise<R> promise;
    auto future = promise.getFuture();
    // `work` is borrowed by reference because this function waits for the result, while the
    // promise is moved into the task. The lambda is mutable since setValue changes the captured
    // promise.
    connection.add([&work, promise = std::move(promise)]() mutable { promise.setValue(work()); });
    // The wait is limited to 60 seconds, so a stuck connection thread fails the test instead of
    // hanging it.
    return std::move(future).get(std::chrono::seconds(60));
  }

  // A step that runs SQL of its own and records what ran.
  class CodeStep : public DBMigration
  {
  public:
    // `ran` is borrowed, not owned: the list must outlive the step and each init that may run it.
    // Several steps can share one list, which then shows their order.
    CodeStep(const QString& module, int version, QStringList commands, QStringList* ran)
      : DBMigration(module, version), m_commands(std::move(commands)), m_ran(ran)
    {
    }
    // The version is noted before the commands run, so a step that fails still appears in `ran`.
    // The returned value is what tells the migration code whether the step worked.
    bool migrate(SqlConnection& connection) override
    {
      *m_ran << QString::number(targetVersion());
      return applyCommands(connection, m_commands, "test");
    }

  private:
    QStringList m_commands;
    QStringList* m_ran;
  };

  // Adds the steps in exactly the order given, without sorting them, so that tests can build
  // shuffled lists and lists with gaps or duplicates.
  std::shared_ptr<DBMigrationList> listOf(std::initializer_list<std::shared_ptr<DBMigration>> steps)
  {
    auto list = std::make_shared<DBMigrationList>();
    for (const auto& step : steps)
      list->addMigration(step);
    return list;
  }

  // The whole of `sql` becomes one command and does not pass through parseSqlCommands. Steps
  // belong to module "m" unless a test needs a second module.
  std::shared_ptr<DBMigration> step(int version, const QString& sql, QStringList* ran, const QString& module = "m")
  {
    return std::make_shared<CodeStep>(module, version, QStringList{sql}, ran);
  }

  /// The columns of the account tables that the account code reads and
  /// writes, the same on both stores.
  const QMap<QString, QStringList>& accountColumns()
  {
    // Built once and shared by the SQLite and PostgreSQL tests. expectColumns checks in one
    // direction, so a column that exists in the database but is not listed here does not fail a
    // test.
    static const QMap<QString, QStringList> columns = {
      {"users",
       {"id", "full_name", "email", "password_hash", "admin", "blocked", "need_email_confirmation", "approved",
        "archived", "created", "last_login", "password_history", "password_timestamp"}},
      {"groups", {"id", "name", "description"}},
      {"group_users", {"group_id", "user_id"}},
      {"access_tokens", {"token_hash", "user_id", "description", "created", "valid_until", "max_age"}},
      {"email_confirm_tokens", {"confirm_token", "user_id", "email", "created"}},
      {"password_reset_tokens", {"reset_token", "user_id", "created"}},
      {"user_permissions", {"user_id", "server_index_node_id", "permission"}},
      {"group_permissions", {"group_id", "server_index_node_id", "permission"}},
      {"audit_logs", {"id", "created", "target_type", "target_id", "ip_address", "user_id", "action", "details"}},
    };
    return columns;
  }

  /// Every column of `tables` exists in the connection's database.
  void expectColumns(SqlConnection& connection, const QMap<QString, QStringList>& tables)
  {
    for (auto it = tables.constBegin(); it != tables.constEnd(); ++it)
    {
      SCOPED_TRACE(it.key().toStdString());
      // On SQLite a missing table gives an empty list rather than no value, as CoreListOnNewFile
      // checks, so it shows up below as one failure for each expected column. Having no value at
      // all ends this helper, but not the calling test.
      const auto columns = onThread(connection, [&] { return connection.tableColumns(it.key()); });
      ASSERT_TRUE(columns.has_value());
      for (const QString& column : it.value())
        EXPECT_TRUE(columns->contains(column)) << column.toStdString();
    }
  }
} // namespace

TEST(SqlCommands, CommentsQuotesAndEnds)
{
  // The adjacent literals form one text with four commands. Three of them end with a semicolon and
  // the last ends with the input.
  const QStringList commands = parse("# a shell-style comment line\n"
                                     "CREATE TABLE t (a text); -- trailing comment\n"
                                     "/* a block comment\n"
                                     "   over three\n"
                                     "   lines */ INSERT INTO t VALUES ('it''s -- not a comment');\n"
                                     "SELECT   1\n"
                                     "  FROM   t;\n"
                                     "UPDATE t SET a = \"x\"");
  ASSERT_EQ(commands.size(), 4);
  EXPECT_EQ(commands[0], QStringLiteral("CREATE TABLE t (a text);"));
  // The doubled quote stays inside the string, so the two dashes after it are text and not the
  // start of a comment. A parser that closed the string at the first quote would cut the command
  // there.
  EXPECT_EQ(commands[1], QStringLiteral("INSERT INTO t VALUES ('it''s -- not a comment');"));
  // Runs of spaces shrink to one and the indentation of the second line goes, but the line break
  // stays: "SELECT   1", newline, "  FROM   t;" becomes "SELECT 1", newline, "FROM t;".
  EXPECT_EQ(commands[2], QStringLiteral("SELECT 1\nFROM t;"));
  // A last command without a semicolon is still returned, and none is added to it.
  EXPECT_EQ(commands[3], QStringLiteral("UPDATE t SET a = \"x\""));
}

class SqliteMigration : public ::testing::Test
{
protected:
  // Neither "deep" nor "folder" exists yet, so a test that opens this path also depends on the
  // connection creating them. The file itself is opened by init, which each test calls with its
  // own lists.
  void SetUp() override { connection = std::make_unique<SqliteConnection>(dir.filePath("deep/folder/users.db")); }
  // Declared before the connection because members are destroyed in reverse order: the connection
  // lets go of its file before the temporary folder is removed.
  QTemporaryDir dir;
  std::unique_ptr<SqliteConnection> connection;
  TandelTest::LogCapture log;
};

// The SQLite core list creates its tables in a new folder; a second start
// runs nothing.
TEST_F(SqliteMigration, CoreListOnNewFile)
{
  ASSERT_TRUE(connection->init(Settings(), {coreServerMigrationsSqlite()}));
  EXPECT_TRUE(QFile::exists(dir.filePath("deep/folder/users.db")));
  // The version is read back from the database, not from the list, so this shows that the core
  // steps were recorded up to 3.
  EXPECT_EQ(onThread(*connection, [&] { return DBMigrationCore::getModuleVersion(*connection, "core"); }), 3);
  EXPECT_TRUE(onThread(*connection, [&] { return connection->tableExists("users"); }));
  expectColumns(*connection, accountColumns());
  // An unknown table is not an error: the optional holds a value, and that value is an empty list.
  EXPECT_TRUE(onThread(*connection, [&] { return connection->tableColumns("missing"); })->isEmpty());
  EXPECT_EQ(connection->progressMessage(), QStringLiteral("Ready"));
  // The first connection is closed here so that the second start opens the file as a new server
  // run would.
  connection.reset();

  // Without this the migration message of the first start would still be in the log and fail the
  // last check.
  log.clear();
  SqliteConnection again(dir.filePath("deep/folder/users.db"));
  ASSERT_TRUE(again.init(Settings(), {coreServerMigrationsSqlite()}));
  EXPECT_FALSE(log.contains("needs to be migrated"));
}

// Versions decide, not the list order; steps at or below the stored version are skipped.
TEST_F(SqliteMigration, OrderAndPartialRuns)
{
  QStringList ran;
  // Version 2 is listed before version 1 on purpose. The expected order in `ran` is 1, then 2.
  ASSERT_TRUE(connection->init(
    Settings(), {listOf({step(2, "CREATE TABLE b (x integer)", &ran), step(1, "CREATE TABLE a (x integer)", &ran)})}));
  EXPECT_EQ(ran, QStringList({"1", "2"}));
  connection.reset();

  ran.clear();
  SqliteConnection again(dir.filePath("deep/folder/users.db"));
  // The stored version is 2, so of the steps 1, 2 and 3 just the last one runs. Running step 1 or
  // 2 again would also fail by itself, since CREATE TABLE refuses a name that exists.
  ASSERT_TRUE(again.init(
    Settings(), {listOf({step(1, "CREATE TABLE a (x integer)", &ran), step(2, "CREATE TABLE b (x integer)", &ran),
                         step(3, "CREATE TABLE c (x integer)", &ran)})}));
  EXPECT_EQ(ran, QStringList({"3"}));
  EXPECT_TRUE(log.contains("Database for module m needs to be migrated from 2 to 3"));
}

// Validation failures: no list runs unless every list validates.
TEST_F(SqliteMigration, ValidationFailures)
{
  // Each row holds a function instead of a finished list, because its steps need the address of
  // the `ran` list that the loop creates anew for the row.
  struct Row
  {
    const char* name;
    std::function<std::shared_ptr<DBMigrationList>(QStringList*)> list;
    const char* message;
  };
  const std::vector<Row> rows = {
    {"duplicate version",
     [](QStringList* ran) {
       // Version 2 is missing here as well, but the expected message is the one about the
       // duplicate. Its "from 2 to 3" follows from the target version 3: a step leads from the
       // version just below its target.
       return listOf({step(1, "SELECT 1", ran), step(3, "SELECT 1", ran), step(3, "SELECT 1", ran)});
     },
     "There exists two migrations from version 2 to 3 for module m. Don't know which one to execute. Will abort."},
    {"gap",
     [](QStringList* ran) {
       // The steps lead to 1, 2 and 4, so the first version that no step reaches is 3.
       return listOf({step(1, "SELECT 1", ran), step(2, "SELECT 1", ran), step(4, "SELECT 1", ran)});
     },
     "Could not find a migration for module m version 3"},
    {"two modules",
     [](QStringList* ran) { return listOf({step(1, "SELECT 1", ran), step(2, "SELECT 1", ran, "other")}); },
     "There are migrations for two different modules (m and other) in the same DB migration list"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // A new folder for each row gives each one an empty database, so no stored version carries
    // over from the row before.
    QTemporaryDir rowDir;
    SqliteConnection rowConnection(rowDir.filePath("v.db"));
    QStringList ran;
    log.clear();
    TandelTest::LogCapture& rowLog = log;
    QStringList okRan;
    // The valid list comes first on purpose. If each list were validated just before it ran, this
    // one would already have run and `okRan` would hold "1".
    EXPECT_FALSE(rowConnection.init(Settings(), {listOf({step(1, "SELECT 1", &okRan, "first")}), row.list(&ran)}));
    EXPECT_TRUE(ran.isEmpty());
    EXPECT_TRUE(okRan.isEmpty()) << "no list runs before all validated";
    // This compares whole log entries and not parts of them, so the texts in the table must match
    // exactly.
    EXPECT_TRUE(rowLog.texts(Torvik::Trace::ERROR).contains(row.message)) << rowLog.texts().join('\n').toStdString();
    EXPECT_TRUE(rowLog.texts(Torvik::Trace::ERROR).contains("SqlConnection::migrateDB # Migration validation failed"));
    EXPECT_EQ(rowConnection.progressMessage(), QStringLiteral("Migration validation failed"));
  }
}

// A database newer than the list refuses to start.
TEST_F(SqliteMigration, TooNewDatabase)
{
  QStringList ran;
  // The steps change nothing in the schema, yet the version they reach is stored. That is enough
  // to leave the file at version 2.
  ASSERT_TRUE(connection->init(Settings(), {listOf({step(1, "SELECT 1", &ran), step(2, "SELECT 1", &ran)})}));
  connection.reset();
  SqliteConnection again(dir.filePath("deep/folder/users.db"));
  // The list ends at 1 while the file is at 2. There is no step back, so init fails instead of
  // running against an unknown schema.
  EXPECT_FALSE(again.init(Settings(), {listOf({step(1, "SELECT 1", &ran)})}));
  EXPECT_TRUE(log.contains("The database schema for module m is too new and is not supported. Current DB version: 2, "
                           "our version: 1"));
}

// A failing statement rolls back its whole step, the version record too;
// steps before it stay committed, and the next start resumes there.
TEST_F(SqliteMigration, FailedStepRollsBack)
{
  QStringList ran;
  // The first command succeeds and the second fails on a missing table, so there is a real change
  // to undo when the step fails.
  auto failing = std::make_shared<CodeStep>(
    "m", 2, QStringList{"CREATE TABLE half (x integer)", "INSERT INTO nowhere VALUES (1)"}, &ran);
  EXPECT_FALSE(connection->init(Settings(), {listOf({step(1, "CREATE TABLE a (x integer)", &ran), failing})}));
  EXPECT_TRUE(log.contains("Rolled back migration of module m to version 2, database left at version 1"));
  EXPECT_EQ(connection->progressMessage(), QStringLiteral("Migration failed"));
  connection.reset();

  SqliteConnection again(dir.filePath("deep/folder/users.db"));
  // The failed start left both "1" and "2" in the list, because a step notes its version before it
  // runs its commands.
  ran.clear();
  // Step 2 now creates the same table with a plain CREATE TABLE, which would fail if the table had
  // survived the failed start. Step 1 is skipped since its commit stands.
  ASSERT_TRUE(again.init(Settings(), {listOf({step(1, "CREATE TABLE a (x integer)", &ran),
                                              step(2, "CREATE TABLE half (x integer)", &ran)})}));
  EXPECT_EQ(ran, QStringList({"2"})) << "the half table of the failed step was rolled back";
}

namespace
{
  // The "journal_mode" and "synchronous" PRAGMAs of the connection, as "wal/1".
  QString journalAndSync(SqliteConnection& connection)
  {
    // Qt allows a database connection to be used just from the thread that created it, so the
    // queries are built and run on the connection's thread.
    return onThread(connection, [&] {
      QSqlQuery mode(connection.db());
      QSqlQuery sync(connection.db());
      // After exec a query stands before its first row, so next is needed before value can be
      // read. If a step fails the result is "failed", which cannot be mistaken for a real pair of
      // settings.
      if (!mode.exec("PRAGMA journal_mode") || !mode.next() || !sync.exec("PRAGMA synchronous") || !sync.next())
        return QString("failed");
      return mode.value(0).toString() + "/" + sync.value(0).toString();
    });
  }

  // The rows of table t in a copy of the main database file alone (the
  // write-ahead log left behind): what a power loss right now would keep.
  QStringList rowsInMainFile(const QString& path, const QString& copy)
  {
    // QFile::copy does not overwrite an existing file, so the copy of an earlier call has to go
    // first.
    QFile::remove(copy);
    if (!QFile::copy(path, copy))
      return {"copy failed"};
    QStringList rows;
    {
      // The inner block ends the life of the query and the database handle before removeDatabase
      // is called. Qt warns that the connection is still in use if either of them is alive at that
      // point.
      QSqlDatabase database = QSqlDatabase::addDatabase("QSQLITE", "main-file-copy");
      database.setDatabaseName(copy);
      QSqlQuery query(database);
      if (!database.open() || !query.exec("SELECT x FROM t ORDER BY x"))
        rows << "query failed";
      // After a failed query next returns false at once, so the result is then the single entry
      // "query failed".
      while (query.next())
        rows << query.value(0).toString();
    }
    QSqlDatabase::removeDatabase("main-file-copy");
    return rows;
  }
} // namespace

// The file runs in the write-ahead log with synchronous NORMAL (1), on a new
// file and on every later open.
TEST_F(SqliteMigration, WriteAheadLogWithNormalSync)
{
  ASSERT_TRUE(connection->init(Settings(), {coreServerMigrationsSqlite()}));
  EXPECT_EQ(journalAndSync(*connection), "wal/1");
  connection.reset();

  SqliteConnection again(dir.filePath("deep/folder/users.db"));
  ASSERT_TRUE(again.init(Settings(), {coreServerMigrationsSqlite()}));
  EXPECT_EQ(journalAndSync(again), "wal/1");
}

// A commit stays in the log until makeCommitsDurable, which brings every
// commit so far into the main file.
TEST_F(SqliteMigration, MakeCommitsDurableCheckpointsTheLog)
{
  const QString path = dir.filePath("deep/folder/users.db");
  const QString copy = dir.filePath("copy.db");
  // No migration list is passed, so the table made below is the test's own.
  ASSERT_TRUE(connection->init(Settings(), {}));
  ASSERT_TRUE(onThread(*connection, [&] { return QSqlQuery(connection->db()).exec("CREATE TABLE t (x integer)"); }));
  EXPECT_EQ(rowsInMainFile(path, copy), QStringList({"query failed"})) << "the new table is in the log only";
  ASSERT_TRUE(onThread(*connection, [&] { return connection->makeCommitsDurable(); }));
  // An empty result now means that the table was found and has no rows. Before the checkpoint the
  // same call gave "query failed", which is how the two states are told apart.
  EXPECT_EQ(rowsInMainFile(path, copy), QStringList());

  // No transaction is open, so SQLite commits each INSERT by itself. The checkpoint below
  // therefore has two commits to bring over.
  ASSERT_TRUE(onThread(*connection, [&] {
    QSqlQuery query(connection->db());
    return query.exec("INSERT INTO t VALUES (7)") && query.exec("INSERT INTO t VALUES (8)");
  }));
  EXPECT_EQ(rowsInMainFile(path, copy), QStringList()) << "the commits are in the log only";
  EXPECT_TRUE(onThread(*connection, [&] { return connection->makeCommitsDurable(); }));
  EXPECT_EQ(rowsInMainFile(path, copy), QStringList({"7", "8"}));
  EXPECT_TRUE(log.texts().isEmpty()) << log.texts().join("\n").toStdString();
}

// Missing required columns: logged and tolerated, or refused when strict.
TEST_F(SqliteMigration, RequiredColumns)
{
  // Of the three names just "email" exists in the users table. The other two are given in reverse
  // alphabetical order to show that the message sorts them.
  connection->setRequiredColumns({{"users", {"zeta", "email", "alpha"}}});
  ASSERT_TRUE(connection->init(Settings(), {coreServerMigrationsSqlite()}));
  // The argument is the strict switch: with false the missing columns are logged and the call
  // still succeeds, with true the same state makes it fail.
  EXPECT_TRUE(onThread(*connection, [&] { return connection->verifyRequiredColumns(false); }));
  EXPECT_TRUE(
    log.contains("The database is missing 2 column(s) that this server version requires: users.alpha, users.zeta"));
  EXPECT_TRUE(log.contains("Starting anyway because sql/strict-schema-verification is disabled."));
  EXPECT_FALSE(onThread(*connection, [&] { return connection->verifyRequiredColumns(true); }));
  EXPECT_TRUE(log.contains("Refusing to start."));
  // The new requirement replaces the old one, so nothing is missing any more. Strict mode then
  // passes and logs nothing.
  connection->setRequiredColumns({{"users", {"email"}}});
  log.clear();
  EXPECT_TRUE(onThread(*connection, [&] { return connection->verifyRequiredColumns(true); }));
  EXPECT_TRUE(log.texts().isEmpty());
}

// Both connections use the same file, so the difference in their names cannot come from the path.
TEST(SqlConnectionNames, AreNumberedAcrossTheProcess)
{
  QTemporaryDir dir;
  SqliteConnection one(dir.filePath("one.db"));
  SqliteConnection two(dir.filePath("one.db"));
  ASSERT_TRUE(one.init(Settings(), {}));
  ASSERT_TRUE(two.init(Settings(), {}));
  const QString a = onThread(one, [&] { return one.db().connectionName(); });
  const QString b = onThread(two, [&] { return two.db().connectionName(); });
  EXPECT_TRUE(a.startsWith("SqlConnection"));
  // "SqlConnection" has 13 characters, so mid(13) leaves the number: "SqlConnection7" must be
  // followed by "SqlConnection8". No other connection is made between the two, which is what makes
  // the step exactly 1.
  EXPECT_EQ(b.mid(13).toInt(), a.mid(13).toInt() + 1);
}

// The statement cache hands out the same statement and reports a bad text once.
TEST(PreparedSqlQueries, CacheAndReporting)
{
  TandelTest::LogCapture log;
  QTemporaryDir dir;
  SqliteConnection connection(dir.filePath("p.db"));
  ASSERT_TRUE(connection.init(Settings(), {}));
  // Prepared statements belong to the connection's thread, so the whole scenario runs there and
  // comes back as one bool.
  const bool ok = onThread(connection, [&] {
    PreparedSqlQueries& cache = connection.preparedQueries();
    QSqlQuery* first = &cache.query("SELECT 1");
    QSqlQuery* again = &cache.query("SELECT 1");
    // The second space makes this a different text. The cache compares the SQL as written, without
    // normalizing it, so this gets a statement of its own.
    QSqlQuery* spaced = &cache.query("SELECT  1");
    (void)cache.query("SELEC nonsense");
    (void)cache.query("SELEC nonsense");
    // Two calls with the bad text have been made by now, and one report is expected.
    const int reports = log.texts(Torvik::Trace::ERROR).size();
    // Clearing also forgets which texts have failed. The next call with the bad text reports it
    // again, which brings the total to 2.
    cache.clear();
    (void)cache.query("SELEC nonsense");
    return first == again && first != spaced && reports == 1 && log.texts(Torvik::Trace::ERROR).size() == 2 &&
           &cache.db() == &connection.db();
  });
  EXPECT_TRUE(ok) << log.texts().join('\n').toStdString();
  // Just the start is compared, because the text after the colon comes from the database driver.
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)
                .first()
                .startsWith("PreparedSqlQueries # Failed to prepare SQL query 'SELEC nonsense': "));
}

TEST(PreparedSqlQueries, AssetQueries)
{
  TandelTest::LogCapture log;
  QTemporaryDir dir;
  SqliteConnection connection(dir.filePath("a.db"));
  ASSERT_TRUE(connection.init(Settings(), {}));
  // The lambda returns true at its end merely because onThread needs a value; the checks inside
  // report by themselves.
  onThread(connection, [&] {
    PreparedSqlQueries& cache = connection.preparedQueries();
    EXPECT_EQ(cache.selectDistinctAssets(std::nullopt), nullptr);
    EXPECT_EQ(cache.selectAssetDocuments(PreparedSqlQueries::AssetFields{}), nullptr);
    EXPECT_EQ(cache.selectAssetDocuments(PreparedSqlQueries::AssetFields{{"\"b\"", "\"x\""}}), nullptr)
      << "an empty set decides for good";
    // The earlier call with nullopt returned null but decided nothing, so this one can still build
    // the query. The empty set given to selectAssetDocuments does not affect it either.
    QSqlQuery* q = cache.selectDistinctAssets(PreparedSqlQueries::AssetFields{{"\"b\"", "\"y\""}, {"\"a\"", "\"x\""}});
    EXPECT_NE(q, nullptr);
    // EXPECT_NE does not stop the test, and ASSERT_NE cannot be used in a lambda that returns a
    // value, so a null pointer is kept out here.
    if (q)
    {
      // Each pair is a table and a column, already quoted. Table "b" was given first but "a" comes
      // first in the SQL, and the document_referenced_assets part is added at the end without
      // being asked for.
      EXPECT_EQ(q->lastQuery(),
                QStringLiteral("SELECT DISTINCT \"x\" FROM \"a\" UNION SELECT DISTINCT \"y\" FROM \"b\" "
                               "UNION SELECT asset_hash FROM document_referenced_assets"));
    }
    return true;
  });
}

// PostgreSQL: a fresh database reaches every module's newest version, and
// every table and column that the engine's queries use exists.
class PostgresSchema : public ::testing::Test
{
protected:
  // Googletest creates a new fixture object for each test, so tests do not share this member or
  // the log.
  TandelTest::TestDatabase database;
  TandelTest::LogCapture log;
};

TEST_F(PostgresSchema, FreshDatabaseReachesTheNewestVersions)
{
  PsqlConnection connection;
  // The required tables and the index tables are set before init, which uses them while it brings
  // the database up.
  connection.setRequiredTables({"documents", "nodes", "test_items"});
  connection.setNodeIndexesToTables({"test_items", "test_roots"});
  ASSERT_TRUE(
    connection.init(database.settings(), {coreServerMigrationsPsql(QString()), nodeTestServerMigrationsPsql()}))
    << log.texts().join('\n').toStdString();
  // Both lists went through one init, but each module keeps a version of its own: 18 for core and
  // 2 for node_test.
  EXPECT_EQ(onThread(connection, [&] { return DBMigrationCore::getModuleVersion(connection, "core"); }), 18);
  EXPECT_EQ(onThread(connection, [&] { return DBMigrationCore::getModuleVersion(connection, "node_test"); }), 2);
  EXPECT_TRUE(log.contains("Database for module core needs to be migrated from 0 to 18"));
  EXPECT_EQ(connection.schemaName(), QStringLiteral("zorv_tessary"));

  // These are the tables beyond the account tables, which are checked separately because SQLite
  // has those too.
  const QMap<QString, QStringList> used = {
    {"documents", {"id", "name", "type", "version", "state", "root_node_id", "modified", "created", "size"}},
    {"nodes", {"id", "name", "type", "document_id", "host_node_id"}},
    {"document_passwords",
     {"document_id", "main_password_scheme", "main_password_salt", "main_password_hash", "access_password_scheme",
      "access_password_salt", "access_password_hash"}},
    {"document_password_changes", {"document_id", "password_type", "change_type", "time"}},
    {"document_referenced_assets", {"document_id", "asset_hash"}},
    {"document_auxiliary_assets", {"document_id"}},
    {"wideshare_module_versions", {"table_name", "version"}},
    {"asset_files", {"public_hash", "private_hash", "size", "original_filename", "verified", "created"}},
  };
  expectColumns(connection, used);
  expectColumns(connection, accountColumns());
  // Node tables inherit from nodes, and got their indexes (test_items had none).
  EXPECT_EQ(database.exec("SELECT count(*) FROM pg_inherits WHERE inhparent = 'nodes'::regclass"), QStringLiteral("5"));
  EXPECT_TRUE(log.contains("Adding indexes to table test_items"));
  // The table is stated above to have had no index, so these three come from the
  // setNodeIndexesToTables call. The count is compared as text because exec returns text.
  EXPECT_EQ(database.exec("SELECT count(*) FROM pg_indexes WHERE tablename = 'test_items'"), QStringLiteral("3"));
}

// A database at an older core version runs only the missing steps.
TEST_F(PostgresSchema, OlderDatabaseRunsOnlyMissingSteps)
{
  {
    // An older server is imitated by a shorter list that reuses the real steps up to version 12.
    // The database then holds what those steps create, not a handmade schema.
    auto first12 = std::make_shared<DBMigrationList>();
    // The list is kept in a variable so that it stays alive while the loop walks over its steps.
    const auto all = coreServerMigrationsPsql(QString());
    for (const auto& s : all->migrations())
    {
      if (s->targetVersion() <= 12)
        first12->addMigration(s);
    }
    PsqlConnection connection;
    ASSERT_TRUE(connection.init(database.settings(), {first12}));
  }
  // The first start has logged its own migration to version 12, which would fail the check that
  // this step does not run again.
  log.clear();
  PsqlConnection connection;
  ASSERT_TRUE(connection.init(database.settings(), {coreServerMigrationsPsql(QString())}));
  EXPECT_TRUE(log.contains("Database for module core needs to be migrated from 12 to 18"));
  // Versions 12 and 13 lie on either side of the stored version, so this pair of checks catches a
  // start that is one step too early or too late.
  EXPECT_FALSE(log.contains("Migrating module core to version 12"));
  EXPECT_TRUE(log.contains("Migrating module core to version 13"));
  EXPECT_EQ(database.exec("SELECT version FROM wideshare_module_versions WHERE table_name = 'core'"),
            QStringLiteral("18"));
}

// A missing versions row with the module's own table counts as version 1.
TEST_F(PostgresSchema, ModuleTableWithoutVersionRow)
{
  // The schema and the table are made by hand before init. The table carries the module's name,
  // node_test, and no version has been recorded for it.
  database.exec("CREATE SCHEMA zorv_tessary");
  database.exec("CREATE TABLE zorv_tessary.node_test (id text)");
  PsqlConnection connection;
  ASSERT_TRUE(
    connection.init(database.settings(), {coreServerMigrationsPsql(QString()), nodeTestServerMigrationsPsql()}));
  // A module without any trace in the database would start from 0, as core does in the fresh
  // database test. The 1 in this message is what the existing table changes.
  EXPECT_TRUE(log.contains("Database for module node_test needs to be migrated from 1 to 2"));
}

// Connection failures: a wrong password fails at once, a missing client
// library folder without any connection attempt, a missing table stops.
TEST_F(PostgresSchema, ConnectionFailures)
{
  {
    Settings settings = database.settings();
    settings.setSqlPassword("wrong");
    PsqlConnection connection;
    int failures = 0;
    // The listener is added before init so that the failure during init is counted. Exactly one
    // call, together with the missing retry message, shows that a wrong password is not tried
    // again.
    connection.onConnectionFailure.addListener([&failures] { ++failures; });
    EXPECT_FALSE(connection.init(settings, {}));
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR).filter("Could not connect to database").size(), 1);
    EXPECT_FALSE(log.contains("wrong")) << "the password is never logged";
    EXPECT_FALSE(log.contains("Retrying database connection"));
  }
  {
    QTemporaryDir dir;
    Settings settings = database.settings();
    // The temporary folder is empty, so the library file looked for below it cannot be there.
    settings.setPostgreSQLPath(dir.path());
    PsqlConnection connection;
    // The block before this one logged "Could not connect", which would break the last check here.
    log.clear();
    EXPECT_FALSE(connection.init(settings, {}));
    EXPECT_TRUE(
      log.contains("Failed to verify PostgreSQL installation: " + dir.path() + "/lib/libpq.so.5 does not exist"));
    EXPECT_FALSE(log.contains("Could not connect"));
  }
  {
    PsqlConnection connection;
    // The core list creates "documents", so "no_such_table" is the name left to complain about.
    // The migrations themselves succeed; it is the table check that makes init fail.
    connection.setRequiredTables({"documents", "no_such_table"});
    log.clear();
    EXPECT_FALSE(connection.init(database.settings(), {coreServerMigrationsPsql(QString())}));
    EXPECT_TRUE(
      log.contains("PsqlConnection::verifyThatRequiredTablesExist # Database is missing required table no_such_table"));
    EXPECT_TRUE(log.contains("There are tables missing from the database, please create them"));
  }
}

// The cleaner drops and recreates the configured schema, and refuses to drop "public".
TEST_F(PostgresSchema, SchemaCleaner)
{
  {
    PsqlConnection connection;
    ASSERT_TRUE(connection.init(database.settings(), {coreServerMigrationsPsql(QString())}));
  }
  // This table lies outside the configured schema and serves as a marker. It has to survive both
  // cleaner runs.
  database.exec("CREATE TABLE public.keep_me (x integer)");
  {
    SqlSchemaCleaner cleaner(true);
    EXPECT_TRUE(cleaner.init(database.settings(), {}));
  }
  EXPECT_TRUE(log.contains("Recreating schema zorv_tessary"));
  EXPECT_EQ(database.exec("SELECT count(*) FROM pg_tables WHERE schemaname = 'zorv_tessary'"), QStringLiteral("0"));
  // The table count of 0 above would also hold if the schema had been dropped and not made again,
  // so its existence is checked separately.
  EXPECT_EQ(database.exec("SELECT count(*) FROM pg_namespace WHERE nspname = 'zorv_tessary'"), QStringLiteral("1"));
  {
    SqlSchemaCleaner cleaner(false);
    // Settings without a schema name mean "public", which the cleaner must not drop. Its init
    // reports the refusal by returning false.
    EXPECT_FALSE(cleaner.init(database.settings(QString()), {}));
  }
  EXPECT_TRUE(log.contains("Refusing to drop the schema public"));
  // A count of 0 rows can be read just if the table still exists, so this is the proof that
  // "public" was left alone.
  EXPECT_EQ(database.exec("SELECT count(*) FROM public.keep_me"), QStringLiteral("0"));
}

// An empty schema setting works in "public".
TEST_F(PostgresSchema, EmptySchemaIsPublic)
{
  PsqlConnection connection;
  ASSERT_TRUE(connection.init(database.settings(QString()), {coreServerMigrationsPsql(QString())}));
  EXPECT_EQ(connection.schemaName(), QStringLiteral("public"));
  // The catalog query names the schema explicitly, so a documents table in some other schema would
  // not satisfy it.
  EXPECT_EQ(
    database.exec("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename = 'documents'", QString()),
    QStringLiteral("1"));
}

// inTransaction commits what succeeded and rolls back what threw or failed;
// either way the session takes the next statement.
TEST_F(PostgresSchema, InTransactionCommitsOrRollsBack)
{
  PsqlConnection connection;
  // No migration list is needed, but init must leave the schema in place, since the CREATE TABLE
  // below names it.
  ASSERT_TRUE(connection.init(database.settings(), {})) << log.texts().join('\n').toStdString();
  // Runs one statement in the session under test, on its own thread, and returns whether it
  // succeeded.
  const auto run = [&](const QString& sql) {
    return onThread(connection, [&] { return QSqlQuery(connection.db()).exec(sql); });
  };
  ASSERT_TRUE(run("CREATE TABLE zorv_tessary.marks (x integer)"));

  enum class Outcome
  {
    Succeed,
    Throw,
    ReturnFalse
  };
  // `error` is the text of the exception that inTransaction is expected to throw. An empty text
  // means that it returns normally.
  struct Row
  {
    const char* name;
    Outcome outcome;
    std::string error;
  };
  const Row rows[] = {
    {"committed", Outcome::Succeed, ""},
    {"thrown", Outcome::Throw, "work threw"},
    {"failed", Outcome::ReturnFalse, "markRows: SQL statement failed"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // The row before this one leaves at least the value 3 behind, so the table is emptied to make
    // the counts below exact.
    ASSERT_TRUE(run("DELETE FROM zorv_tessary.marks"));
    // The exception is caught on the connection's thread and turned into a string, because
    // onThread hands back just the returned value.
    const std::string error = onThread(connection, [&] {
      try
      {
        // The name given here becomes the start of the error when the work returns false:
        // "markRows: SQL statement failed". An exception thrown by the work arrives with its own
        // text unchanged.
        connection.inTransaction("markRows", [&] {
          QSqlQuery insert(connection.db());
          // Two rows go in before either kind of failure, so a missing rollback would show up as a
          // count of 2 instead of 0.
          if (!insert.exec("INSERT INTO zorv_tessary.marks VALUES (1), (2)"))
            return false;
          if (row.outcome == Outcome::Throw)
            throw std::runtime_error("work threw");
          // The text cannot be converted to an integer, so the statement fails and exec returns
          // false. PostgreSQL then refuses further statements in that transaction until it is
          // rolled back, which the insert after this block would notice.
          if (row.outcome == Outcome::ReturnFalse)
            return insert.exec("INSERT INTO zorv_tessary.marks VALUES ('not a number')");
          return true;
        });
        return std::string();
      }
      catch (const std::exception& e)
      {
        return std::string(e.what());
      }
    });
    EXPECT_EQ(error, row.error);
    // The count is read through the test database object and not through the connection under
    // test, so rows that were not committed would not be seen.
    EXPECT_EQ(database.exec("SELECT count(*) FROM marks"), row.outcome == Outcome::Succeed ? "2" : "0");
    // Outside any transaction now: this row stays without a COMMIT.
    EXPECT_TRUE(run("INSERT INTO zorv_tessary.marks VALUES (3)"));
    // The value 3 is present in each case, which shows that its insert was committed by itself.
    // After a success it joins the two earlier rows as "1,2,3"; after a failure it stands alone.
    EXPECT_EQ(database.exec("SELECT string_agg(x::text, ',' ORDER BY x) FROM marks"),
              row.outcome == Outcome::Succeed ? "1,2,3" : "3");
  }
}
