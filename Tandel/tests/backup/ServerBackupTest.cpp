// ServerBackupTest.cpp - backups and restores of real installations (a
// PostgreSQL database of the test run's cluster or a JSON store, and an asset
// folder), driven as the server program's backup and restore commands drive
// them, and the refusals that must leave everything as it was.
#include "backup/BackupInstallationFixture.hpp"

// A backup into the default folder holds the data, copies of the assets and
// the metadata; the restore brings back every row, document and asset
// file byte for byte and keeps what the backup cannot give back.
TEST_P(BackupInstallation, RoundTripRestoresEverything)
{
  const State before = state();
  const ServerBackup backup(settings, App, Version);
  const QString path = backup.generateBackupPath();
  ASSERT_TRUE(path.startsWith(settings.backupRoot() + QLatin1Char('/'))) << path.toStdString();
  ASSERT_TRUE(path.endsWith(QStringLiteral("_26.4.0_zorv-tessary_backup"))) << path.toStdString();
  backup.createBackup(path, {}, QString());

  const QJsonObject metadata =
    QJsonDocument::fromJson(readFile(path + QStringLiteral("/zorv-tessary-backup-metadata.json"))).object();
  EXPECT_EQ(metadata.keys(), (QStringList{"app", "app-version", "created", "db-type", "hostname", "version"}));
  EXPECT_EQ(metadata.value("app").toString(), App);
  EXPECT_EQ(metadata.value("app-version").toString(), Version);
  EXPECT_EQ(metadata.value("version").toInt(), 1);
  EXPECT_EQ(metadata.value("db-type").toString(), isPostgres() ? "pg_dump" : "json");
  // The folders the backup made, its metadata and its dump are owner-only,
  // whatever the umask.
  EXPECT_EQ(modeOf(settings.backupRoot()), 0700);
  EXPECT_EQ(modeOf(path), 0700);
  EXPECT_EQ(modeOf(path + QStringLiteral("/zorv-tessary-backup-metadata.json")), 0600);
  if (isPostgres())
  {
    EXPECT_EQ(modeOf(path + QStringLiteral("/db_dump.sql")), 0600);
    const QByteArray dump = readFile(path + QStringLiteral("/db_dump.sql"));
    EXPECT_GE(dump.size(), ServerBackupPSQL::MinimumDumpBytes);
    EXPECT_TRUE(dump.contains(ServerBackupPSQL::DumpCompleteLine));
  }
  else
  {
    EXPECT_EQ(QDir(path + QStringLiteral("/documents")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
  }
  // PostgreSQL lists every verified asset, the JSON store what documents use.
  const QString usedCopy = path + QStringLiteral("/assets/") + AssetStorage::relativeFilePath(used, "used.png");
  const QString spareCopy = path + QStringLiteral("/assets/") + AssetStorage::relativeFilePath(spare, "spare.jpg");
  EXPECT_EQ(readFile(usedCopy), QByteArray(70000, 'u'));
  EXPECT_EQ(QFileInfo::exists(spareCopy), isPostgres());
  EXPECT_EQ(linkCount(usedCopy), 1);

  changeInstallation();
  ASSERT_FALSE(state() == before);
  if (isPostgres())
  {
    ASSERT_TRUE(before.tables.contains(QStringLiteral("nodes")));
    for (const QString& sum : before.tables)
      ASSERT_EQ(sum.size(), 32) << sum.toStdString();
    ASSERT_NE(tableSums(*fixture.database).value(QStringLiteral("asset_files")), before.tables.value("asset_files"));
  }
  backup.restoreBackup(path, QString());

  State after = state();
  EXPECT_EQ(after.tables, before.tables);
  EXPECT_EQ(after.store.value("kept-beside.txt"), storeSums(settings.jsonStorageRootDir()).value("kept-beside.txt"));
  after.store.remove(QStringLiteral("kept-beside.txt"));
  EXPECT_EQ(after.store, before.store);
  // The administrator's file is no asset-store name: it stays.
  EXPECT_EQ(readFile(assetDir + QStringLiteral("/notes.txt")), QByteArray("the administrator's notes"));
  after.assets.remove(QStringLiteral("notes.txt"));
  EXPECT_EQ(after.assets, expectedAssets(before));
  // The restored asset is a file of its own, not the backup's under a second
  // name; no scratch folder is left beside the installation.
  EXPECT_EQ(linkCount(assetFile(used, QStringLiteral("used.png"))), 1);
  EXPECT_EQ(
    QDir(QFileInfo(assetDir).absolutePath()).entryList({QStringLiteral(".*restore*")}, QDir::AllEntries | QDir::Hidden),
    QStringList());
}

// Every refusal, before or after the staging, leaves the rows, the store and
// the assets byte-identical.
TEST_P(BackupInstallation, RefusedRestoresChangeNothing)
{
  const ServerBackup backup(settings, App, Version);
  const QString original = backups.filePath(QStringLiteral("original"));
  backup.createBackup(original, {}, QString());
  changeInstallation();

  struct Case
  {
    const char* name;
    bool postgresOnly;
    bool jsonOnly;
    std::function<void(QString& path, Settings& settings)> prepare;
    QString expected;
  };
  const QString metadataName = QStringLiteral("/zorv-tessary-backup-metadata.json");
  std::unique_ptr<Torvik::LockFile> held;
  std::vector<Case> cases = {
    {"other application", false, false,
     [&](QString& p, Settings&) { editMetadata(p + metadataName, [](QJsonObject& o) { o["app"] = "other"; }); },
     "This backup is not for this application. Expected: \"zorv-tessary\", got: \"other\""},
    {"format 2", false, false,
     [&](QString& p, Settings&) { editMetadata(p + metadataName, [](QJsonObject& o) { o["version"] = 2; }); },
     "Expected backup file format 1, got \"2\""},
    {"newer release candidate", false, false,
     [&](QString& p, Settings&) {
       editMetadata(p + metadataName, [](QJsonObject& o) { o["app-version"] = "26.4.1-rc1"; });
     },
     "The backup is not compatible with this version of the application"},
    {"unknown db-type", false, false,
     [&](QString& p, Settings&) { editMetadata(p + metadataName, [](QJsonObject& o) { o["db-type"] = "sqlite"; }); },
     "Unsupported db-type \"sqlite\""},
    {"server running", false, false,
     [&](QString&, Settings& s) {
       held = std::make_unique<Torvik::LockFile>(ServerBackup::instanceLockPath(s), false);
       ASSERT_TRUE(held->isLocked());
     },
     "Could not take the server's instance lock"},
    {"backup inside the asset folder", false, false,
     [&](QString& p, Settings&) { p = copyTree(p, assetDir + QStringLiteral("/inside")); }, "must lie apart from"},
    {"truncated dump", true, false,
     [&](QString& p, Settings&) {
       const QByteArray dump = readFile(p + QStringLiteral("/db_dump.sql"));
       BackupTest::writeFile(p + QStringLiteral("/db_dump.sql"), dump.left(dump.size() - 200));
     },
     "Source SQL data in \"db_dump.sql\" is not a complete dump"},
    {"failing replay", true, false,
     [&](QString& p, Settings&) {
       QByteArray dump = readFile(p + QStringLiteral("/db_dump.sql"));
       const qsizetype at = dump.lastIndexOf(ServerBackupPSQL::DumpCompleteLine);
       dump.insert(at, "CREATE INDEX no_such_index ON zorv_tessary.no_such_table USING btree (a);\n");
       BackupTest::writeFile(p + QStringLiteral("/db_dump.sql"), dump);
     },
     "There were errors, when running"},
    {"dump into a JSON configuration", true, false,
     [&](QString&, Settings& s) {
       s.setSqlEnabled(false);
       s.setJsonStorageEnabled(true);
       s.setJsonStorageRootDir(backups.filePath(QStringLiteral("json")));
     },
     "The backup format (PSQL) is not compatible with the active configuration"},
    {"both stores configured", false, true, [&](QString&, Settings& s) { s.setSqlEnabled(true); },
     "Invalid server configuration, both SQL and JSON storage are enabled"},
    {"documents missing", false, true,
     [&](QString& p, Settings&) { QDir(p + QStringLiteral("/documents")).removeRecursively(); }, "DB directory"},
    {"metadata missing", false, false, [&](QString& p, Settings&) { ASSERT_TRUE(QFile::remove(p + metadataName)); },
     "Failed to open "},
    {"metadata not JSON", false, false,
     [&](QString& p, Settings&) { BackupTest::writeFile(p + metadataName, "{\"app\": "); }, "Failed to parse "},
    {"metadata repeating keys", false, false,
     [&](QString& p, Settings&) {
       QByteArray text = "{";
       for (int i = 0; i < 2000; ++i)
         text += "\"app\": [], ";
       BackupTest::writeFile(p + metadataName, text + "\"version\": 1}");
     },
     "zorv-tessary-backup-metadata.json: a key repeats in one object (at byte "},
    {"format missing", false, false,
     [&](QString& p, Settings&) { editMetadata(p + metadataName, [](QJsonObject& o) { o.remove("version"); }); },
     "Expected backup file format 1, got \"\""},
    {"dump missing", true, false,
     [&](QString& p, Settings&) { ASSERT_TRUE(QFile::remove(p + QStringLiteral("/db_dump.sql"))); }, "DB dump file \""},
    {"dump too small", true, false,
     [&](QString& p, Settings&) {
       BackupTest::writeFile(p + QStringLiteral("/db_dump.sql"),
                             QByteArray("SELECT 1;\n") + ServerBackupPSQL::DumpCompleteLine + '\n');
     },
     "Too small source SQL data in \"db_dump.sql\""},
    {"psql cannot log in", true, false, [&](QString&, Settings& s) { s.setSqlPassword(QStringLiteral("wrong")); },
     "password authentication failed"},
    {"no schema to replace", true, false, [&](QString&, Settings& s) { s.setSqlSchemaName(QString()); },
     "A restore needs the schema name in the settings"},
    {"documents into a PostgreSQL configuration", false, true,
     [&](QString&, Settings& s) {
       s.setSqlEnabled(true);
       s.setJsonStorageEnabled(false);
     },
     "The backup format (JSON) is not compatible with the active configuration"},
    {"no store configured", false, false,
     [&](QString&, Settings& s) {
       s.setSqlEnabled(false);
       s.setJsonStorageEnabled(false);
     },
     "Invalid server configuration, DB backend is not configured"},
    {"JSON store without its folder", false, true, [&](QString&, Settings& s) { s.setJsonStorageRootDir(QString()); },
     "Server JSON storage configuration is missing the storage dir"},
    // The asset folder of the configuration lies inside the backup folder.
    {"backup holding the asset folder", false, false,
     [&](QString& p, Settings& s) { s.setAssetDir(p + QStringLiteral("/assets")); }, "must lie apart from"},
  };
  // A dump that would make psql run a command of its own: each would leave
  // the planted file (or run the included one, which plants it). The file's
  // folder is open to everyone, so that the database server's user (the
  // test cluster runs as "nobody" under root) could plant it too.
  const QTemporaryDir plants;
  ASSERT_EQ(::chmod(QFile::encodeName(plants.path()).constData(), 01777), 0);
  const QString planted = plants.filePath(QStringLiteral("planted"));
  const QString include = backups.filePath(QStringLiteral("include.sql"));
  BackupTest::writeFile(include, "\\! touch " + planted.toUtf8() + "\n");
  const std::vector<std::pair<const char*, QByteArray>> commands = {
    {"shell command", "\\! id > " + planted.toUtf8() + "\n"},
    {"output file", "\\o " + planted.toUtf8() + "\n"},
    {"included file", "\\i " + include.toUtf8() + "\n"},
    {"client-side copy", "\\copy (SELECT 1) to '" + planted.toUtf8() + "'\n"},
    {"environment", "\\setenv PGOPTIONS '-c search_path=elsewhere'\n"},
  };
  const std::vector<Case> refusedDumps = [&] {
    std::vector<Case> made;
    auto rewrite = [](const QString& p, const std::function<void(QByteArray&)>& edit) {
      QByteArray dump = readFile(p + QStringLiteral("/db_dump.sql"));
      edit(dump);
      BackupTest::writeFile(p + QStringLiteral("/db_dump.sql"), dump);
    };
    for (const auto& [name, line] : commands)
    {
      const QByteArray text = line;
      const QString command = QString::fromUtf8(text.left(text.indexOf(' ')));
      made.push_back(
        {name, true, false, [=](QString& p, Settings&) { rewrite(p, [&](QByteArray& dump) { dump.prepend(text); }); },
         QStringLiteral("SQL data in \"db_dump.sql\" is refused, line 1: the psql command \"%1\"").arg(command)});
    }
    // After the first COPY block, with pg_dump's own \restrict lines gone
    // (which a psql that knows them would obey).
    made.push_back({"shell command after a COPY block", true, false,
                    [=](QString& p, Settings&) {
                      rewrite(p, [&](QByteArray& dump) {
                        QList<QByteArray> lines = dump.split('\n');
                        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                                   [](const QByteArray& l) {
                                                     return l.startsWith("\\restrict") || l.startsWith("\\unrestrict");
                                                   }),
                                    lines.end());
                        const qsizetype end = lines.indexOf("\\.");
                        ASSERT_GT(end, 0);
                        lines.insert(end + 1, "\\! touch " + planted.toUtf8());
                        dump = lines.join('\n');
                      });
                    },
                    "the psql command \"\\!\""});
    return made;
  }();
  cases.insert(cases.end(), refusedDumps.begin(), refusedDumps.end());
  // SQL that would start a program, read or write files on the database host
  // or run code, before pg_dump's closing line: each is refused with its line
  // before anything runs. Run, most would plant the file as the cluster's
  // superuser; a function and a large object already in the database plant
  // it when called or exported.
  if (isPostgres())
  {
    ASSERT_EQ(fixture.database->exec(QStringLiteral("CREATE SCHEMA elsewhere")), QString());
    ASSERT_EQ(fixture.database->exec(QStringLiteral("CREATE FUNCTION elsewhere.plant() RETURNS void LANGUAGE plpgsql "
                                                    "AS $$BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch %1''';"
                                                    " END$$")
                                       .arg(planted)),
              QString());
    ASSERT_EQ(fixture.database->exec(QStringLiteral("SELECT lo_from_bytea(4242, 'planted')")), QStringLiteral("4242"));
  }
  const QByteArray originalDump = readFile(original + QStringLiteral("/db_dump.sql"));
  const qsizetype closing = originalDump.lastIndexOf(ServerBackupPSQL::DumpCompleteLine);
  const qint64 firstLine = originalDump.left(closing).count('\n') + 1;
  const QByteArray plant = planted.toUtf8();
  struct Statement
  {
    const char* name;
    QByteArray sql;
    int line; // in the inserted text
    const char* error;
  };
  const char* copyForm = "a COPY other than \"COPY schema.table (columns) FROM stdin\"";
  const char* selectForm = "a SELECT other than pg_dump's pg_catalog.set_config";
  const std::vector<Statement> statements = {
    {"COPY TO PROGRAM", "COPY zorv_tessary.users (email) TO PROGRAM 'touch " + plant + "';\n", 1, copyForm},
    {"COPY FROM PROGRAM", "COPY zorv_tessary.node_test (id, note) FROM PROGRAM 'touch " + plant + "';\n", 1, copyForm},
    {"COPY FROM a server file",
     "CREATE TABLE zorv_tessary.passwd (line text);\nCOPY zorv_tessary.passwd (line) FROM '/etc/passwd';\n", 2,
     copyForm},
    {"DO block", "DO $$BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch " + plant + "'''; END$$;\n", 1,
     "the statement \"DO\"; a restore runs only the statements pg_dump writes for this schema"},
    {"CREATE EXTENSION", "CREATE EXTENSION IF NOT EXISTS file_fdw;\n", 1,
     "the statement \"CREATE EXTENSION\"; a restore runs only the statements pg_dump writes for this schema"},
    {"SELECT pg_read_file", "SELECT length(pg_read_file('/etc/passwd'));\n", 1,
     "the name of a server file function (\"pg_read_file\")"},
    {"SELECT lo_export", "SELECT lo_export(4242, '" + plant + "');\n", 1,
     "the name of a server file function (\"lo_export\")"},
    {"function in an untrusted language",
     "\nCREATE FUNCTION zorv_tessary.run() RETURNS void LANGUAGE plpython3u\n    AS $$import os; os.system('touch " +
       plant + "')$$;\nSELECT zorv_tessary.run();\n",
     2, "the statement \"CREATE FUNCTION\"; a restore runs only the statements pg_dump writes for this schema"},
    {"SELECT of a user function", "SELECT elsewhere.plant();\n", 1, selectForm},
  };
  for (const Statement& s : statements)
  {
    const QByteArray sql = s.sql;
    cases.push_back({s.name, true, false,
                     [=](QString& p, Settings&) {
                       QByteArray dump = originalDump;
                       dump.insert(closing, sql);
                       BackupTest::writeFile(p + QStringLiteral("/db_dump.sql"), dump);
                     },
                     QStringLiteral("SQL data in \"db_dump.sql\" is refused, line %1: %2")
                       .arg(firstLine + s.line - 1)
                       .arg(QLatin1String(s.error))});
  }
  for (const Case& c : cases)
  {
    if ((c.postgresOnly && !isPostgres()) || (c.jsonOnly && isPostgres()))
      continue;
    SCOPED_TRACE(c.name);
    QString path = copyTree(original, backups.filePath(QString::fromLatin1(c.name).replace(' ', '-')));
    Settings caseSettings = settings;
    c.prepare(path, caseSettings);
    const State before = state();
    const QString message = messageOf([&] { ServerBackup(caseSettings, App, Version).restoreBackup(path, QString()); });
    EXPECT_TRUE(message.contains(c.expected)) << message.toStdString();
    EXPECT_TRUE(state() == before);
    EXPECT_FALSE(QFileInfo::exists(planted));
    QFile::remove(planted);
    QDir(assetDir + QStringLiteral("/inside")).removeRecursively();
    held.reset();
  }
}

