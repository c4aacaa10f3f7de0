// Tandel/backup/ServerBackupRestore.cpp - restoring a backup folder as a
// whole or not at all, and finishing a restore that was interrupted.
#include <Tandel/backup/ServerBackup.hpp>

#include <Tandel/backup/ServerBackupPrivate.hpp>

#include <Torvik/fs/FileReplacePrivate.hpp>

namespace Tandel
{
  using namespace ServerBackupDetail;

  namespace
  {
    /// One replaced part of the installation: the live `target`, the
    /// `staged` copy from the backup that replaces it, and the `aside`
    /// folder the replaced entries go to. For the user database, `target`
    /// and `staged` are files and `aside` a folder.
    struct RestorePart
    {
      QString target;
      QString staged;
      QString aside;

      [[nodiscard]] bool present() const { return !staged.isEmpty(); }

      QJsonObject toJson() const
      {
        return QJsonObject{
          {QStringLiteral("target"), target}, {QStringLiteral("staged"), staged}, {QStringLiteral("aside"), aside}};
      }

      static RestorePart fromJson(const QJsonValue& value)
      {
        const QJsonObject object = value.toObject();
        return RestorePart{object.value(QStringLiteral("target")).toString(),
                           object.value(QStringLiteral("staged")).toString(),
                           object.value(QStringLiteral("aside")).toString()};
      }
    };

    /// The phases of a restore as its journal records them.
    const QString PhaseStaging = QStringLiteral("staging");
    const QString PhaseSwitching = QStringLiteral("switching");
    const QString PhaseUndoing = QStringLiteral("undoing");
    const QString PhaseCleanup = QStringLiteral("cleanup");

    /// The steps of the switch, in order. Each is a set of renames that can
    /// run again after an interruption (what was moved is skipped), and each
    /// has a way back that can run again too; the journal records the step
    /// that runs.
    enum SwitchStep
    {
      AssetsAside,
      AssetsIn,
      ProductSwap,
      DocumentsAside,
      DocumentsIn,
      UsersAside,
      UsersIn,
      SwitchStepCount
    };

    const char* stepName(int step)
    {
      static const char* const names[SwitchStepCount] = {"assets-aside", "assets-in",   "product", "documents-aside",
                                                         "documents-in", "users-aside", "users-in"};
      return step >= 0 && step < SwitchStepCount ? names[step] : "none";
    }

    /// What the next start needs to finish or take back an interrupted
    /// restore, kept in a file beside the asset folder that is written
    /// through the checked writer before each phase and step.
    class RestoreJournal
    {
    public:
      QString path;
      QString phase = PhaseStaging;
      int step = 0;
      QString dbType;
      /// PostgreSQL: the schema the old one goes aside to, and whether the
      /// installation had one.
      QString asideSchema;
      bool hadSchema = false;
      RestorePart assets;
      RestorePart product;
      RestorePart documents;
      RestorePart users;
      /// The product folder's files (relative) that the backup replaces.
      QStringList productFiles;
      /// Folders the restore made for its targets, removed when it is taken
      /// back (when empty).
      QStringList madeFolders;

      void save() const
      {
        QJsonObject object{{QStringLiteral("phase"), phase},
                           {QStringLiteral("step"), step},
                           {QStringLiteral("db-type"), dbType},
                           {QStringLiteral("aside-schema"), asideSchema},
                           {QStringLiteral("had-schema"), hadSchema},
                           {QStringLiteral("assets"), assets.toJson()},
                           {QStringLiteral("product"), product.toJson()},
                           {QStringLiteral("documents"), documents.toJson()},
                           {QStringLiteral("users"), users.toJson()},
                           {QStringLiteral("product-files"), QJsonArray::fromStringList(productFiles)},
                           {QStringLiteral("made-folders"), QJsonArray::fromStringList(madeFolders)},
                           {QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())}};
        const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
        if (!Torvik::FileUtils::writeTextFile(QFile::encodeName(path).constData(), text.constData()))
          throw QStringLiteral("Failed to write the restore journal \"%1\"").arg(path);
      }

