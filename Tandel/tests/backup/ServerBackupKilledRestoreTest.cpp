// ServerBackupKilledRestoreTest.cpp - a restore killed at each point of its
// run ends whole at the next start: as it was before, or as the backup was.
#include "backup/BackupInstallationFixture.hpp"

#include <TestSupport/LogCapture.hpp>

// A restore killed (SIGKILL of the restoring process, the server program's
// --restore) at each point of its run: before its commit point the
// installation stays as it was; from it on, the next start carries the
// restore through. Afterwards the installation equals either the state
// before the restore or the backup's, never a mix; no scratch folder,
// journal or aside schema remains; and a following restore succeeds. The
// next start is the server program's start for one point of each storage
// mode, and the call it makes (`finishInterruptedRestore`) for the others.
TEST_P(BackupInstallation, KilledRestoresEndWholeAtTheNextStart)
{
  const QString ini = backups.filePath(QStringLiteral("server.ini"));
  ASSERT_TRUE(settings.save(ini));
  const ServerBackup backup(settings, App, Version);
  const QString path = backups.filePath(QStringLiteral("killed"));
  const State before = state();
  // Made by the server program, whose version its restore accepts.
  ASSERT_EQ(QProcess::execute(QStringLiteral(ZORV_SERVER_PATH), {QStringLiteral("--backup"), ini, path}), 0);

  // The installation the restore replaces: every part differs from the
  // backup, the accounts of the file store too.
  auto change = [&] {
    changeInstallation();
    if (!isPostgres())
    {
      ASSERT_EQ(SqliteFile(settings.jsonStorageRootDir() + QStringLiteral("/users.db"))
                  .exec(QStringLiteral("INSERT OR REPLACE INTO groups (id, name, description) VALUES (77, 'late', "
                                       "'after the backup')")),
                QString());
    }
  };
  change();
  const State changed = state();
  ASSERT_FALSE(changed == before);
  // The backup's state, with the entries a restore keeps.
  auto restoredState = [&] {
    State s = before;
    s.assets = expectedAssets(before);
    s.assets.insert(QStringLiteral("notes.txt"), changed.assets.value(QStringLiteral("notes.txt")));
    if (!isPostgres())
      s.store.insert(QStringLiteral("kept-beside.txt"), changed.store.value(QStringLiteral("kept-beside.txt")));
    return s;
  }();

  auto leftovers = [&] {
    QStringList found;
    QStringList folders{QFileInfo(assetDir).absolutePath()};
    if (!isPostgres())
      folders << QFileInfo(settings.jsonStorageRootDir()).absolutePath();
    for (const QString& folder : folders)
    {
      for (const QString& name :
           QDir(folder).entryList({QStringLiteral(".*restore*")}, QDir::AllEntries | QDir::Hidden | QDir::System))
        found << folder + QLatin1Char('/') + name;
    }
    if (isPostgres())
    {
      const QString schemas = fixture.database->exec(QStringLiteral(
        "SELECT string_agg(nspname, ',') FROM pg_namespace WHERE nspname LIKE 'zorv\\_restore\\_aside\\_%'"));
      if (!schemas.isEmpty())
        found << QStringLiteral("schema ") + schemas;
    }
    return found;
  };

  struct Point
  {
    const char* name;
    bool forward; // the restore has passed its commit point
    bool postgresOnly;
    bool filesOnly;
  };
  // Each step of the switch is killed at its end, and some also right after
  // their first rename ("-partly"), where the step is half done.
  const std::vector<Point> points = {
    {"staged", false, false, false},
    {"replay", false, true, false},
    {"replay-fed", true, true, false},
    {"assets-aside-partly", true, false, false},
    {"assets-aside", true, false, false},
    {"assets-in-partly", true, false, false},
    {"assets-in", true, false, false},
    {"product", true, false, false},
    {"documents-aside-partly", true, false, true},
    {"documents-aside", true, false, false},
    {"documents-in-partly", true, false, true},
    {"documents-in", true, false, false},
    {"users-aside-partly", true, false, true},
    {"users-aside", true, false, false},
    {"users-in", true, false, false},
    {"cleanup", true, false, false},
  };
  // The point whose next start is the server program's own: the last, since
  // the server may change the installation as it runs.
  const char* serverStartPoint = "cleanup";
  for (const Point& point : points)
  {
    if ((point.postgresOnly && !isPostgres()) || (point.filesOnly && isPostgres()))
      continue;
    SCOPED_TRACE(point.name);
    // The installation as the restore finds it: changed since the backup
    // (after a restore went through, changed again).
    const State current = state();
    ASSERT_FALSE(current.assets == restoredState.assets);
    ASSERT_FALSE(current.tables == restoredState.tables && current.store == restoredState.store);

    QProcess restore;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZORV_TEST_RESTORE_PAUSE_AT"), QString::fromLatin1(point.name));
    restore.setProcessEnvironment(environment);
    restore.start(QStringLiteral(ZORV_SERVER_PATH), {QStringLiteral("--restore"), ini, path});
    ASSERT_TRUE(restore.waitForStarted(30000));
    const QByteArray pausedLine = QByteArray("restore paused at ") + point.name;
    QByteArray errors;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!errors.contains(pausedLine) && restore.state() == QProcess::Running &&
           std::chrono::steady_clock::now() < deadline)
    {
      restore.waitForReadyRead(1000);
      errors += restore.readAllStandardError();
    }
    ASSERT_TRUE(errors.contains(pausedLine)) << errors.toStdString();
    ASSERT_EQ(::kill(pid_t(restore.processId()), SIGKILL), 0);
    ASSERT_TRUE(restore.waitForFinished(30000));

    if (!point.forward)
    {
      EXPECT_TRUE(state() == current) << "the installation changed before the commit point";
    }
    ASSERT_TRUE(QFileInfo::exists(ServerBackup::restoreJournalPath(settings)));

    if (QByteArray(point.name) == serverStartPoint)
    {
      QProcess server;
      server.setProcessChannelMode(QProcess::MergedChannels);
      server.start(QStringLiteral(ZORV_SERVER_PATH), {ini});
      ASSERT_TRUE(server.waitForStarted(30000));
      QByteArray output;
      const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!output.contains("listening on") && server.state() == QProcess::Running &&
             std::chrono::steady_clock::now() < started)
      {
        server.waitForReadyRead(1000);
        output += server.readAll();
      }
      EXPECT_TRUE(output.contains("listening on")) << output.toStdString();
      EXPECT_TRUE(output.contains("A restore was interrupted")) << output.toStdString();
      ::kill(pid_t(server.processId()), SIGTERM);
      ASSERT_TRUE(server.waitForFinished(60000));
      EXPECT_EQ(server.exitCode(), 0);
      EXPECT_EQ(leftovers(), QStringList());
      EXPECT_FALSE(QFileInfo::exists(ServerBackup::restoreJournalPath(settings)));
    }
    else
    {
      ServerBackup::finishInterruptedRestore(settings);
      EXPECT_EQ(leftovers(), QStringList());
      EXPECT_FALSE(QFileInfo::exists(ServerBackup::restoreJournalPath(settings)));
      const State after = state();
      if (point.forward)
      {
        EXPECT_EQ(after.tables, restoredState.tables);
        EXPECT_EQ(after.assets, restoredState.assets);
        EXPECT_EQ(after.store, restoredState.store);
      }
      else
      {
        EXPECT_TRUE(after == current) << "the installation is not as it was";
      }
    }
    if (point.forward)
      change();
  }

  // A following restore succeeds and gives the backup's state.
  backup.restoreBackup(path, QString());
  const State after = state();
  EXPECT_EQ(after.tables, restoredState.tables);
  EXPECT_EQ(after.assets, restoredState.assets);
  EXPECT_EQ(after.store, restoredState.store);
  EXPECT_EQ(leftovers(), QStringList());
}