// A command inside COPY data is data: the dump restores, the row holds the
// text and nothing ran. psql reads the dump only through the check, so a dump
// changed after the restore checked it is refused before psql sees the line.
TEST_P(BackupInstallation, PsqlReadsOnlyCheckedDumps)
{
  if (!isPostgres())
    GTEST_SKIP() << "PostgreSQL only";
  const ServerBackup backup(settings, App, Version);
  const QString path = backups.filePath(QStringLiteral("data"));
  backup.createBackup(path, {}, QString());
  const QString dumpFile = path + QStringLiteral("/db_dump.sql");
  const QString planted = backups.filePath(QStringLiteral("planted"));
  QByteArray dump = readFile(dumpFile);
  dump.insert(dump.lastIndexOf(ServerBackupPSQL::DumpCompleteLine),
              "CREATE TABLE zorv_tessary.extra (t text);\nCOPY zorv_tessary.extra (t) FROM stdin;\n\\\\! touch " +
                planted.toUtf8() + "\n\\.\n");
  BackupTest::writeFile(dumpFile, dump);
  backup.restoreBackup(path, QString());
  EXPECT_EQ(fixture.database->exec(QStringLiteral("SELECT t FROM zorv_tessary.extra")),
            QStringLiteral("\\! touch ") + planted);
  EXPECT_FALSE(QFileInfo::exists(planted));

  const auto tables = tableSums(*fixture.database);
  BackupTest::writeFile(dumpFile, dump + "\\! touch " + planted.toUtf8() + "\n");
  const QString message = messageOf([&] {
    const ServerBackupPSQL psql(settings);
    psql.loadDb(dumpFile, psql.asideSchemaName());
  });
  EXPECT_TRUE(message.contains(QStringLiteral("is refused, line "))) << message.toStdString();
  EXPECT_TRUE(message.contains(QStringLiteral("the psql command \"\\!\""))) << message.toStdString();
  EXPECT_FALSE(QFileInfo::exists(planted));
  EXPECT_EQ(tableSums(*fixture.database), tables);
}

