// BackupOptionsTest.cpp - the backup and restore options as the program's
// command line gives them: validation with its exact messages, the skip
// tokens, the exit codes of both commands and a backup-then-restore round
// trip through the engine's backup job on both storage modes.
#include "support/AssetTestSupport.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <ZorvTessaryServerCommands/BackupOptions.hpp>
#include <ZorvTessaryServerCommands/HelpText.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/backup/ServerBackup.hpp>
#include <Tandel/backup/ServerBackupJSON.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Attrix/CmdParser.hpp>
#include <Attrix/Node.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

using TandelTest::LogCapture;
using TandelTest::ServerFixture;
using TandelTest::ServerStorage;
using TessaryConnect::BackupOptions;

namespace
{
  /// An options node with the backup options, filled from `arguments`.
  struct Options
  {
    // BackupOptions gets the node at construction and parse() runs in the body, so the options
    // object is already tied to the node when the arguments are filled in.
    explicit Options(const QStringList& arguments) : options(node)
    {
      remaining = Attrix::CmdParser::parse(arguments, node);
    }
    // Must stay declared before `options`: members are constructed in declaration order, and
    // `options` is built from this node.
    Attrix::Node node;
    BackupOptions options;
    // What the parser did not consume. The Validation test expects it to be empty, so a misspelt
    // or unregistered option shows up there.
    QStringList remaining;
  };

  // A file that cannot be opened reads as an empty array, the same as an empty file. Callers
  // therefore compare with known non-empty content, which a missing file cannot match.
  QByteArray readFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  /// The "app-version" of a backup's metadata file.
  QString metadataVersion(const QString& backup)
  {
    // A missing file, invalid JSON or an absent key all end in an empty string, because each Qt
    // step falls back to an empty value. Comparing with a version number thus also checks that the
    // file exists.
    return QJsonDocument::fromJson(readFile(backup + QStringLiteral("/zorv-tessary-backup-metadata.json")))
      .object()
      .value(QStringLiteral("app-version"))
      .toString();
  }

