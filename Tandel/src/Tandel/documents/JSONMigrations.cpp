// Tandel/documents/JSONMigrations.cpp - raising stored JSON documents to the newest layout.
#include <Tandel/documents/JSONMigrations.hpp>

#include <Tandel/base/EngineNames.hpp>

#include <Torvik/fs/LockFile.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/JsonPreScan.hpp>

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QSaveFile>
#include <QtCore/QString>

#include <atomic>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Shared by the lists of the whole process and atomic, so migrations running on different
    // threads can count without a lock.
    std::atomic<int64_t> s_migrationCount{0};

    // "version" is a JSON string holding a decimal number; anything else is 0.
    int documentVersion(const QJsonObject& metadata)
    {
      // A JSON number does not count: "version": 3 gives 0, "version": "3" gives 3. Text that does
      // not fit an int, such as "3000000000", gives 0 too, so such a document starts again from
      // the first step.
      const QJsonValue value = metadata.value(QStringLiteral("version"));
      if (!value.isString())
        return 0;
      bool ok = false;
      const int version = value.toString().toInt(&ok);
      return ok ? version : 0;
    }

    QString metadataFile(const QString& folder) { return folder + QLatin1Char('/') + jsonDocumentInfoFileName(); }

    QString nodedataFile(const QString& folder) { return folder + QLatin1Char('/') + jsonDocumentNodesFileName(); }

    // The lists the engine registers for its own document types.
    std::shared_ptr<JSONMigrationList> emptyStepList(const QByteArray& type)
    {
      // One step to version 1 that touches no content: a document without a version leaves the
      // list stamped "1".
      auto list = std::make_shared<JSONMigrationList>(type);
      list->addMigration(std::make_shared<JSONEmptyMigration>(1));
      return list;
    }
  } // namespace

  JSONMigration::JSONMigration(int targetVersion) : m_targetVersion(targetVersion) {}
  JSONMigration::~JSONMigration() = default;

  JSONEmptyMigration::JSONEmptyMigration(int targetVersion) : JSONMigration(targetVersion) {}

  bool JSONEmptyMigration::migrate(QJsonObject&, QJsonObject&) { return true; }

  JSONMigrationList::JSONMigrationList(const QByteArray& documentType) : m_documentType(documentType) {}

  // The order of the calls is the order in which the steps run, and nothing is sorted or checked
  // here. Add steps by rising target version: lastMigrationVersion reads the last entry, and
  // migrate refuses a gap when it reaches one.
  void JSONMigrationList::addMigration(std::shared_ptr<JSONMigration> migration)
  {
    m_migrations << std::move(migration);
  }

  int JSONMigrationList::lastMigrationVersion() const
  {
    return m_migrations.isEmpty() ? 0 : m_migrations.last()->targetVersion();
  }

  // With steps 1, 2 and 3 and a document at "1", step 1 is skipped, step 2 runs and stamps "2",
  // then step 3 stamps "3". On failure the objects keep what earlier steps changed, so the caller
  // has to drop them. A document newer than the last step passes unchanged.
  bool JSONMigrationList::migrate(QJsonObject& metadata, QJsonObject& nodes, bool& changed)
  {
    int version = documentVersion(metadata);
    // Without steps only version 0 is known; a document with any other version is refused.
    if (m_migrations.isEmpty())
      return version == 0;
    for (const auto& step : m_migrations)
    {
      const int target = step->targetVersion();
      if (target <= version)
        continue;
      // Each step expects the layout its predecessor left. With steps 1 and 3 only, a document at
      // 1 stops here, because 3 is not 1 + 1.
      if (target != version + 1)
      {
        Torvik::Trace::error("JSONMigrationList::migrate # Wrong source version: %d - expected %d", version,
                             target - 1);
        return false;
      }
      if (!step->migrate(metadata, nodes))
      {
        Torvik::Trace::error("JSONMigrationList::migrate # When running migration %d for %s", target,
                             metadata.value(QStringLiteral("id")).toString().toUtf8().constData());
        return false;
      }
      changed = true;
      version = target;
      // Stamped after each step, so the version in the metadata matches the last step that
      // succeeded, and the next step already sees it.
      metadata.insert(QStringLiteral("version"), QString::number(version));
    }
    return true;
  }

  // Loads both files, runs the in-memory migrate on them and writes them back only if a step ran.
  // It takes no lock itself; JSONMigrations::migrate holds the folder's lock around this call.
  bool JSONMigrationList::migrate(const QString& folder)
  {
    QJsonObject metadata = loadJson("metadata", metadataFile(folder));
    if (metadata.isEmpty())
      return false;
    const int version = documentVersion(metadata);
    if (m_migrations.isEmpty())
      return version == 0;
    // A document that is already current returns before the node file is opened, so it costs one
    // read and no write.
    if (version >= m_migrations.last()->targetVersion())
      return true;
    QJsonObject nodes = loadJson("nodedata", nodedataFile(folder));
    if (nodes.isEmpty())
      return false;
    // Kept for putting the node file back if the metadata cannot be saved. Qt shares the data
    // until a step modifies nodes, so the copy itself is cheap.
    const QJsonObject originalNodes = nodes;

    bool changed = false;
    bool result = false;
    // A step may throw instead of returning false. Both end the same way: nothing is written and
    // the stored files keep their old layout.
    try
    {
      result = migrate(metadata, nodes, changed);
    }
    catch (const std::exception& e)
    {
      Torvik::Trace::error("Failed to migrate %s: %s", folder.toUtf8().constData(), e.what());
      result = false;
    }
    if (!result || !changed)
      return result;

    ++s_migrationCount;
    // The node file goes first and the metadata, which carries the version,
    // last: a failed second write puts the old nodes back, so the two files
    // never disagree about the layout.
    bool saved = saveJson("nodedata", nodedataFile(folder), nodes);
    if (saved && !saveJson("metadata", metadataFile(folder), metadata))
    {
      saved = false;
      saveJson("nodedata", nodedataFile(folder), originalNodes);
    }
    Torvik::Trace::info("Migrated %s to version %d, %s", folder.toUtf8().constData(), documentVersion(metadata),
                        saved ? "Saved OK" : "Failed to save");
    return saved;
  }

  JSONMigrations::JSONMigrations()
  {
    m_lists.insert("node-sql-test", emptyStepList("node-sql-test"));
    m_lists.insert("server-index", emptyStepList("server-index"));
  }

  // The static is built on the first call, which C++ makes safe between threads. m_lists has no
  // lock, so register lists before other threads start looking them up.
  JSONMigrations& JSONMigrations::instance()
  {
    static JSONMigrations s_instance;
    return s_instance;
  }

  // A second list for the same type replaces the first, including the ones registered in the
  // constructor.
  void JSONMigrations::addMigrationList(const QByteArray& documentType, std::shared_ptr<JSONMigrationList> list)
  {
    m_lists.insert(documentType, std::move(list));
  }

  // Null for an unregistered type. The folder form of migrate treats that as an error, while
  // JSONStorageDocument::createJSONDocument goes on without migrating.
  std::shared_ptr<JSONMigrationList> JSONMigrations::documentMigrations(const QByteArray& documentType) const
  {
    return m_lists.value(documentType);
  }

  bool JSONMigrations::migrate(const QString& folder)
  {
    // This read only finds the type that selects the list. The list loads the metadata again once
    // the lock is taken, so the version it acts on comes from that second read.
    const QJsonObject metadata = loadJson("metadata", metadataFile(folder));
    if (metadata.isEmpty())
      return false;
    const QByteArray type = metadata.value(QStringLiteral("type")).toString().toUtf8();
    // The lock object lives until the function returns and so spans the list's reads and both
    // writes.
    Torvik::LockFile lock(folder + QStringLiteral("/lock"), true);
    if (!lock.isLocked())
      throw std::runtime_error(QStringLiteral("Failed to lock %1/lock").arg(folder).toStdString());
    const auto list = documentMigrations(type);
    if (!list)
    {
      Torvik::Trace::error("JSONMigrations::migrate # No migrator for type \"%s\"", type.constData());
      return false;
    }
    return list->migrate(folder);
  }

  int64_t JSONMigrations::migrationCount() { return s_migrationCount; }

  QJsonObject loadJson(const char* name, const QString& path)
  {
    QFile file(path);
    if (!file.exists())
    {
      Torvik::Trace::error("loadJson # %s file %s does not exist", name, path.toUtf8().constData());
      return QJsonObject();
    }
    if (!file.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("loadJson # %s Could not open %s", name, path.toUtf8().constData());
      return QJsonObject();
    }
    // Scanned first: nesting is bounded and a repeated key refused before
    // Qt's parser sees the text.
    QString error;
    const QJsonDocument document = Torvik::JsonPreScan::parse(file.readAll(), &error);
    if (document.isNull())
    {
      Torvik::Trace::error("loadJson # %s Error when parsing %s => %s", name, path.toUtf8().constData(),
                           error.toUtf8().constData());
      return QJsonObject();
    }
    // A text whose top level is an array gives an empty object here, without a log entry. Callers
    // test isEmpty() and so treat it like a failed load.
    return document.object();
  }

  bool saveJson(const char* name, const QString& path, QJsonObject object)
  {
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so every
    // early return below leaves the old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
    {
      Torvik::Trace::error("saveJson # %s Could not open %s", name, path.toUtf8().constData());
      return false;
    }
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    if (file.write(text) != text.size())
    {
      Torvik::Trace::error("saveJson # %s Could not write data to %s", name, path.toUtf8().constData());
      file.cancelWriting();
      return false;
    }
    // Buffered data may reach the disk only now, so a late write error shows up in this result and
    // not in write() above.
    return file.commit();
  }
} // namespace Tandel