// A backup into a folder on another file system copies each asset, keeping
// its times, and restores from there as well.
TEST_P(BackupInstallation, CopiesAcrossFileSystems)
{
  QTemporaryDir other(QStringLiteral("/dev/shm/zorv-backup-XXXXXX"));
  ASSERT_TRUE(other.isValid());
  const State before = state();
  TandelTest::LogCapture log;
  const ServerBackup backup(settings, App, Version);
  const QString path = other.filePath(QStringLiteral("b"));
  backup.createBackup(path, {}, QString());
  const QString source = assetFile(used, QStringLiteral("used.png"));
  const QString copied = path + QStringLiteral("/assets/") + AssetStorage::relativeFilePath(used, "used.png");
  EXPECT_EQ(linkCount(copied), 1);
  EXPECT_EQ(readFile(copied), readFile(source));
  EXPECT_EQ(QFileInfo(copied).lastModified(), QFileInfo(source).lastModified());
  EXPECT_EQ(QFileInfo(copied).permissions(), QFileInfo(source).permissions());
  EXPECT_TRUE(log.contains(QStringLiteral("Copied %1 files (").arg(isPostgres() ? 2 : 1)));

  changeInstallation();
  backup.restoreBackup(path, QString());
  State after = state();
  after.assets.remove(QStringLiteral("notes.txt"));
  EXPECT_EQ(after.assets, expectedAssets(before));
  EXPECT_EQ(after.tables, before.tables);
  // The restore's report names what it brought back (the same asset files
  // the backup copied).
  const QString brought = isPostgres() ? QStringLiteral("the database, 2 asset files")
                                       : QStringLiteral("1 documents, the user database, 1 asset files");
  EXPECT_EQ(log.texts(Torvik::Trace::INFO).filter(QStringLiteral("ServerBackup::restoreBackup # Brought back from ")),
            QStringList({QStringLiteral("ServerBackup::restoreBackup # Brought back from \"%1\": %2; the settings file "
                                        "is not part of a backup and was left as it is")
                           .arg(path, brought)}));
}