  /// An MD5 of each regular file below the folder (lock files left out), by
  /// relative path.
  QMap<QString, QByteArray> fileSums(const QString& folder)
  {
    // A QMap orders its entries by key, so two results compare equal whatever order the directory
    // iterator visited the files in.
    QMap<QString, QByteArray> sums;
    const QDir root(folder);
    // QDir::Hidden is needed to see dot files, which the iterator would otherwise leave out of the
    // comparison.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
      it.next();
      // Lock files (each document's, the store's snapshot lock) are made by
      // whoever takes them first; their presence means nothing.
      if (it.fileName() == QStringLiteral("lock") || it.fileName() == QStringLiteral(".snapshot-lock"))
        continue;
      sums.insert(root.relativeFilePath(it.filePath()),
                  QCryptographicHash::hash(readFile(it.filePath()), QCryptographicHash::Md5).toHex());
    }
    return sums;
  }

  /// An MD5 of every row of every table of an SQLite file.
  QByteArray sqliteRowsSum(const QString& path)
  {
    // Qt's connection names are global to the process and adding a name twice replaces the earlier
    // connection, so each call makes up its own from a UUID.
    const QString name = QStringLiteral("BackupOptionsTest%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    QCryptographicHash sum(QCryptographicHash::Md5);
    {
      // The enclosing block is there for lifetime: `db` and the queries on it must be gone before
      // removeDatabase() below, or Qt warns that the connection is still in use.
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
      db.setDatabaseName(path);
      if (!db.open())
        return QByteArrayLiteral("not open");
      for (const QString& table : db.tables(QSql::Tables))
      {
        // The table name goes into the sum too, so the same rows under another table name give a
        // different result, and an empty table still counts.
        sum.addData(table.toUtf8() + '\n');
        QSqlQuery query(db);
        // Ordering by rowid makes the sum repeatable, since SQL promises no order without it. If
        // the query fails, the error text is returned in place of a sum.
        if (!query.exec(QStringLiteral("SELECT * FROM \"%1\" ORDER BY rowid").arg(table)))
          return QByteArrayLiteral("ERROR: ") + query.lastError().text().toUtf8();
        while (query.next())
        {
          // NULL and an empty string both convert to empty text, so the byte after the value tells
          // them apart: the row (NULL, 'a') adds "\x01a|", while ('', 'a') adds "|a|".
          for (int i = 0; i < query.record().count(); ++i)
            sum.addData(query.value(i).toString().toUtf8() + (query.value(i).isNull() ? "\x01" : "|"));
          // Ends the row, so that two rows of one column do not add the same bytes as one row of
          // two columns.
          sum.addData("\n", 1);
        }
      }
      db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return sum.result().toHex();
  }

  /// fileSums of the JSON store, with the rows of its user database in place
  /// of the database file's bytes and without SQLite's journal files (which
  /// any reader of the database may make or remove).
  QMap<QString, QByteArray> storeSums(const QString& root)
  {
    // SQLite may lay out the same rows in different bytes, for example after a checkpoint, so a
    // plain file sum could report a change where no data changed.
    QMap<QString, QByteArray> sums = fileSums(root);
    for (const char* journal : {"-wal", "-shm", "-journal"})
      sums.remove(QStringLiteral("users.db") + QLatin1String(journal));
    // remove() returns how many entries it took out, so a store without users.db gets no entry.
    // The check also keeps sqliteRowsSum() from opening a missing file, which SQLite would create.
    if (sums.remove(QStringLiteral("users.db")) > 0)
      sums.insert(QStringLiteral("users.db"), sqliteRowsSum(root + QStringLiteral("/users.db")));
    return sums;
  }
} // namespace

// Every combination the commands refuse, with its message, and the ones they
// take; the skip list takes commas (and the parser's semicolons).
TEST(BackupOptions, Validation)
{
  // One command line and what it should lead to. A null `error` means validate() accepts it;
  // otherwise it is the one expected error message.
  struct Row
  {
    const char* name;
    QStringList arguments;
    const char* error;
    // The expected result of skipTokens(), which is compared for refused rows too. It holds the
    // tokens as given, with unknown ones and duplicates kept.
    QStringList tokens;
  };
  const QString path = QStringLiteral("/tmp/backup-folder");
  // Some rows also fix the order of the checks. "--restore --backup-skip dbs" lacks a path and
  // combines skip with restore, yet only the bad token is reported, so tokens are checked first.
  // Tokens are case-sensitive: "db,Assets,Assets;other" splits into four, "db" is known, and the
  // message names "Assets, other".
  const Row rows[] = {
    {"nothing", {}, nullptr, {}},
    {"backup", {"--backup"}, nullptr, {}},
    {"backup skipping both, commas", {"--backup", "--backup-skip", "db,assets"}, nullptr, {"db", "assets"}},
    {"backup skipping both, semicolons", {"--backup", "--backup-skip", "db;assets"}, nullptr, {"db", "assets"}},
    {"backup and restore",
     {"--backup", "--restore", "--backup-path", path},
     "Either specify --backup or --restore, not both",
     {}},
    {"restore without path", {"--restore"}, "You need to specify --backup-path with --restore", {}},
    {"restore", {"--restore", "--backup-path", path}, nullptr, {}},
    {"restore with skip",
     {"--restore", "--backup-path", path, "--backup-skip", "db"},
     "--backup-skip is not supported with --restore",
     {"db"}},
    {"restore with delete",
     {"--restore", "--backup-path", path, "--backup-delete"},
     "--backup-delete is not supported with --restore",
     {}},
    {"unknown token, even with restore",
     {"--restore", "--backup-skip", "dbs"},
     "Invalid --backup-skip parameter dbs",
     {"dbs"}},
    {"unknown tokens once each",
     {"--backup", "--backup-skip", "db,Assets,Assets;other"},
     "Invalid --backup-skip parameter Assets, other",
     {"db", "Assets", "Assets", "other"}},
    {"delete alone is ignored", {"--backup-delete"}, nullptr, {}},
    {"skip alone is ignored", {"--backup-skip", "assets"}, nullptr, {"assets"}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // Created anew for each row and ahead of the parsing, so an error logged while parsing would
    // also end up in the list compared below.
    LogCapture log;
    const Options parsed(row.arguments);
    EXPECT_TRUE(parsed.remaining.isEmpty()) << parsed.remaining.join(' ').toStdString();
    EXPECT_EQ(parsed.options.skipTokens(), row.tokens);
    // Has to run before the errors are read, since validate() reports its reason through the log
    // and returns only true or false.
    EXPECT_EQ(parsed.options.validate(), row.error == nullptr);
    // The whole list is compared, so a second error message fails the row just as a wrong one
    // does.
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    if (row.error)
      EXPECT_EQ(errors, QStringList{QString::fromLatin1(row.error)});
    else
      EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
  }
}

// No folder given and no backup root: nothing to do, exit code 0, nothing
// written.
TEST(BackupOptions, NothingToDo)
{
  QTemporaryDir dir;
  Tandel::Settings settings;
  // With no --backup-path among the arguments, the backup root is the remaining source of a target
  // folder, and clearing it leads to the early exit tested here.
  settings.setBackupRoot(QString());
  settings.setSqlEnabled(false);
  settings.setJsonStorageEnabled(true);
  // This folder is named but not created, so that the last check of the test can tell whether the
  // command made it.
  settings.setJsonStorageRootDir(dir.filePath(QStringLiteral("json")));
  const Options parsed({QStringLiteral("--backup")});
  LogCapture log;
  EXPECT_EQ(parsed.options.createBackup(settings, QString()), 0);
  // Compares all INFO messages, so the command may log this one and no other at that level.
  EXPECT_EQ(log.texts(Torvik::Trace::INFO),
            QStringList{QStringLiteral("No backup path given, and backup/root is empty in the server config file, "
                                       "nothing to do")});
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// A failing job gives exit code 1 and its reason in the command's message.
TEST(BackupOptions, FailuresGiveExitCodeOne)
{
  QTemporaryDir dir;
  Tandel::Settings settings;
  settings.setSqlEnabled(false);
  settings.setJsonStorageEnabled(true);
  settings.setJsonStorageRootDir(dir.filePath(QStringLiteral("json")));
  settings.setAssetDir(dir.filePath(QStringLiteral("assets")));
  // Shared by both blocks, whose order matters: the restore needs the folder without backup
  // metadata, and the backup then needs it to hold a file.
  const QString notABackup = dir.filePath(QStringLiteral("empty"));
  QDir().mkpath(notABackup);
  {
    SCOPED_TRACE("restore from a folder that is no backup");
    const Options parsed({QStringLiteral("--restore"), QStringLiteral("--backup-path"), notABackup});
    LogCapture log;
    EXPECT_EQ(parsed.options.restoreBackup(settings, QString()), 1);
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    // Stops the test before last(), which must not be called on an empty list.
    ASSERT_FALSE(errors.isEmpty());
    // Only the last error is checked, and only its beginning: the job may log errors of its own
    // first, and the text after the colon is the job's reason.
    EXPECT_TRUE(errors.last().startsWith(QStringLiteral("Could not restore backup from ") + notABackup + ": "))
      << errors.join('\n').toStdString();
  }
  {
    SCOPED_TRACE("backup into a folder that is not empty, without --backup-delete");
    // An empty file is enough, as it is the presence of an entry that makes the folder count as
    // used.
    QFile file(notABackup + QStringLiteral("/something"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const Options parsed({QStringLiteral("--backup"), QStringLiteral("--backup-path"), notABackup});
    LogCapture log;
    EXPECT_EQ(parsed.options.createBackup(settings, QString()), 1);
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    ASSERT_FALSE(errors.isEmpty());
    EXPECT_TRUE(errors.last().startsWith(QStringLiteral("Could not create backup: ")))
      << errors.join('\n').toStdString();
    // The refusal must leave the folder's content alone, so the file has to survive the failed
    // backup.
    EXPECT_TRUE(QFile::exists(notABackup + QStringLiteral("/something")));
  }
}

// The help lines: the heading, each option at indent 2 with its description
// from column 34, within the width, the two tokens two columns further in,
// and the separator the option really takes.
TEST(BackupOptions, HelpLines)
{
  const QStringList lines = BackupOptions::helpLines();
  // Also guards the accesses by index and the last() below, which need a list that is long enough.
  ASSERT_GE(lines.size(), 10);
  EXPECT_EQ(lines[0], QStringLiteral("Commands for creating and restoring backups:"));
  EXPECT_EQ(lines[1], QString());
  const int width = TessaryConnect::defaultHelpWidth();
  for (const QString& line : lines)
    EXPECT_LE(line.size(), width) << line.toStdString();
  const QString column = QString(34, QLatin1Char(' '));
  // "--backup-path <path>" and the indent fit before the column: the
  // description starts on the same line.
  const QStringList pathLines = lines.filter(QStringLiteral("  --backup-path <path>"));
  // filter() matches substrings, so this also says that no second line contains the indented
  // option. The text is 22 characters long and leftJustified(34) adds 12 spaces, which puts the
  // description at column 34.
  ASSERT_EQ(pathLines.size(), 1);
  EXPECT_TRUE(pathLines.first().startsWith(QStringLiteral("  --backup-path <path>").leftJustified(34) +
                                           QStringLiteral("Specify the folder")))
    << pathLines.first().toStdString();
  // contains() on a string list compares whole lines, so the token must stand alone after exactly
  // 36 spaces, with no text behind it.
  EXPECT_TRUE(lines.contains(column + QStringLiteral("  db")));
  EXPECT_TRUE(lines.contains(column + QStringLiteral("  assets")));
  // Joining the lines and collapsing the white space undoes the wrapping, so the sentence is found
  // wherever the help text breaks it.
  EXPECT_TRUE(
    lines.join(' ').simplified().contains(QStringLiteral("<list> can be a comma-separated list of following tokens:")));
  EXPECT_TRUE(lines.join(' ').simplified().contains(
    QStringLiteral("Make a backup of Tessary wideshare server and exit. Uses exit code 0 on success.")));
  EXPECT_TRUE(
    lines.join(' ').simplified().contains(QStringLiteral("Any existing canvases and assets will be deleted.")));
  // The help ends in a description line, not in a blank line or an option's name.
  EXPECT_TRUE(lines.last().startsWith(column));
}

/// A stopped installation with one stored document that uses one of two
/// stored assets, on PostgreSQL or on a JSON store.
class BackupRoundTrip : public ::testing::TestWithParam<ServerStorage>
{
protected:
  // Builds the data through a running server, then shuts that server down, because the tests run
  // the backup and restore jobs on a stopped installation. The ASSERTs end SetUp() early, and
  // GoogleTest then skips the test body.
  void SetUp() override
  {
    if (isPostgres())
      AssetTest::useAssetTypes(fixture);
    else
      fixture.useNodeTestTypes();
    ASSERT_TRUE(fixture.start());
    // start() returning is not enough: the asset storage is used right after this, so the server
    // has to report that it is ready.
    ASSERT_TRUE(fixture.waitUntil([&] { return fixture.tandel().isReady(); }));
    // The tests compare the restored file with these same 70000 bytes of 'u', so size, letter and
    // file name have to be changed together with them.
    used = import(QByteArray(70000, 'u'), QStringLiteral("used.png"));
    spare = import(QByteArray(30000, 's'), QStringLiteral("spare.jpg"));
    // import() returns an empty array when anything goes wrong, so checking for 32 characters
    // catches a failed import before the document refers to it.
    ASSERT_EQ(used.size(), 32);
    AssetTest::storeDocument(fixture, "8c0e7a52-4f1b-4d3e-9a6b-2c5d8e1f3a70", used);
    // Flushing comes before the shutdown so that the document is in the storage the jobs will
    // read, not just in the server's memory.
    ASSERT_TRUE(fixture.flushStorage());
    fixture.dropClients();
    fixture.server->stop();
    // Destroys the server as well as stopping it. From here on fixture.tandel() is not to be used;
    // the tests work with the settings and, on PostgreSQL, with fixture.database.
    fixture.server.reset();
    settings = fixture.settings;
  }

  // Imports one asset and returns its public hash, or an empty array on failure or timeout. It
  // waits twice: first for the import's result, then until the storage marks the item as verified.
  QByteArray import(const QByteArray& bytes, const QString& name)
  {
    auto imported = fixture.tandel().assetStorage()->importData(bytes, name);
    // The three conditions cover a result that does not arrive in time, one that arrives without a
    // value, and a value that is null. The order matters, since each later one relies on those
    // before it.
    if (!fixture.settle(imported) || !imported.hasValue() || !imported.value())
      return {};
    const QByteArray hash = imported.value()->publicHash;
    return fixture.waitUntil([&] { return fixture.tandel().assetStorage()->item(hash)->verified.load(); })
             ? hash
             : QByteArray();
  }

  bool isPostgres() const { return GetParam() == ServerStorage::Postgres; }

  // Derives the path with the storage's own function. The name has to be the one given to import()
  // in SetUp(), because it is an input to the path.
  QString usedAsset() const
  {
    return settings.assetDir() + QLatin1Char('/') +
           Tandel::AssetStorage::relativeFilePath(used, QStringLiteral("used.png"));
  }

  /// The stored documents: the node rows, or the store's files.
  QMap<QString, QByteArray> documents() const
  {
    // A fingerprint to compare before and after, not the content itself. The tests check the bytes
    // of the used asset separately through usedAsset().
    if (!isPostgres())
      return storeSums(settings.jsonStorageRootDir());
    QMap<QString, QByteArray> rows;
    // Each table becomes one MD5 of its rows cast to text. Sorting by that text makes the physical
    // row order irrelevant, and coalesce() turns the NULL that string_agg gives for an empty table
    // into an empty string, so that case has a sum as well.
    for (const char* table : {"nodes", "documents", "asset_files"})
      rows.insert(
        QString::fromLatin1(table),
        fixture.database
          ->exec(QStringLiteral("SELECT md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), '')) FROM %1 t")
                   .arg(QString::fromLatin1(table)))
          .toLatin1());
    return rows;
  }

  /// Loses the document and the used asset.
  void loseData()
  {
    // A failing ASSERT leaves only loseData(), not the calling test. The callers therefore check
    // afterwards that documents() has changed.
    ASSERT_TRUE(QFile::remove(usedAsset()));
    if (isPostgres())
    {
      ASSERT_EQ(fixture.database->exec(QStringLiteral("DELETE FROM nodes")), QString());
      ASSERT_EQ(fixture.database->exec(QStringLiteral("DELETE FROM asset_files")), QString());
      return;
    }
    // Removes only the document folders, so the rest of the store, such as users.db, stays in
    // place.
    for (const QString& folder : Tandel::ServerBackupJSON::documentFolders(settings.jsonStorageRootDir()))
      ASSERT_TRUE(QDir(folder).removeRecursively());
  }

  // Declared before the fixture and thus destroyed after it. Each test gets its own temporary
  // folder, so folder names may repeat between tests.
  QTemporaryDir backups;
  ServerFixture fixture{GetParam()};
  Tandel::Settings settings;
  QByteArray used;
  QByteArray spare;
};

// "--backup --backup-path" then "--restore --backup-path" give back the
// document and its asset; "--backup-skip" leaves the skipped part out.
TEST_P(BackupRoundTrip, RestoreGivesBackDocumentsAndAssets)
{
  const QMap<QString, QByteArray> before = documents();
  // An empty fingerprint would make the comparison after the restore meaningless.
  ASSERT_FALSE(before.isEmpty());
  const QString path = backups.filePath(QStringLiteral("full"));
  {
    const Options backup({QStringLiteral("--backup"), QStringLiteral("--backup-path"), path});
    ASSERT_TRUE(backup.options.validate());
    ASSERT_EQ(backup.options.createBackup(settings, QString()), 0);
  }
  EXPECT_TRUE(QFile::exists(path + QStringLiteral("/zorv-tessary-backup-metadata.json")));
  // The program's own version as a literal, which also appears in the next test, both in the
  // folder name pattern and in the metadata check. All of them have to change when the version
  // does.
  EXPECT_EQ(metadataVersion(path), QStringLiteral("26.09.5"));

  loseData();
  // Proves that something was really lost; otherwise a restore that does nothing would pass the
  // checks below.
  ASSERT_NE(documents(), before);
  ASSERT_FALSE(QFile::exists(usedAsset()));
  {
    const Options restore({QStringLiteral("--restore"), QStringLiteral("--backup-path"), path});
    ASSERT_TRUE(restore.options.validate());
    ASSERT_EQ(restore.options.restoreBackup(settings, QString()), 0);
  }
  EXPECT_EQ(documents(), before);
  EXPECT_EQ(readFile(usedAsset()), QByteArray(70000, 'u'));

  // The skip tokens: no database part, or no asset files.
  const QString withoutDb = backups.filePath(QStringLiteral("without-db"));
  {
    // These backups read the data that was just restored, which is why the restore above is an
    // ASSERT and not an EXPECT.
    const Options backup({QStringLiteral("--backup"), QStringLiteral("--backup-path"), withoutDb,
                          QStringLiteral("--backup-skip"), QStringLiteral("db")});
    ASSERT_EQ(backup.options.createBackup(settings, QString()), 0);
  }
  // The database part is db_dump.sql on PostgreSQL and the documents folder on the JSON store.
  // Neither may exist in either mode, so both are checked without asking for the mode.
  EXPECT_FALSE(QFile::exists(withoutDb + QStringLiteral("/db_dump.sql")));
  EXPECT_FALSE(QFileInfo(withoutDb + QStringLiteral("/documents")).isDir());
  EXPECT_TRUE(QFileInfo(withoutDb + QStringLiteral("/assets")).isDir());
  const QString withoutAssets = backups.filePath(QStringLiteral("without-assets"));
  {
    const Options backup({QStringLiteral("--backup"), QStringLiteral("--backup-path"), withoutAssets,
                          QStringLiteral("--backup-skip"), QStringLiteral("assets")});
    ASSERT_EQ(backup.options.createBackup(settings, QString()), 0);
  }
  EXPECT_FALSE(QFileInfo(withoutAssets + QStringLiteral("/assets")).exists());
  EXPECT_TRUE(
    QFile::exists(withoutAssets + (isPostgres() ? QStringLiteral("/db_dump.sql") : QStringLiteral("/documents"))));
  // "--backup-delete" empties a used folder first.
  {
    // Reuses the folder of the previous backup, which would be refused without --backup-delete. As
    // that backup had no assets folder, finding one afterwards shows that a new, full backup was
    // written.
    const Options backup(
      {QStringLiteral("--backup"), QStringLiteral("--backup-path"), withoutAssets, QStringLiteral("--backup-delete")});
    ASSERT_EQ(backup.options.createBackup(settings, QString()), 0);
  }
  EXPECT_TRUE(QFileInfo(withoutAssets + QStringLiteral("/assets")).isDir());
}

// A backup records the program's own version, in the metadata and in the
// name of a folder made under the backup root; a backup that an earlier
// version (26.4.0) made still restores.
TEST_P(BackupRoundTrip, RecordsTheProgramVersionAndRestoresAnOlderBackup)
{
  // Works on a copy, so the backup root does not leak into the restore later in this test, which
  // uses `settings`.
  Tandel::Settings rooted = settings;
  const QString root = backups.filePath(QStringLiteral("root"));
  rooted.setBackupRoot(root);
  {
    const Options backup({QStringLiteral("--backup")});
    ASSERT_EQ(backup.options.createBackup(rooted, QString()), 0);
  }
  const QStringList made = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  // The job has to create the root itself and put exactly one folder in it; first() below relies
  // on there being one.
  ASSERT_EQ(made.size(), 1) << made.join(' ').toStdString();
  // The name is a number, three digit groups of 4, 2 and 2, the version and a fixed ending. The
  // dots are escaped because a bare dot would match any character, and the anchors rule out extra
  // text at either end.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+_[0-9]{4}_[0-9]{2}_[0-9]{2}_26\\.09\\.5_zorv-tessary_backup$"))
                .match(made.first())
                .hasMatch())
    << made.first().toStdString();
  EXPECT_EQ(metadataVersion(root + QLatin1Char('/') + made.first()), QStringLiteral("26.09.5"));

  const QMap<QString, QByteArray> before = documents();
  const QString older = backups.filePath(QStringLiteral("older"));
  // Calls the engine's job directly because it takes the version as an argument, whereas the
  // command records the program's own. The empty flags leave nothing out.
  Tandel::ServerBackup(settings, QStringLiteral("zorv-tessary"), QStringLiteral("26.4.0"))
    .createBackup(older, Torvik::FlagsT<Tandel::ServerBackup::BackupFlag>(), QString());
  // Makes sure the backup exists and carries the older version, without which the restore below
  // would not test what it is meant to.
  ASSERT_EQ(metadataVersion(older), QStringLiteral("26.4.0"));
  loseData();
  ASSERT_NE(documents(), before);
  {
    // Not compared with anything here; it collects the log so that a failed restore can print its
    // reason.
    LogCapture log;
    const Options restore({QStringLiteral("--restore"), QStringLiteral("--backup-path"), older});
    ASSERT_TRUE(restore.options.validate());
    EXPECT_EQ(restore.options.restoreBackup(settings, QString()), 0) << log.texts().join('\n').toStdString();
  }
  EXPECT_EQ(documents(), before);
  EXPECT_EQ(readFile(usedAsset()), QByteArray(70000, 'u'));
}

// The program's "--backup-path" may be relative: both commands resolve it
// once against the working directory they are started in.
TEST_P(BackupRoundTrip, RelativeBackupPathThroughTheProgram)
{
  const QString config = backups.filePath(QStringLiteral("server.ini"));
  // The program runs as a separate process and cannot share the settings object, so it gets them
  // through a file.
  ASSERT_TRUE(settings.save(config));
  const QString workingDir = backups.filePath(QStringLiteral("work"));
  // The folder has to exist before the process starts, since QProcess cannot start a program in a
  // missing working directory.
  ASSERT_TRUE(QDir().mkpath(workingDir));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
  // Points the program's data folders into the test's temporary folder, so a run does not touch
  // those of the user's account.
  env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), backups.filePath(QStringLiteral("program-data")));
  env.insert(QStringLiteral("ZORV_LOCAL_APP_DATA_DIR"), backups.filePath(QStringLiteral("local-app-data")));
  // Drops a value that may be set in the environment the tests are run from, so that it does not
  // reach the program.
  env.remove(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"));
  // Runs the program once and returns its exit code, or -1 if it did not start or finish in time
  // and -2 if it crashed. Both are negative, so neither can pass for the expected 0.
  const auto run = [&](const QString& command, QString* errors) {
    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(workingDir);
    // The macro has to be defined by the build as a string literal, because QStringLiteral accepts
    // nothing else.
    program.start(QStringLiteral(ZORV_TESSARY_SERVER_PATH),
                  {QStringLiteral("--server-config"), config, command, QStringLiteral("--backup-path"),
                   QStringLiteral("saved/b1")});
    // The limit is 240000 ms, or four minutes. A program that hangs is killed and then waited for,
    // so that no running process is left when QProcess is destroyed.
    if (!program.waitForFinished(240000))
    {
      program.kill();
      program.waitForFinished();
      return -1;
    }
    *errors = QString::fromUtf8(program.readAllStandardOutput() + program.readAllStandardError());
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
  };

  const QMap<QString, QByteArray> before = documents();
  QString errors;
  ASSERT_EQ(run(QStringLiteral("--backup"), &errors), 0) << errors.toStdString();
  // The relative "saved/b1" has to end up below the working directory. The test creates neither
  // level, so the backup must make both.
  const QString folder = workingDir + QStringLiteral("/saved/b1");
  ASSERT_TRUE(QFile::exists(folder + QStringLiteral("/zorv-tessary-backup-metadata.json")));

  loseData();
  ASSERT_NE(documents(), before);
  // The second run gets the same relative path and working directory, so it finds the backup only
  // if it resolves the path the same way.
  EXPECT_EQ(run(QStringLiteral("--restore"), &errors), 0) << errors.toStdString();
  EXPECT_EQ(documents(), before);
  EXPECT_EQ(readFile(usedAsset()), QByteArray(70000, 'u'));
}

// Runs each of the three round-trip tests once per storage mode, six in all. The PostgreSQL ones
// need a database that the fixture can reach.
INSTANTIATE_TEST_SUITE_P(Storages, BackupRoundTrip, ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const ::testing::TestParamInfo<ServerStorage>& info) {
                           // The name becomes part of the test's name, so it must be unique per
                           // mode and may contain only letters, digits and underscores.
                           return std::string(TandelTest::storageName(info.param));
                         });