// A backup (the server program's --backup) taken after a restore was killed,
// before any start, first finishes that restore: it exits 0, no journal or
// scratch folder is left, the installation is whole (the backup's state from
// the commit point on, the earlier state before it), and the new backup
// restores to exactly that state, never to a half-switched one.
TEST_P(BackupInstallation, BackupAfterAKilledRestoreHoldsAWholeInstallation)
{
  const QString ini = backups.filePath(QStringLiteral("server.ini"));
  ASSERT_TRUE(settings.save(ini));
  const ServerBackup backup(settings, App, Version);
  const QString path = backups.filePath(QStringLiteral("killed"));
  const State before = state();
  ASSERT_EQ(QProcess::execute(QStringLiteral(ZORV_SERVER_PATH), {QStringLiteral("--backup"), ini, path}), 0);
  changeInstallation();
  const State changed = state();
  ASSERT_FALSE(changed == before);
  State restoredState = before;
  restoredState.assets = expectedAssets(before);
  restoredState.assets.insert(QStringLiteral("notes.txt"), changed.assets.value(QStringLiteral("notes.txt")));
  if (!isPostgres())
    restoredState.store.insert(QStringLiteral("kept-beside.txt"),
                               changed.store.value(QStringLiteral("kept-beside.txt")));

  struct Point
  {
    const char* name;
    bool forward;
    bool postgresOnly;
    bool filesOnly;
  };
  const std::vector<Point> points = {
    {"staged", false, false, false},
    {"replay-fed", true, true, false},
    {"assets-aside-partly", true, false, false},
    {"documents-in-partly", true, false, true},
    {"users-aside", true, false, false},
  };
  int taken = 0;
  for (const Point& point : points)
  {
    if ((point.postgresOnly && !isPostgres()) || (point.filesOnly && isPostgres()))
      continue;
    SCOPED_TRACE(point.name);
    const State current = state();
    QProcess restore;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZORV_TEST_RESTORE_PAUSE_AT"), QString::fromLatin1(point.name));
    restore.setProcessEnvironment(environment);
    restore.start(QStringLiteral(ZORV_SERVER_PATH), {QStringLiteral("--restore"), ini, path});
    ASSERT_TRUE(restore.waitForStarted(30000));
    const QByteArray pausedLine = QByteArray("restore paused at ") + point.name;
    QByteArray errors;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!errors.contains(pausedLine) && restore.state() == QProcess::Running &&
           std::chrono::steady_clock::now() < deadline)
    {
      restore.waitForReadyRead(1000);
      errors += restore.readAllStandardError();
    }
    ASSERT_TRUE(errors.contains(pausedLine)) << errors.toStdString();
    ASSERT_EQ(::kill(pid_t(restore.processId()), SIGKILL), 0);
    ASSERT_TRUE(restore.waitForFinished(30000));
    ASSERT_TRUE(QFileInfo::exists(ServerBackup::restoreJournalPath(settings)));

    const QString second = backups.filePath(QStringLiteral("after-%1").arg(++taken));
    QProcess backupRun;
    backupRun.setProcessChannelMode(QProcess::MergedChannels);
    backupRun.start(QStringLiteral(ZORV_SERVER_PATH), {QStringLiteral("--backup"), ini, second});
    ASSERT_TRUE(backupRun.waitForFinished(240000));
    const QByteArray output = backupRun.readAll();
    ASSERT_EQ(backupRun.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("A restore was interrupted")) << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(ServerBackup::restoreJournalPath(settings)));
    const State whole = state();
    if (point.forward)
    {
      EXPECT_EQ(whole.tables, restoredState.tables);
      EXPECT_EQ(whole.assets, restoredState.assets);
      EXPECT_EQ(whole.store, restoredState.store);
    }
    else
    {
      EXPECT_TRUE(whole == current) << "the installation is not as it was";
    }

    // What the backup holds is that whole installation: a restore of it
    // (which replaces every part) gives it back.
    backup.restoreBackup(second, QString());
    const State restored = state();
    EXPECT_EQ(restored.tables, whole.tables);
    EXPECT_EQ(restored.assets, whole.assets);
    EXPECT_EQ(restored.store, whole.store);
  }
}

// A restore killed while it wrote its journal leaves the journal's
// temporary file beside it (no journal yet): the next start removes it,
// once, with a warning, and leaves the other files of that folder alone.
TEST_P(BackupInstallation, JournalWriteLeftoversGoAtTheNextStart)
{
  const QString journal = ServerBackup::restoreJournalPath(settings);
  const QString leftover = journal + QStringLiteral(".brimwork_tmp.aB3dE6gH");
  const QString other = journal + QStringLiteral(".notes");
  for (const QString& path : {leftover, other})
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write("{\"phase\": \"stag"), 15);
  }
  TestSupport::LogCapture log;
  ServerBackup::finishInterruptedRestore(settings);
  EXPECT_FALSE(QFileInfo::exists(leftover));
  EXPECT_TRUE(QFileInfo::exists(other));
  EXPECT_FALSE(QFileInfo::exists(journal));
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING).filter(QStringLiteral("left by an interrupted restore")).size(), 1)
    << log.texts().join('\n').toStdString();
  ServerBackup::finishInterruptedRestore(settings);
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING).filter(QStringLiteral("left by an interrupted restore")).size(), 1);
  QFile::remove(other);
}