// A target that is not empty is refused, and emptied with DeleteTarget; with
// SkipDb and SkipAssets only the metadata ("none") is written.
TEST_P(BackupInstallation, TargetRulesAndSkips)
{
  const ServerBackup backup(settings, App, Version);
  const QString path = backups.filePath(QStringLiteral("target"));
  BackupTest::writeFile(path + QStringLiteral("/.hidden"), "x");
  EXPECT_EQ(messageOf([&] { backup.createBackup(path, {}, QString()); }),
            QStringLiteral("Target directory \"%1\" is not empty").arg(path));
  EXPECT_EQ(messageOf([&] { backup.createBackup(QString(), {}, QString()); }), QStringLiteral("Backup path is empty"));
  EXPECT_TRUE(messageOf([&] {
                backup.createBackup(settings.assetDir() + "/b", {}, QString());
              }).contains(QStringLiteral("must lie apart from")));
  backup.createBackup(path,
                      Torvik::FlagsT<ServerBackup::BackupFlag>(ServerBackup::DeleteTarget) | ServerBackup::SkipDb |
                        ServerBackup::SkipAssets,
                      QString());
  EXPECT_EQ(QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("zorv-tessary-backup-metadata.json")});
  EXPECT_EQ(QJsonDocument::fromJson(readFile(backup.metadataFile(path))).object().value("db-type").toString(), "none");

  // Restoring it changes nothing; a "-beta" of the same release and an older
  // release are accepted, a newer one is not.
  changeInstallation();
  const State before = state();
  for (const auto& [version, accepted] :
       std::vector<std::pair<QString, bool>>{{"26.4.0-beta", true}, {"26.3.9", true}, {"26.10.0", false}})
  {
    SCOPED_TRACE(version.toStdString());
    editMetadata(backup.metadataFile(path), [&](QJsonObject& o) { o["app-version"] = version; });
    const QString message = messageOf([&] { backup.restoreBackup(path, QString()); });
    EXPECT_EQ(message == QStringLiteral("<no failure>"), accepted) << message.toStdString();
    EXPECT_TRUE(state() == before);
  }
}