      /// The journal at `path`; nothing when there is none. A journal that
      /// cannot be read refuses: the installation may be half restored.
      static std::optional<RestoreJournal> load(const QString& path)
      {
        if (!entryExists(path))
          return std::nullopt;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
          throw QStringLiteral("Failed to open the restore journal %1: %2").arg(path, file.errorString());
        // A journal is a few hundred bytes; anything far larger is no journal.
        if (file.size() > (4 << 20))
          throw QStringLiteral("The restore journal %1 is too large").arg(path);
        QString parseError;
        const QJsonDocument document = Torvik::JsonPreScan::parse(file.readAll(), &parseError);
        if (!document.isObject())
          throw QStringLiteral("Failed to parse the restore journal %1: %2").arg(path, parseError);
        const QJsonObject object = document.object();
        RestoreJournal journal;
        journal.path = path;
        journal.phase = object.value(QStringLiteral("phase")).toString();
        journal.step = object.value(QStringLiteral("step")).toInt(-1);
        journal.dbType = object.value(QStringLiteral("db-type")).toString();
        journal.asideSchema = object.value(QStringLiteral("aside-schema")).toString();
        journal.hadSchema = object.value(QStringLiteral("had-schema")).toBool();
        journal.assets = RestorePart::fromJson(object.value(QStringLiteral("assets")));
        journal.product = RestorePart::fromJson(object.value(QStringLiteral("product")));
        journal.documents = RestorePart::fromJson(object.value(QStringLiteral("documents")));
        journal.users = RestorePart::fromJson(object.value(QStringLiteral("users")));
        for (const QJsonValue& value : object.value(QStringLiteral("product-files")).toArray())
          journal.productFiles << value.toString();
        for (const QJsonValue& value : object.value(QStringLiteral("made-folders")).toArray())
          journal.madeFolders << value.toString();
        const QStringList phases{PhaseStaging, PhaseSwitching, PhaseUndoing, PhaseCleanup};
        if (!phases.contains(journal.phase) || journal.step < 0 || journal.step > SwitchStepCount)
          throw QStringLiteral("The restore journal %1 names no known phase or step").arg(path);
        for (const QString& relative : std::as_const(journal.productFiles))
        {
          if (relative.isEmpty() || QDir::isAbsolutePath(relative) || QDir::cleanPath(relative).startsWith(".."))
            throw QStringLiteral("The restore journal %1 names a file outside the product folder").arg(path);
        }
        return journal;
      }

      void remove() const
      {
        if (!QFile::remove(path) && entryExists(path))
          throw QStringLiteral("Failed to remove the restore journal \"%1\"").arg(path);
        syncFileSystemOf(QFileInfo(path).absolutePath());
      }

      /// Runs one step of the switch.
      void forward(int which) const
      {
        s_partlyPause = QByteArray(stepName(which)) + "-partly";
        switch (which)
        {
        case AssetsAside:
          if (assets.present())
          {
            for (const QString& relative : storeFiles(assets.target))
              moveEntry(assets.target + QLatin1Char('/') + relative, assets.aside + QLatin1Char('/') + relative);
          }
          break;
        case AssetsIn:
          if (assets.present())
          {
            for (const QString& relative : regularFiles(assets.staged))
              moveEntry(assets.staged + QLatin1Char('/') + relative, assets.target + QLatin1Char('/') + relative);
          }
          break;
        case ProductSwap:
          if (product.present())
          {
            for (const QString& relative : productFiles)
            {
              const QString staged = product.staged + QLatin1Char('/') + relative;
              if (!entryExists(staged))
                continue;
              const QString live = product.target + QLatin1Char('/') + relative;
              moveEntry(live, product.aside + QLatin1Char('/') + relative);
              moveEntry(staged, live);
            }
          }
          break;
        case DocumentsAside:
          if (documents.present())
          {
            for (const QString& folder : ServerBackupJSON::documentFolders(documents.target))
              moveEntry(folder, documents.aside + QLatin1Char('/') + QFileInfo(folder).fileName());
          }
          break;
        case DocumentsIn:
          if (documents.present())
          {
            for (const QFileInfo& entry : folderEntries(documents.staged))
              moveEntry(entry.absoluteFilePath(), documents.target + QLatin1Char('/') + entry.fileName());
          }
          break;
        case UsersAside:
          // The installation's database goes aside with its journal files: a
          // log left beside the backup's database would be replayed into it.
          if (users.present())
          {
            for (const QString& suffix : SqliteFileSuffixes)
              moveEntry(users.target + suffix, ServerBackupJSON::userDatabaseFilename(users.aside) + suffix);
          }
          break;
        case UsersIn:
          if (users.present())
            moveEntry(users.staged, users.target);
          break;
        default:
          break;
        }
        s_partlyPause.clear();
        restoreTestPause(stepName(which));
      }

