// Tandel/assets/AssetMigration.cpp - the asset hash migration and the lists
// of database steps that hold it.
#include <Tandel/assets/AssetMigration.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetStoragePrivate.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/JsonPreScan.hpp>
#include <Torvik/thread/Thread.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlField>
#include <QtSql/QSqlQuery>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace Tandel
{
  namespace
  {
    // The type id under which `rewriteValue` asks the registry for the decoder and the encoder of
    // an asset reference, so a rewritten value keeps the type it was read with.
    constexpr uint32_t AssetTypeId = 51;

    // Matches a whole old file name: a number, a dash, 128 lowercase hex digits and an optional
    // suffix, as in "7-<hash>.png". Capture 2 is the hash. Anything else in the asset folder is
    // passed over by the migration.
    const QRegularExpression& oldNamePattern()
    {
      static const QRegularExpression pattern(QStringLiteral("^(\\d+)-([0-9a-f]{128})(\\..+)?$"));
      return pattern;
    }

    // What a hashing task hands to the thread that runs `migrate`. `oldHash` is the hex text from
    // the file name, while the two new hashes are raw bytes and become hex only when they are
    // stored.
    struct MigratedAssetFile
    {
      QString path;
      QString oldHash;
      QByteArray privateHash;
      QByteArray publicHash;
      uint64_t size = 0;
    };

    // Failures leave by exception, so that no later statement of the step runs after one that
    // failed.
    [[noreturn]] void sqlFailed() { throw std::runtime_error("SQL query failed"); }

    // For prepared statements with their values already bound; a failure is printed with the
    // operation's name and then thrown.
    void run(QSqlQuery& query, const char* operation)
    {
      if (!execSql(query, __FILE__, __LINE__, operation))
        sqlFailed();
    }

    /// A statement without parameters, run directly: PostgreSQL cannot
    /// prepare table definitions.
    void run(SqlConnection& db, const QString& sql, const char* operation)
    {
      QSqlQuery query(db.db());
      (void)query.exec(sql);
      // The result of `exec` is dropped above because this check reads the error state of the
      // query itself and decides whether the step goes on.
      if (!printSqlErrors(query, __FILE__, __LINE__, operation))
        sqlFailed();
    }

    /// Makes `target` a second name of `source`; where the file system has
    /// no hard links (or they would cross file systems) a durable copy is
    /// made instead. An existing target of the same size already holds the
    /// content: its name is the hash of it.
    bool linkInto(const QString& source, const QString& target, uint64_t size, bool& created, QString& error)
    {
      // Stays false when the target was there already: the caller records created names for
      // removal on rollback, and a file that existed before the run must not be among them.
      created = false;
      const QFileInfo existing(target);
      if (existing.exists())
      {
        if (static_cast<uint64_t>(existing.size()) == size)
          return true;
        error = QStringLiteral("a different file of that name exists");
        return false;
      }
      const QByteArray from = QFile::encodeName(source);
      const QByteArray to = QFile::encodeName(target);
      if (::link(from.constData(), to.constData()) == 0)
      {
        created = true;
        AssetStorePrivate::syncFolderOf(target);
        return true;
      }
      // Saved at once, since later calls may overwrite errno. The four codes below mean that a
      // link is impossible here although a copy may work: another file system, links refused or
      // not supported, or too many names on the file. Any other code, such as ENOENT, would defeat
      // a copy as well and is reported.
      const int linkError = errno;
      if (linkError != EXDEV && linkError != EPERM && linkError != ENOTSUP && linkError != EMLINK)
      {
        error = QString::fromLocal8Bit(strerror(linkError));
        return false;
      }
      // The copy is written and synced under a temporary name in the target's own folder and then
      // renamed, so the final name appears with its full content or not at all. That matters
      // because an existing target is judged by its size alone.
      const QString temporary = target + QStringLiteral(".migrating");
      // `QFile::copy` refuses to overwrite, so a leftover of an interrupted run would make each
      // later attempt fail.
      QFile::remove(temporary);
      if (!QFile::copy(source, temporary) || !AssetStorePrivate::syncFile(temporary, &error) ||
          ::rename(QFile::encodeName(temporary).constData(), to.constData()) != 0)
      {
        // A text left by the sync is kept; a failed copy or rename sets none and gets this general
        // one.
        if (error.isEmpty())
          error = QStringLiteral("copy failed");
        QFile::remove(temporary);
        return false;
      }
      AssetStorePrivate::syncFolderOf(target);
      created = true;
      return true;
    }

    // A column default in CREATE TABLE cannot be a bound parameter, so the driver spells the
    // literal in its own dialect, for example FALSE for PostgreSQL and 0 for SQLite.
    QVariant falseLiteralField(QSqlDatabase& db)
    {
      QSqlField field(QStringLiteral("verified"), QVariant::Bool);
      field.setValue(false);
      return db.driver()->formatValue(field);
    }
  } // namespace

  // AssetMigration

  class AssetMigration::D
  {
  public:
    QString assetDir;
    std::shared_ptr<Torvik::BGThread> scheduler;
    // Guards `previews` alone. It is mutable because the const lookup locks it too. The two lists
    // below have no lock and belong to the thread that runs the step.
    mutable std::mutex previewMutex;
    // Document id to the raw public hash of its new preview, filled while the step runs and
    // emptied on rollback.
    QHash<QByteArray, QByteArray> previews;
    /// Old names to remove once the step has committed.
    QStringList replaced;
    /// New names this run made, removed again when it rolls back.
    QStringList created;
  };

  AssetMigration::AssetMigration(const QString& assetDir, const QString& module, int version)
    : DBMigration(module, version), m_d(std::make_unique<D>())
  {
    m_d->assetDir = assetDir;
    // The worker threads are requested in `migrate`, not here, so a step that is merely listed
    // does no hashing.
    m_d->scheduler = std::make_shared<Torvik::BGThread>(QStringLiteral("AssetMigrate"));
  }

  AssetMigration::~AssetMigration() { m_d->scheduler->shutdown(); }

  const QString& AssetMigration::assetDir() const { return m_d->assetDir; }

  void AssetMigration::finalize(SqlConnection&) {}

  QByteArray AssetMigration::mappedPublicHash(const QByteArray& documentId) const
  {
    std::lock_guard lock(m_d->previewMutex);
    return m_d->previews.value(documentId);
  }

  // A second call for the same document replaces the first: the last recorded preview wins.
  void AssetMigration::setMappedPublicHash(const QByteArray& documentId, const QByteArray& publicHash)
  {
    std::lock_guard lock(m_d->previewMutex);
    m_d->previews.insert(documentId, publicHash);
  }

  // Worker threads hash the old files while this thread alone uses the database connection. For
  // each hashed file it inserts the new row, has the subclass rewrite the references and gives the
  // file its new name. Once all are done it calls `finalize` and puts the new table in the old
  // one's place. Failed statements leave as exceptions; the old files are not touched here, as
  // their removal belongs to `committed`.
  bool AssetMigration::migrate(SqlConnection& db)
  {
    // The lists describe one run. Entries left from an earlier one would make `committed` or
    // `rolledBack` remove files that this run did not handle.
    m_d->replaced.clear();
    m_d->created.clear();
    m_d->scheduler->run(Torvik::Thread::usableProcessorCount());

    // These locals are shared by reference with the hashing tasks, and `mutex` guards `results`
    // and `pending`. `pending` counts the files that are queued or being hashed; a finished one
    // moves to `results` under the same lock.
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<MigratedAssetFile> results;
    int pending = 0;
    bool any = false;

    const QString root = m_d->assetDir;
    // An empty, relative or missing folder means there are no files to convert. The table steps
    // below still run, so such a database ends up with the new table layout as well.
    if (!root.isEmpty() && QDir::isAbsolutePath(root) && QFileInfo(root).isDir())
    {
      // The walk ends before the first new name is made below, so the iterator cannot come across
      // files that this run creates.
      QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
      while (it.hasNext())
      {
        it.next();
        const auto match = oldNamePattern().match(it.fileName());
        if (!match.hasMatch())
          continue;
        if (!any)
        {
          any = true;
          Torvik::Trace::info("Migrating assets...");
          db.setProgressMessage(QStringLiteral("Migrating assets"));
        }
        {
          // Counted before the task is queued: a worker that finishes at once would otherwise take
          // the count below zero, and the loop below could end too early.
          std::lock_guard lock(mutex);
          ++pending;
        }
        // The path and the hash are copied into the task because the iterator moves on while the
        // task waits for a thread.
        const QString path = it.filePath();
        const QString oldHash = match.captured(2);
        m_d->scheduler->addTask(std::make_shared<Torvik::SingleShotTask>([&, path, oldHash] {
          uint64_t size = 0;
          const QByteArray privateHash = AssetStorage::privateHashFile(path, &size);
          std::lock_guard lock(mutex);
          if (!privateHash.isEmpty())
            results.push_back({path, oldHash, privateHash, AssetStorage::publicHash(privateHash), size});
          // Counted down even when the hash is empty and no result was added; otherwise the loop
          // below and `Drain` would wait for that file forever.
          --pending;
          condition.notify_one();
        }));
      }
    }

    // However the run ends, the hashing tasks (which use the locals above)
    // are finished before this function returns.
    struct Drain
    {
      std::mutex& mutex;
      std::condition_variable& condition;
      int& pending;
      // Declared after the locals it refers to, so it is destroyed before them. When a statement
      // throws with, say, 200 files still queued, the unwinding waits here until those tasks have
      // stopped using the mutex and the results.
      ~Drain()
      {
        std::unique_lock lock(mutex);
        condition.wait(lock, [this] { return pending == 0; });
      }
    } drain{mutex, condition, pending};

    // Without an old table there are no names or dates to carry over, and nothing to drop at the
    // end.
    const bool oldExists = db.tableExists(QStringLiteral("asset_files"));
    // A table of this name that is already there is filled further instead of failing the step.
    if (!db.tableExists(QStringLiteral("asset_files_new")))
    {
      run(db,
          QStringLiteral(
            "CREATE TABLE asset_files_new (public_hash text PRIMARY KEY, private_hash text, size bigint NOT "
            "NULL, created timestamp NOT NULL, original_filename text, verified boolean NOT NULL DEFAULT %1)")
            .arg(falseLiteralField(db.db()).toString()),
          "migrate");
    }

    std::unique_ptr<QSqlQuery> select;
    if (oldExists)
    {
      // Prepared once and run for each file, which is why `finish` is called after each use. A
      // null `select` stands for "no old table" in the loop.
      select = std::make_unique<QSqlQuery>(db.db());
      if (!select->prepare(QStringLiteral("SELECT original_filename, created FROM asset_files WHERE hash = ?")))
      {
        (void)printSqlErrors(*select, __FILE__, __LINE__, "migrate");
        sqlFailed();
      }
    }
    // Two old files of equal content give one public hash: the second row is
    // skipped instead of failing the transaction.
    QSqlQuery insert(db.db());
    (void)insert.prepare(QStringLiteral("INSERT INTO asset_files_new (public_hash, private_hash, size, created, "
                                        "original_filename, verified) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT "
                                        "(public_hash) DO NOTHING"));

    int files = 0;
    uint64_t bytes = 0;
    QElapsedTimer sinceLog;
    sinceLog.start();
    for (;;)
    {
      // One result is taken under the lock and worked on without it, so that workers can deliver
      // more while the statements and file operations run.
      MigratedAssetFile file;
      {
        std::unique_lock lock(mutex);
        // Files still to do, not files done: 3 waiting results and 5 pending tasks show as
        // "Migrating assets... 8", and the number falls to 0.
        const QString progress = QStringLiteral("Migrating assets... %1").arg(qsizetype(results.size()) + pending);
        db.setProgressMessage(progress);
        if (sinceLog.elapsed() > 1000)
        {
          Torvik::Trace::info("%s", progress.toUtf8().constData());
          sinceLog.restart();
        }
        // A task adds its result and lowers `pending` under one lock, so both being empty means
        // that no file is still on its way.
        if (results.empty() && pending == 0)
          break;
        if (results.empty())
        {
          // The wait also ends at `pending == 0`, because the last task may finish without a
          // result. Going round again then reaches the exit test above.
          condition.wait(lock, [&] { return !results.empty() || pending == 0; });
          continue;
        }
        file = std::move(results.back());
        results.pop_back();
      }

      // A null string, not an empty one: a file without an old row gets NULL as its original
      // filename.
      QVariant name(QVariant::String);
      QDateTime created;
      if (select)
      {
        select->addBindValue(file.oldHash);
        run(*select, "migrate");
        if (select->next())
        {
          name = select->value(0);
          created = select->value(1).toDateTime();
        }
        select->finish();
      }
      // The date of the old row is stored in UTC. A file without a row, or with an unreadable
      // date, gets the time of the migration.
      created = created.isValid() ? created.toUTC() : QDateTime::currentDateTimeUtc();
      const QString target =
        m_d->assetDir + QLatin1Char('/') + AssetStorage::relativeFilePath(file.publicHash, name.toString());

      insert.addBindValue(QString::fromLatin1(file.publicHash.toHex()));
      insert.addBindValue(QString::fromLatin1(file.privateHash.toHex()));
      insert.addBindValue(QVariant::fromValue<qint64>(static_cast<qint64>(file.size)));
      insert.addBindValue(created);
      insert.addBindValue(name);
      // Marked as verified because the hashes stored in this row were computed from the file's
      // content in this very run.
      insert.addBindValue(true);
      if (!execSql(insert, __FILE__, __LINE__, "migrate"))
        sqlFailed();
      insert.finish();

      // Runs before the file gets its new name, so a failing statement leaves no new name behind
      // for this file; those of earlier files are listed in `created` for the rollback.
      migrateSingleAsset(db, file.oldHash, file.publicHash);

      QDir().mkpath(QFileInfo(target).absolutePath());
      bool made = false;
      QString error;
      if (linkInto(file.path, target, file.size, made, error))
      {
        // Two old files that lead to the same target both land in this list, while `created` gets
        // the target once: the first call makes it, and the second finds a file of equal size
        // there.
        m_d->replaced << file.path;
        if (made)
          m_d->created << target;
      }
      else
        Torvik::Trace::error("Failed to move %s -> %s: %s", file.path.toUtf8().constData(), target.toUtf8().constData(),
                             error.toUtf8().constData());
      ++files;
      bytes += file.size;
    }

    // Called while both tables still exist and after the last reference was handled, so a subclass
    // can rely on a complete set of recorded pairs.
    finalize(db);
    if (oldExists)
      run(db, QStringLiteral("DROP TABLE asset_files"), "migrate");
    // The old table has to be dropped first, as its name is taken until then.
    run(db, QStringLiteral("ALTER TABLE asset_files_new RENAME TO asset_files"), "migrate");
    m_d->scheduler->stopWhenDone();
    // Silent when no old file was found. The unit is 2^30 bytes, so 1610612736 bytes print as 1.5
    // GB.
    if (any)
      Torvik::Trace::info("Migrated %d files (%.1f GB)", files, double(bytes) / double(1ull << 30));
    return true;
  }

  // Removes the old names. With a hard link the content lives on under the new name; with a copy
  // the old file's space is freed. A failure is just logged, since the transaction can no longer
  // be undone.
  void AssetMigration::committed(SqlConnection&)
  {
    // The table now names the new files: the old names can go.
    for (const QString& path : std::as_const(m_d->replaced))
    {
      // A file that is already gone is no error: the goal was its absence.
      if (!QFile::remove(path) && QFileInfo::exists(path))
        Torvik::Trace::error("AssetMigration # Failed to remove the migrated file %s", path.toUtf8().constData());
    }
    m_d->replaced.clear();
    m_d->created.clear();
  }

  // Undoes the file side of a failed run. `replaced` is cleared without touching its files, and
  // the recorded previews are dropped because they name hashes of rows that were rolled back.
  void AssetMigration::rolledBack(SqlConnection&)
  {
    // Nothing refers to the new names: the old files stay the only copies.
    for (const QString& path : std::as_const(m_d->created))
      QFile::remove(path);
    m_d->replaced.clear();
    m_d->created.clear();
    std::lock_guard lock(m_d->previewMutex);
    m_d->previews.clear();
  }

  // AssetMigrationPsql

  class AssetMigrationPsql::D
  {
  public:
    // Old hash, as the hex text of the table, to the ids of the documents that use it as preview.
    // One asset can be the preview of several documents, hence the list.
    QHash<QString, QList<QByteArray>> previewOwners;
  };

  AssetMigrationPsql::AssetMigrationPsql(const QString& assetDir, const QString& module, int version)
    : AssetMigration(assetDir, module, version), m_d(std::make_unique<D>())
  {
  }

  AssetMigrationPsql::~AssetMigrationPsql() = default;

  // Collects the preview owners before the base class starts, because the base calls
  // `migrateSingleAsset` for each file and that needs the whole map. One query up front replaces a
  // lookup per file.
  bool AssetMigrationPsql::migrate(SqlConnection& db)
  {
    m_d->previewOwners.clear();
    {
      QSqlQuery query(db.db());
      query.prepare(
        QStringLiteral("SELECT document_id, asset_hash FROM document_auxiliary_assets WHERE role = 'preview'"));
      if (execSql(query, __FILE__, __LINE__, "migrate"))
      {
        while (query.next())
          m_d->previewOwners[query.value(1).toString()] << query.value(0).toString().toLatin1();
      }
    }
    bool ok = false;
    // The map serves a single run and is emptied on both ways out; the exception itself goes on to
    // the caller.
    try
    {
      ok = AssetMigration::migrate(db);
    }
    catch (...)
    {
      m_d->previewOwners.clear();
      throw;
    }
    m_d->previewOwners.clear();
    return ok;
  }

  void AssetMigrationPsql::migrateSingleAsset(SqlConnection& db, const QString& oldHash, const QByteArray& publicHash)
  {
    // A hash that is no document's preview yields an empty list and records nothing.
    for (const QByteArray& documentId : m_d->previewOwners.value(oldHash))
      setMappedPublicHash(documentId, publicHash);
    // The one table stands for all three canvas tables: where it is missing, none of the updates
    // below is run.
    if (!db.tableExists(QStringLiteral("tessary_assets")))
      return;
    const QString hex = QString::fromLatin1(publicHash.toHex());
    // Finds the old hash anywhere in the column, whether it stands alone or inside a name like
    // "12-<hash>.png". The whole value is then replaced by the bare new hex. The hash consists of
    // hex digits, so it brings no LIKE wildcards of its own.
    const QString pattern = QLatin1Char('%') + oldHash + QLatin1Char('%');
    for (const char* sql : {"UPDATE tessary_assets SET source = ? WHERE source LIKE ?",
                            "UPDATE tessary_canvas_backgrounds SET background_image = ? WHERE background_image LIKE ?",
                            "UPDATE tessary_folder_items SET preview = ? WHERE preview LIKE ?"})
    {
      QSqlQuery& query = db.preparedQueries().query(sql);
      query.addBindValue(hex);
      query.addBindValue(pattern);
      const bool ok = execSql(query, __FILE__, __LINE__, "migrateSingleAsset");
      // Finished before the result is checked, so that the shared prepared query is released even
      // when the function throws.
      query.finish();
      if (!ok)
        sqlFailed();
    }
  }

  // AssetMigrationJson

  class AssetMigrationJson::D
  {
  public:
    // Empty when there are no JSON documents to rewrite. In that case no pairs are recorded, and
    // `finalize` and `committed` have no references to work on.
    QString jsonRoot;
    // Set once this run has made sure that the pair table exists. It spares a CREATE per file and
    // tells `finalize` whether there is anything to read.
    bool tableCreated = false;
    /// Old hash (raw) to public hash (raw), read by `finalize`.
    QHash<QByteArray, QByteArray> map;
  };

  AssetMigrationJson::AssetMigrationJson(const QString& jsonRoot, const QString& assetDir, const QString& module,
                                         int version)
    : AssetMigration(assetDir, module, version), m_d(std::make_unique<D>())
  {
    m_d->jsonRoot = jsonRoot;
  }

  AssetMigrationJson::~AssetMigrationJson() = default;

  void AssetMigrationJson::migrateSingleAsset(SqlConnection& db, const QString& oldHash, const QByteArray& publicHash)
  {
    if (m_d->jsonRoot.isEmpty())
      return;
    // Made on the first migrated file, so a run without old files leaves no helper table to clean
    // up.
    if (!m_d->tableCreated)
    {
      run(db,
          QStringLiteral("CREATE TABLE IF NOT EXISTS asset_files_migration (hash_sha512 text PRIMARY KEY, public_hash "
                         "text NOT NULL)"),
          "migrateSingleAsset");
      m_d->tableCreated = true;
    }
    // REPLACE, because the same old hash can occur under two numbers, such as "3-<hash>" and
    // "9-<hash>": the second pair overwrites the first instead of breaking the primary key.
    QSqlQuery& query =
      db.preparedQueries().query("REPLACE INTO asset_files_migration (hash_sha512, public_hash) VALUES (?, ?)");
    query.addBindValue(oldHash);
    query.addBindValue(QString::fromLatin1(publicHash.toHex()));
    const bool ok = execSql(query, __FILE__, __LINE__, "migrateSingleAsset");
    query.finish();
    if (!ok)
      sqlFailed();
  }

  namespace
  {
    // `opened` tells a file that could not be opened from one that could not be parsed. Both give
    // an empty object, which the callers then skip because its "type" does not match.
    QJsonObject readJsonFile(const QString& path, bool& opened)
    {
      QFile file(path);
      opened = file.open(QIODevice::ReadOnly);
      if (!opened)
      {
        Torvik::Trace::error("Failed to open %s: %s", path.toUtf8().constData(),
                             file.errorString().toUtf8().constData());
        return {};
      }
      // Scanned first: Qt's parser keeps memory on keys that repeat.
      QString error;
      const QJsonDocument document = Torvik::JsonPreScan::parse(file.readAll(), &error);
      if (document.isNull())
        Torvik::Trace::error("AssetMigration::readJsonFile # %s does not read: %s", path.toUtf8().constData(),
                             error.toUtf8().constData());
      return document.object();
    }

    // A document folder is recognised by the node file in it, at any depth below the root. An
    // empty or missing root gives an empty list.
    QStringList documentFolders(const QString& root)
    {
      QStringList folders;
      if (root.isEmpty() || !QFileInfo(root).isDir())
        return folders;
      QDirIterator it(root, {QStringLiteral("document-nodes.json")}, QDir::Files, QDirIterator::Subdirectories);
      while (it.hasNext())
      {
        it.next();
        folders << it.fileInfo().absolutePath();
      }
      return folders;
    }

    // The value is the Base64 form of an encoded string such as "12-abcd.png". With the dash at 2
    // and the dot at 7, the 4 characters from 3 on, "abcd", are the old hash, looked up as raw
    // bytes. On a match the value is encoded again with the new hex alone, without number or
    // suffix. In each other case it returns false and leaves `value` as it was.
    bool rewriteValue(const Wendrel::TypeRegistry& registry, QString& value, const QHash<QByteArray, QByteArray>& map)
    {
      const QByteArray bytes = QByteArray::fromBase64(value.toUtf8());
      if (bytes.isEmpty())
        return false;
      const auto decode = registry.createVariantDeserializer(AssetTypeId);
      const auto encode = registry.createVariantSerializer(AssetTypeId);
      if (!decode || !encode)
        return false;
      QString text;
      try
      {
        Wendrel::BundleReaderCore reader(bytes);
        text = decode(reader).toString();
      }
      catch (const std::exception&)
      {
        // Bytes that do not decode as an asset reference are left alone; one odd attribute must
        // not stop the rewriting of the other nodes.
        return false;
      }
      const qsizetype dash = text.indexOf(QLatin1Char('-'));
      // A text without a dash is not an old name. This also covers values that already hold the
      // bare new hex, so a second pass changes nothing.
      if (dash < 0)
        return false;
      const qsizetype dot = text.indexOf(QLatin1Char('.'), dash + 1);
      const QByteArray oldHash = QByteArray::fromHex(text.mid(dash + 1, dot < 0 ? -1 : dot - dash - 1).toLatin1());
      if (oldHash.isEmpty())
        return false;
      const auto found = map.constFind(oldHash);
      if (found == map.constEnd())
        return false;
      Wendrel::BundleCore bundle;
      Wendrel::BundleWriterCore writer(bundle);
      encode(writer, QString::fromLatin1(found.value().toHex()));
      value = QString::fromLatin1(bundle.packet().toBase64());
      return true;
    }

    // Looks at nodes of the asset types below and, in them, at the attributes "source" and
    // "background-image". Returns whether any value changed, so that callers can skip writing an
    // unchanged document.
    bool rewriteNodes(const Wendrel::TypeRegistry& registry, QJsonArray& nodes,
                      const QHash<QByteArray, QByteArray>& map)
    {
      static const QStringList types = {QStringLiteral("tessary_canvas_background"),
                                        QStringLiteral("tessary_video_asset"), QStringLiteral("tessary_image_asset"),
                                        QStringLiteral("tessary_pdf_asset"), QStringLiteral("tessary_asset")};
      bool changed = false;
      for (qsizetype i = 0; i < nodes.size(); ++i)
      {
        QJsonObject node = nodes.at(i).toObject();
        if (!types.contains(node.value(QLatin1String("type")).toString()))
          continue;
        QJsonArray attributes = node.value(QLatin1String("attributes")).toArray();
        for (qsizetype a = 0; a < attributes.size(); ++a)
        {
          QJsonObject attribute = attributes.at(a).toObject();
          const QString name = attribute.value(QLatin1String("name")).toString();
          if (name != QLatin1String("source") && name != QLatin1String("background-image"))
            continue;
          QString value = attribute.value(QLatin1String("value")).toString();
          if (!rewriteValue(registry, value, map))
            continue;
          // Qt's JSON accessors return copies, so the change has to be carried outwards step by
          // step: into the attribute, the attribute list, the node and the node array. Leaving out
          // one step would lose it silently.
          attribute.insert(QStringLiteral("value"), value);
          attributes.replace(a, attribute);
          node.insert(QStringLiteral("attributes"), attributes);
          nodes.replace(i, node);
          changed = true;
          // The node is done with its first rewritten reference; an attribute that did not change
          // does not end the search.
          break;
        }
      }
      return changed;
    }
  } // namespace

  // `json` is replaced only when a reference changed; text that does not parse and text without a
  // known old hash stay byte for byte as they were.
  bool rewriteAssetHashesInJsonNodes(QByteArray& json, const QHash<QByteArray, QByteArray>& map)
  {
    const Wendrel::TypeRegistry registry;
    QString error;
    const QJsonDocument parsed = Torvik::JsonPreScan::parse(json, &error);
    if (parsed.isNull())
    {
      Torvik::Trace::error("rewriteAssetHashesInJsonNodes # The nodes do not read: %s", error.toUtf8().constData());
      return false;
    }
    QJsonObject document = parsed.object();
    QJsonArray nodes = document.value(QLatin1String("nodes")).toArray();
    if (!rewriteNodes(registry, nodes, map))
      return false;
    document.insert(QStringLiteral("nodes"), nodes);
    // The whole document is written anew, so its layout and the order of its keys may differ from
    // the input even where no value changed.
    json = QJsonDocument(document).toJson(QJsonDocument::Indented);
    return true;
  }

  // Loads the recorded pairs into memory, notes the new previews and drops the helper table, all
  // inside the transaction.
  void AssetMigrationJson::finalize(SqlConnection& db)
  {
    // Emptied before the early return, so that `committed` finds no pairs of an earlier run when
    // this one recorded none.
    m_d->map.clear();
    if (!m_d->tableCreated || !db.tableExists(QStringLiteral("asset_files_migration")))
      return;
    QSqlQuery query(db.db());
    query.prepare(QStringLiteral("SELECT hash_sha512, public_hash FROM asset_files_migration"));
    run(query, "finalize");
    // Both columns hold hex text; the map works on raw bytes, which makes lookups independent of
    // the letter case in the documents.
    while (query.next())
      m_d->map.insert(QByteArray::fromHex(query.value(0).toString().toLatin1()),
                      QByteArray::fromHex(query.value(1).toString().toLatin1()));
    query.finish();

    // The previews are read now, so that `mappedPublicHash` answers once the
    // run has committed; the node files are rewritten only then.
    for (const QString& folder : documentFolders(m_d->jsonRoot))
    {
      bool opened = false;
      const QJsonObject info = readJsonFile(folder + QStringLiteral("/document-info.json"), opened);
      if (!opened || info.value(QLatin1String("type")).toString() != QLatin1String("zorv-tessary"))
        continue;
      const QByteArray id = info.value(QLatin1String("id")).toString().toUtf8();
      for (const QJsonValue& entry : info.value(QLatin1String("auxiliary_assets")).toArray())
      {
        const QJsonObject asset = entry.toObject();
        if (asset.value(QLatin1String("role")).toString() != QLatin1String("preview"))
          continue;
        const QString hash = asset.value(QLatin1String("asset")).toObject().value(QLatin1String("hash")).toString();
        // The document names its preview by the old hash in hex. A hash that is not in the map
        // belongs to a file this run did not convert, and no preview is recorded for it.
        const auto found = m_d->map.constFind(QByteArray::fromHex(hash.toLatin1()));
        if (!hash.isEmpty() && !id.isEmpty() && found != m_d->map.constEnd())
          setMappedPublicHash(id, found.value());
      }
    }
    // From here on the pairs live just in `map`, which `committed` still needs. The drop is part
    // of the transaction, so a rollback undoes it too.
    run(db, QStringLiteral("DROP TABLE asset_files_migration"), "finalize");
  }

  // Rewrites the node files first and lets the base class remove the old asset names last, so the
  // documents are updated while the old files still exist.
  void AssetMigrationJson::committed(SqlConnection& db)
  {
    if (!m_d->map.isEmpty())
    {
      const Wendrel::TypeRegistry registry;
      for (const QString& folder : documentFolders(m_d->jsonRoot))
      {
        bool opened = false;
        const QJsonObject info = readJsonFile(folder + QStringLiteral("/document-info.json"), opened);
        if (!opened || info.value(QLatin1String("type")).toString() != QLatin1String("zorv-tessary"))
          continue;
        const QString path = folder + QStringLiteral("/document-nodes.json");
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
        {
          Torvik::Trace::error("Failed to open %s: %s", path.toUtf8().constData(),
                               file.errorString().toUtf8().constData());
          continue;
        }
        QByteArray text = file.readAll();
        file.close();
        // False also means that nothing changed, and then the file on disk is not written at all.
        if (!rewriteAssetHashesInJsonNodes(text, m_d->map))
          continue;
        // Replaced whole through a temporary file: a failed write leaves the
        // old references, never half a document.
        if (!Torvik::FileUtils::writeTextFile(QFile::encodeName(path).constData(), text.constData()))
          Torvik::Trace::error("AssetMigrationJson # Failed to rewrite %s", path.toUtf8().constData());
      }
    }
    m_d->map.clear();
    // Without this reset a later run on the same object would skip the CREATE, although `finalize`
    // has dropped the table.
    m_d->tableCreated = false;
    AssetMigration::committed(db);
  }

  // The node files have not been touched at this point, so forgetting the pairs is enough here;
  // the base class removes the new file names.
  void AssetMigrationJson::rolledBack(SqlConnection& db)
  {
    m_d->map.clear();
    m_d->tableCreated = false;
    AssetMigration::rolledBack(db);
  }

  // The lists that hold the step.

  std::shared_ptr<DBMigrationList> coreServerMigrationsPsql(const QString& assetFolder)
  {
    // Each entry has its version and either a script name or a step object. Entry 13 is the asset
    // conversion; the module and the number are passed to its constructor again, so a change of
    // one has to be made in both places.
    return migrationsFromFiles(
      QStringLiteral("core"), QStringLiteral("core"),
      {{1, "001_core_tables.sql", nullptr},
       {2, "002_dashboard_tables.sql", nullptr},
       {3, "003_expand_documents.sql", nullptr},
       {4, "004_admin_passwords.sql", nullptr},
       {5, "005_sizei.sql", nullptr},
       {6, "006_dashboard_server_restarts.sql", nullptr},
       {7, "007_asset_suffix.sql", nullptr},
       {8, "008_password_scheme.sql", nullptr},
       {9, "009_document_auxiliary_assets.sql", nullptr},
       {10, "010_postgres_performance.sql", nullptr},
       {11, "011_not_null.sql", nullptr},
       {12, "012_users.sql", nullptr},
       {13, nullptr, std::make_shared<AssetMigrationPsql>(assetFolder, QStringLiteral("core"), 13)},
       {14, "014_document_metadata.sql", nullptr},
       {15, "015_drop_stats.sql", nullptr},
       {16, "016_add_password_history.sql", nullptr},
       {17, "017_add_password_timestamp.sql", nullptr},
       {18, "018_document_referenced_assets.sql", nullptr}});
  }

  // Holds the conversion as its single step, version 1 of the module "assets". With an empty
  // storage root it still converts the files and the table but rewrites no documents.
  std::shared_ptr<DBMigrationList> assetMigrationsSqlite(const QString& jsonStorageRoot, const QString& assetFolder)
  {
    auto list = std::make_shared<DBMigrationList>();
    list->addMigration(std::make_shared<AssetMigrationJson>(jsonStorageRoot, assetFolder, QStringLiteral("assets"), 1));
    return list;
  }
} // namespace Tandel