// The server program's commands: a backup into the default folder, a
// restore refused while the instance lock is held (the server runs), then
// done once it is free.
TEST_P(BackupInstallation, ServerProgramCommands)
{
  const QString ini = backups.filePath(QStringLiteral("server.ini"));
  ASSERT_TRUE(settings.save(ini));
  auto run = [](const QStringList& arguments, QByteArray* errors = nullptr) {
    QProcess program;
    program.start(QStringLiteral(ZORV_SERVER_PATH), arguments);
    if (!program.waitForFinished(240000))
      return -1;
    if (errors)
      *errors = program.readAllStandardError();
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  };
  const State before = state();
  ASSERT_EQ(run({QStringLiteral("--backup"), ini}), 0);
  const QStringList made = QDir(settings.backupRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  ASSERT_EQ(made.size(), 1);
  const QString path = settings.backupRoot() + QLatin1Char('/') + made.first();
  EXPECT_TRUE(QFileInfo::exists(path + QStringLiteral("/zorv-tessary-backup-metadata.json")));

  changeInstallation();
  const State changed = state();
  {
    const std::optional<Settings> loaded = Settings::load(ini);
    ASSERT_TRUE(loaded);
    Torvik::LockFile serverLock(ServerBackup::instanceLockPath(*loaded), false);
    ASSERT_TRUE(serverLock.isLocked());
    QByteArray errors;
    EXPECT_EQ(run({QStringLiteral("--restore"), ini, path}, &errors), 1);
    EXPECT_TRUE(errors.contains("Could not take the server's instance lock")) << errors.toStdString();
    EXPECT_TRUE(state() == changed);
  }
  ASSERT_EQ(run({QStringLiteral("--restore"), ini, path}), 0);
  State after = state();
  after.assets.remove(QStringLiteral("notes.txt"));
  after.store.remove(QStringLiteral("kept-beside.txt"));
  EXPECT_EQ(after.assets, expectedAssets(before));
  EXPECT_EQ(after.tables, before.tables);
  EXPECT_EQ(after.store, before.store);
}

// A backup stands alone: its asset files are files of their own (copies or
// clones, never a second name of the live file), so rewriting or removing the
// live file leaves the backup's bytes, and so does a restore from it.
TEST_P(BackupInstallation, BackupAssetsStandAlone)
{
  const ServerBackup backup(settings, App, Version);
  const QString path = backups.filePath(QStringLiteral("alone"));
  backup.createBackup(path, {}, QString());
  const QString live = assetFile(used, QStringLiteral("used.png"));
  const QString kept = path + QStringLiteral("/assets/") + AssetStorage::relativeFilePath(used, "used.png");
  const QByteArray bytes(70000, 'u');
  ASSERT_EQ(readFile(kept), bytes);
  ASSERT_NE(inodeOf(live), ino_t(0));
  EXPECT_NE(inodeOf(live), inodeOf(kept));

  // Rewritten in place, then removed: the backup's file keeps its bytes.
  const auto rewrite = [](const QString& file) {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::ReadWrite)) << file.toStdString();
    ASSERT_EQ(out.write("rewritten"), 9);
  };
  rewrite(live);
  EXPECT_EQ(readFile(kept), bytes);
  ASSERT_TRUE(QFile::remove(live));
  EXPECT_EQ(readFile(kept), bytes);

  backup.restoreBackup(path, QString());
  EXPECT_EQ(readFile(live), bytes);
  EXPECT_NE(inodeOf(live), inodeOf(kept));
  rewrite(live);
  EXPECT_EQ(readFile(kept), bytes);
}