      /// Takes one step of the switch back, wholly or the part of it that
      /// ran; nothing for a step that did not run.
      void backward(int which) const
      {
        switch (which)
        {
        case AssetsAside:
          if (assets.present())
          {
            for (const QString& relative : regularFiles(assets.aside))
              moveEntry(assets.aside + QLatin1Char('/') + relative, assets.target + QLatin1Char('/') + relative);
          }
          break;
        case AssetsIn:
          // Every store file in the folder now came from the backup: the
          // installation's own went aside before.
          if (assets.present())
          {
            for (const QString& relative : storeFiles(assets.target))
              moveEntry(assets.target + QLatin1Char('/') + relative, assets.staged + QLatin1Char('/') + relative);
          }
          break;
        case ProductSwap:
          if (product.present())
          {
            for (const QString& relative : productFiles)
            {
              const QString live = product.target + QLatin1Char('/') + relative;
              const QString staged = product.staged + QLatin1Char('/') + relative;
              if (!entryExists(staged))
                moveEntry(live, staged);
              moveEntry(product.aside + QLatin1Char('/') + relative, live);
            }
          }
          break;
        case DocumentsAside:
          if (documents.present())
          {
            for (const QFileInfo& entry : folderEntries(documents.aside))
              moveEntry(entry.absoluteFilePath(), documents.target + QLatin1Char('/') + entry.fileName());
          }
          break;
        case DocumentsIn:
          if (documents.present())
          {
            for (const QString& folder : ServerBackupJSON::documentFolders(documents.target))
              moveEntry(folder, documents.staged + QLatin1Char('/') + QFileInfo(folder).fileName());
          }
          break;
        case UsersAside:
          if (users.present())
          {
            for (const QString& suffix : SqliteFileSuffixes)
              moveEntry(ServerBackupJSON::userDatabaseFilename(users.aside) + suffix, users.target + suffix);
          }
          break;
        case UsersIn:
          if (users.present() && !entryExists(users.staged))
            moveEntry(users.target, users.staged);
          break;
        default:
          break;
        }
      }

      [[nodiscard]] QStringList scratchFolders() const
      {
        QStringList folders;
        for (const RestorePart* part : {&assets, &product, &documents})
        {
          if (part->present())
            folders << part->staged << part->aside;
        }
        if (users.present())
          folders << QFileInfo(users.staged).absolutePath() << users.aside;
        return folders;
      }

      void removeScratch() const
      {
        for (const QString& folder : scratchFolders())
        {
          if (entryExists(folder) && !QDir(folder).removeRecursively())
            throw QStringLiteral("Failed to remove \"%1\"").arg(folder);
        }
      }
    };
  } // namespace

  namespace
  {
    /// The restore lock: held by a restore from start to end, and by the
    /// finishing of an interrupted one.
    /// It lies in the system temporary folder, as the instance lock does,
    /// named by the SHA-224 of the journal's path: the journal's folder may
    /// not exist yet.
    QString restoreLockPath(const Settings& settings)
    {
      const QByteArray hash =
        QCryptographicHash::hash(ServerBackup::restoreJournalPath(settings).toUtf8(), QCryptographicHash::Sha224);
      return QDir::tempPath() + QStringLiteral("/.zorv-tessary-restore-") + QString::fromLatin1(hash.toHex()) +
             QStringLiteral(".lock");
    }

    /// Puts the database back when the replay was committed.
    void undoDatabase(const Settings& settings, const RestoreJournal& journal)
    {
      if (journal.dbType != QStringLiteral("pg_dump") || journal.asideSchema.isEmpty())
        return;
      const ServerBackupPSQL psql(settings);
      if (psql.replayCommitted(journal.asideSchema))
        psql.undoReplay(journal.asideSchema, journal.hadSchema);
    }

    /// Takes back a restore that did not reach its switch, or whose switch
    /// failed: every step from the journal's down to the first, then the
    /// database, then the scratch folders and the journal.
    void rollBack(const Settings& settings, RestoreJournal& journal)
    {
      if (journal.phase == PhaseSwitching || journal.phase == PhaseUndoing)
      {
        journal.phase = PhaseUndoing;
        for (int step = std::min(journal.step, int(SwitchStepCount) - 1); step >= 0; --step)
        {
          journal.step = step;
          journal.save();
          journal.backward(step);
        }
        syncFileSystemOf(QFileInfo(journal.path).absolutePath());
      }
      undoDatabase(settings, journal);
      journal.removeScratch();
      journal.remove();
      // The folders the restore made, once empty (the journal's own too).
      for (auto it = journal.madeFolders.crbegin(); it != journal.madeFolders.crend(); ++it)
        QDir().rmdir(*it);
      Torvik::Trace::info("ServerBackup::rollBack # The installation is as it was before the restore");
    }

    /// Runs the switch from the journal's step on, then the clean-up: the
    /// replaced data (the aside folders and schema) goes, and the journal.
    void rollForward(const Settings& settings, RestoreJournal& journal)
    {
      if (journal.phase != PhaseCleanup)
      {
        journal.phase = PhaseSwitching;
        for (int step = journal.step; step < SwitchStepCount; ++step)
        {
          journal.step = step;
          journal.save();
          journal.forward(step);
          syncFileSystemOf(QFileInfo(journal.path).absolutePath());
        }
        journal.phase = PhaseCleanup;
        journal.step = SwitchStepCount;
        journal.save();
      }
      restoreTestPause("cleanup");
      // The restore is whole from here on; what is left is the replaced
      // data. When it cannot go now, the journal stays and the next start
      // removes it.
      try
      {
        if (journal.dbType == QStringLiteral("pg_dump") && !journal.asideSchema.isEmpty())
          ServerBackupPSQL(settings).cleanDb(journal.asideSchema);
        journal.removeScratch();
        journal.remove();
      }
      catch (const QString& message)
      {
        Torvik::Trace::warning("ServerBackup::rollForward # The restore is complete, but removing the replaced "
                               "data failed: %s; the next start tries again",
                               message.toUtf8().constData());
      }
    }

    /// Finishes the restore that `journal` records: forward when it reached
    /// its switch (for PostgreSQL: when the replay was committed), else back.
    void finishJournal(const Settings& settings, RestoreJournal& journal)
    {
      Torvik::Trace::warning("ServerBackup::finishInterruptedRestore # A restore was interrupted in its %s phase "
                             "(step %s); finishing it",
                             journal.phase.toUtf8().constData(), stepName(journal.step));
      bool forward = journal.phase == PhaseSwitching || journal.phase == PhaseCleanup;
      if (journal.phase == PhaseStaging && journal.dbType == QStringLiteral("pg_dump") &&
          !journal.asideSchema.isEmpty())
      {
        // The replay is the last step of the staging: once it was committed,
        // everything else was staged too.
        forward = ServerBackupPSQL(settings).replayCommitted(journal.asideSchema);
        if (forward)
        {
          journal.phase = PhaseSwitching;
          journal.step = 0;
        }
      }
      if (forward)
      {
        rollForward(settings, journal);
        Torvik::Trace::info("ServerBackup::finishInterruptedRestore # The interrupted restore is complete");
      }
      else
      {
        rollBack(settings, journal);
      }
    }
  } // namespace

  namespace
  {
    /// The temporary files of journal writes that a killed restore left
    /// beside the journal ("<journal>.brimwork_tmp.<letters>"): never read,
    /// removed (logged) at the next start. Only real files of that name go.
    void removeJournalLeftovers(const QString& journalPath)
    {
      const QFileInfo journal(journalPath);
      const QString prefix = journal.fileName() + QLatin1Char('.');
      QDirIterator it(journal.absolutePath(), {prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
      while (it.hasNext())
      {
        const QString path = it.next();
        const QFileInfo file = it.fileInfo();
        if (file.isSymLink() || !Torvik::FileReplace::isTemporaryName(file.fileName()) ||
            !file.fileName().startsWith(prefix))
          continue;
        const qint64 size = file.size();
        if (QFile::remove(path))
          Torvik::Trace::warning("ServerBackup::finishInterruptedRestore # Removed %s (%lld bytes), left by an "
                                 "interrupted restore",
                                 path.toUtf8().constData(), static_cast<long long>(size));
        else
          Torvik::Trace::error("ServerBackup::finishInterruptedRestore # Could not remove %s",
                               path.toUtf8().constData());
      }
    }
  } // namespace

  QString ServerBackup::restoreJournalPath(const Settings& settings)
  {
    const QFileInfo info(QDir::cleanPath(QFileInfo(settings.assetDir()).absoluteFilePath()));
    return info.absolutePath() + QStringLiteral("/.%1.restore-journal.json").arg(info.fileName());
  }

  void ServerBackup::finishInterruptedRestore(const Settings& settings)
  {
    const QString journalPath = restoreJournalPath(settings);
    removeJournalLeftovers(journalPath);
    if (!entryExists(journalPath))
      return;
    const QString lockPath = restoreLockPath(settings);
    Torvik::LockFile restoreLock(lockPath, false);
    if (!restoreLock.isLocked())
      throw QStringLiteral("A restore is running (it holds \"%1\")").arg(lockPath);
    std::optional<RestoreJournal> journal = RestoreJournal::load(journalPath);
    if (journal)
      finishJournal(settings, *journal);
  }

  void ServerBackup::restoreBackup(const QString& givenPath, const QString& tessaryFolderTarget) const
  {
    const Settings& settings = m_d->settings;
    Torvik::Trace::info("Restoring a backup from %s", givenPath.toUtf8().constData());
    // A relative folder is taken against the working directory, once: the
    // file lists below are relative to the backup's folders.
    const QString path = givenPath.isEmpty() ? givenPath : absolutePath(givenPath);

    // Everything that can refuse the restore runs before anything changes.
    const QString dbType = validateMetadata(path);
    checkSeparateFromInstallation(path, tessaryFolderTarget);
    const QString lockPath = instanceLockPath(settings);
    Torvik::LockFile instanceLock(lockPath, false);
    if (!instanceLock.isLocked())
      throw QStringLiteral("Could not take the server's instance lock \"%1\": is the server running?").arg(lockPath);
    const QString journalLockPath = restoreLockPath(settings);
    Torvik::LockFile restoreLock(journalLockPath, false);
    if (!restoreLock.isLocked())
      throw QStringLiteral("A restore is running (it holds \"%1\")").arg(journalLockPath);

    const ServerBackupPSQL psql(settings);
    const QString dump = QFileInfo(ServerBackupPSQL::sqlFilename(path)).absoluteFilePath();
    const QString documents = ServerBackupJSON::documentsDirname(path);
    if (dbType == QStringLiteral("pg_dump"))
    {
      psql.validateDbDump(QFileInfo(dump));
      validateDbConfig(dbType);
      psql.checkLogin();
    }
    else if (dbType == QStringLiteral("json"))
    {
      validateDbConfig(dbType);
    }
    const QString backupUsers = ServerBackupJSON::userDatabaseFilename(path);
    const QFileInfo backupUsersInfo(backupUsers);
    if (dbType == QStringLiteral("json") &&
        (backupUsersInfo.isSymLink() || (backupUsersInfo.exists() && !backupUsersInfo.isFile())))
      throw QStringLiteral("The backup's user database \"%1\" is not a regular file").arg(backupUsers);

    // An earlier restore that was interrupted is finished (or taken back)
    // first: this one starts from a whole installation.
    if (std::optional<RestoreJournal> earlier = RestoreJournal::load(restoreJournalPath(settings)))
      finishJournal(settings, *earlier);

    // The plan goes into the journal before anything is made, so that the
    // next start finds every scratch folder this restore may leave.
    RestoreJournal journal;
    journal.path = restoreJournalPath(settings);
    journal.dbType = dbType;
    makeFolder(QFileInfo(journal.path).absolutePath(), journal.madeFolders);
    const QString backupAssets = assetDirname(path);
    const QString assetDir = settings.assetDir();
    if (QFileInfo(backupAssets).isDir())
    {
      if (assetDir.isEmpty())
        throw QStringLiteral("Asset directory \"%1\" does not exist or cannot be read").arg(assetDir);
      journal.assets = RestorePart{assetDir, scratchName(assetDir, "new"), scratchName(assetDir, "old")};
    }
    const QString jsonRoot = settings.jsonStorageRootDir();
    if (dbType == QStringLiteral("json"))
    {
      journal.documents = RestorePart{jsonRoot, scratchName(jsonRoot, "new"), scratchName(jsonRoot, "old")};
      if (backupUsersInfo.exists())
        journal.users = RestorePart{ServerBackupJSON::userDatabaseFilename(jsonRoot),
                                    ServerBackupJSON::userDatabaseFilename(scratchName(jsonRoot, "users-new")),
                                    scratchName(jsonRoot, "users-old")};
      else
        Torvik::Trace::info("The backup holds no user database; the installation's stays");
    }
    const QString backupProduct = tessaryFolderDirname(path);
    if (!tessaryFolderTarget.isEmpty() && QFileInfo(backupProduct).isDir())
    {
      journal.product = RestorePart{tessaryFolderTarget, scratchName(tessaryFolderTarget, "new"),
                                    scratchName(tessaryFolderTarget, "old")};
      journal.productFiles = regularFiles(backupProduct);
    }
    if (dbType == QStringLiteral("pg_dump"))
      journal.asideSchema = psql.asideSchemaName();
    journal.save();

    // Counted for the report at the end.
    int32_t restoredAssets = 0;
    int restoredDocuments = 0;
    try
    {
      // Stage: copies of the backup's files beside their targets (never
      // links, so the backup stays as it is). Nothing of the installation
      // changes yet.
      for (const QString& folder : journal.scratchFolders())
      {
        if (entryExists(folder) && !QDir(folder).removeRecursively())
          throw QStringLiteral("Failed to remove \"%1\"").arg(folder);
      }
      if (journal.assets.present())
      {
        makeFolder(assetDir, journal.madeFolders);
        journal.save();
        if (!QDir().mkpath(journal.assets.staged))
          throw QStringLiteral("Could not create target directory \"%1\"").arg(journal.assets.staged);
        Torvik::Trace::info("Syncing assets from \"%s\" to \"%s\"",
                            QFileInfo(backupAssets).absoluteFilePath().toUtf8().constData(),
                            assetDir.toUtf8().constData());
        SyncStats stats;
        // Only files of the asset store's layout are taken from the backup.
        for (const QString& relative : storeFiles(backupAssets))
        {
          const QString to = journal.assets.staged + QLatin1Char('/') + relative;
          if (!QDir().mkpath(QFileInfo(to).absolutePath()))
            throw QStringLiteral("Failed to create target directory \"%1\"").arg(QFileInfo(to).absolutePath());
          copyCounted(backupAssets + QLatin1Char('/') + relative, to, stats);
        }
        stats.print();
        restoredAssets = stats.copiedFiles;
      }
      if (journal.documents.present())
      {
        makeFolder(jsonRoot, journal.madeFolders);
        journal.save();
        // Only document folders are taken from the backup's documents.
        restoredDocuments += ServerBackupJSON::loadDocuments(documents, journal.documents.staged);
      }
      if (journal.users.present())
      {
        const QString stagedUsers = journal.users.staged;
        if (!QDir().mkpath(QFileInfo(stagedUsers).absolutePath()))
          throw QStringLiteral("Could not create target directory \"%1\"").arg(QFileInfo(stagedUsers).absolutePath());
        copy(backupUsers, stagedUsers);
        if (!QFile::setPermissions(stagedUsers, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
          throw QStringLiteral("Failed to make \"%1\" owner-only").arg(stagedUsers);
        if (readHead(stagedUsers, SqliteHeader.size()) != SqliteHeader)
          throw QStringLiteral("The backup's user database \"%1\" is not an SQLite database").arg(backupUsers);
      }
      if (journal.product.present())
      {
        makeFolder(tessaryFolderTarget, journal.madeFolders);
        journal.save();
        Torvik::Trace::info("Syncing Tessary-folder from \"%s\" to \"%s\"",
                            QFileInfo(backupProduct).absoluteFilePath().toUtf8().constData(),
                            tessaryFolderTarget.toUtf8().constData());
        SyncStats stats;
        syncDirectoryRecursively(backupProduct, journal.product.staged, {}, &stats);
        stats.print();
      }
      for (const RestorePart* part : {&journal.assets, &journal.product, &journal.documents, &journal.users})
      {
        if (part->present() && !QDir().mkpath(part->aside))
          throw QStringLiteral("Could not create target directory \"%1\"").arg(part->aside);
      }
      restoreTestPause("staged");

      // The database last: the commit of its replay is the point from which
      // the restore goes forward. It renames the old schema aside in the same
      // transaction, so that the old data stays until the files are switched.
      if (dbType == QStringLiteral("pg_dump"))
      {
        journal.hadSchema = psql.hasSchema();
        journal.save();
        psql.loadDb(dump, journal.asideSchema);
        psql.verifyDb();
        Torvik::Trace::info("Applied server SQL data from \"%s\"", dump.toUtf8().constData());
      }
    }
    catch (...)
    {
      // Nothing of the installation was switched; a committed replay is
      // taken back.
      try
      {
        rollBack(settings, journal);
      }
      catch (const QString& message)
      {
        Torvik::Trace::error("ServerBackup::restoreBackup # Taking the restore back failed: %s; the next start "
                             "tries again",
                             message.toUtf8().constData());
      }
      throw;
    }

    // The switch: renames only, each step recorded before it runs.
    journal.phase = PhaseSwitching;
    journal.step = 0;
    journal.save();
    try
    {
      rollForward(settings, journal);
    }
    catch (...)
    {
      // A rename refused: the switched steps are taken back, the database
      // too.
      try
      {
        rollBack(settings, journal);
      }
      catch (const QString& message)
      {
        Torvik::Trace::error("ServerBackup::restoreBackup # Taking the restore back failed: %s; the next start "
                             "tries again",
                             message.toUtf8().constData());
      }
      throw;
    }
    if (journal.documents.present())
      Torvik::Trace::info("Loaded JSON documents from \"%s\"", documents.toUtf8().constData());
    if (journal.users.present())
      Torvik::Trace::info("Restored the user database from \"%s\"", backupUsers.toUtf8().constData());
    // What came back, in one line; the configuration file is not in a
    // backup and stays as it is.
    QStringList brought;
    if (dbType == QStringLiteral("pg_dump"))
      brought << QStringLiteral("the database");
    if (journal.documents.present())
      brought << QStringLiteral("%1 documents").arg(restoredDocuments);
    if (journal.users.present())
      brought << QStringLiteral("the user database");
    if (journal.assets.present())
      brought << QStringLiteral("%1 asset files").arg(restoredAssets);
    if (journal.product.present())
      brought << QStringLiteral("the server folder");
    Torvik::Trace::info(
      "ServerBackup::restoreBackup # Brought back from \"%s\": %s; the settings file is not part of "
      "a backup and was left as it is",
      givenPath.toUtf8().constData(),
      (brought.isEmpty() ? QStringLiteral("nothing") : brought.join(QStringLiteral(", "))).toUtf8().constData());
    Torvik::Trace::info("Zorv Tessary backup restore done");
  }
} // namespace Tandel