// In the file-storage mode the accounts live in the store root's users.db:
// the backup holds an owner-only copy of it, and a restore into a fresh
// installation (empty folders) brings back every row of users, groups,
// tokens, permissions and the audit log; a restore over an installation
// replaces its user database with the backup's.
TEST_P(BackupInstallation, FileStoreBackupBringsBackTheAccounts)
{
  if (isPostgres())
    GTEST_SKIP() << "the file store only; the PostgreSQL dump holds these tables";
  const QString usersDb = settings.jsonStorageRootDir() + QStringLiteral("/users.db");
  ASSERT_TRUE(QFileInfo::exists(usersDb));
  {
    const SqliteFile db(usersDb);
    for (const char* sql :
         {"INSERT INTO users (id, full_name, email, password_hash) VALUES (1000, 'Ada', 'ada@example.org', 'h1')",
          "INSERT INTO groups (id, name, description) VALUES (1000, 'Editors', 'edit')",
          "INSERT INTO group_users (user_id, group_id) VALUES (1000, 1000)",
          "INSERT INTO access_tokens (token_hash, user_id, description) VALUES ('t1', 1000, 'api')",
          "INSERT INTO user_permissions (user_id, server_index_node_id, permission) VALUES (1000, 'n1', 'edit')",
          "INSERT INTO group_permissions (group_id, server_index_node_id, permission) VALUES (1000, 'n2', 'view')",
          "INSERT INTO audit_logs (target_type, target_id, user_id, action) VALUES ('user', '1000', 1, 'create')"})
      ASSERT_EQ(db.exec(QString::fromLatin1(sql)), QString()) << sql;
  }
  const QMap<QString, QStringList> before = SqliteFile(usersDb).rows();
  for (const char* table :
       {"users", "groups", "group_users", "access_tokens", "user_permissions", "group_permissions", "audit_logs"})
    ASSERT_FALSE(before.value(QString::fromLatin1(table)).isEmpty()) << table;

  const ServerBackup backup(settings, App, Version);
  const QString path = backups.filePath(QStringLiteral("accounts"));
  backup.createBackup(path, {}, QString());
  EXPECT_EQ(modeOf(path + QStringLiteral("/users.db")), 0600);
  EXPECT_EQ(SqliteFile(path + QStringLiteral("/users.db")).rows(), before);

  Settings fresh = settings;
  fresh.setJsonStorageRootDir(backups.filePath(QStringLiteral("fresh/json-storage")));
  fresh.setAssetDir(backups.filePath(QStringLiteral("fresh/assets")));
  ServerBackup(fresh, App, Version).restoreBackup(path, QString());
  const QString restored = fresh.jsonStorageRootDir() + QStringLiteral("/users.db");
  EXPECT_EQ(SqliteFile(restored).rows(), before);
  EXPECT_EQ(modeOf(restored), 0600);
  EXPECT_EQ(storeSums(fresh.jsonStorageRootDir()), storeSums(settings.jsonStorageRootDir()));

  // Over an installation whose accounts changed since.
  ASSERT_EQ(SqliteFile(usersDb).exec(QStringLiteral("DELETE FROM user_permissions")), QString());
  ASSERT_NE(SqliteFile(usersDb).rows(), before);
  backup.restoreBackup(path, QString());
  EXPECT_EQ(SqliteFile(usersDb).rows(), before);
  EXPECT_EQ(modeOf(usersDb), 0600);
}

INSTANTIATE_TEST_SUITE_P(Storage, BackupInstallation, ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const ::testing::TestParamInfo<ServerStorage>& info) {
                           return std::string(TandelTest::storageName(info.param));
                         });
