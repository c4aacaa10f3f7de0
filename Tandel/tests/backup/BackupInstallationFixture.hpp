// BackupInstallationFixture.hpp - the installation fixture of the backup
// and restore tests (a stopped installation with two verified assets, on
// PostgreSQL or on a JSON store) and the helpers that read its state.
#pragma once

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
#include <chrono>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace Tandel;
using TandelTest::ServerFixture;
using TandelTest::ServerStorage;
using namespace BackupTest;

namespace BackupInstallationHelpers
{

  inline int modeOf(const QString& path)
  {
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
  }

  inline int linkCount(const QString& path)
  {
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_nlink) : -1;
  }

  inline ino_t inodeOf(const QString& path)
  {
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
  }

  /// Runs statements on an SQLite file, or reads every row of every table
  /// of it (by table, in rowid order, the columns joined with "|").
  class SqliteFile
  {
  public:
    explicit SqliteFile(const QString& path)
      : m_name(QStringLiteral("BackupTest%1").arg(QUuid::createUuid().toString(QUuid::Id128)))
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
      db.setDatabaseName(path);
      m_open = db.open();
    }
    ~SqliteFile()
    {
      QSqlDatabase::database(m_name, false).close();
      QSqlDatabase::removeDatabase(m_name);
    }
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    /// "" when the statement ran, else its error.
    QString exec(const QString& sql) const
    {
      if (!m_open)
        return QStringLiteral("not open");
      QSqlQuery query(QSqlDatabase::database(m_name, false));
      return query.exec(sql) ? QString() : query.lastError().text();
    }

    QMap<QString, QStringList> rows() const
    {
      QMap<QString, QStringList> tables;
      if (!m_open)
        return tables;
      const QSqlDatabase db = QSqlDatabase::database(m_name, false);
      for (const QString& table : db.tables(QSql::Tables))
      {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT * FROM \"%1\" ORDER BY rowid").arg(table)))
        {
          tables[table] << QStringLiteral("ERROR: ") + query.lastError().text();
          continue;
        }
        QStringList& rows = tables[table];
        while (query.next())
        {
          QStringList columns;
          for (int i = 0; i < query.record().count(); ++i)
            columns << (query.value(i).isNull() ? QStringLiteral("NULL") : query.value(i).toString());
          rows << columns.join(QLatin1Char('|'));
        }
      }
      return tables;
    }

  private:
    QString m_name;
    bool m_open = false;
  };

  /// b3sum of each regular file below the folder (lock files, which any
  /// reader or writer may create, left out), by relative path.
  inline QMap<QString, QString> fileSums(const QString& folder)
  {
    QMap<QString, QString> sums;
    const QDir root(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
      it.next();
      if (it.fileName() == QStringLiteral("lock") || it.fileName() == QStringLiteral(".snapshot-lock"))
        continue;
      QProcess b3sum;
      b3sum.start(QStringLiteral("/usr/bin/b3sum"), {QStringLiteral("--no-names"), it.filePath()});
      b3sum.waitForFinished(30000);
      sums.insert(root.relativeFilePath(it.filePath()), QString::fromLatin1(b3sum.readAllStandardOutput().trimmed()));
    }
    return sums;
  }

  /// The sums of the JSON store's files, with the rows of its user database
  /// in place of the database file's bytes (a restore brings back the rows,
  /// in a file of its own layout) and without SQLite's journal files (which
  /// any reader of the database may make or remove).
  inline QMap<QString, QString> storeSums(const QString& root)
  {
    QMap<QString, QString> sums = fileSums(root);
    const QString usersDb = QStringLiteral("users.db");
    for (const char* journal : {"-wal", "-shm", "-journal"})
      sums.remove(usersDb + QLatin1String(journal));
    if (sums.remove(usersDb) > 0)
    {
      QStringList lines;
      const QMap<QString, QStringList> tables = SqliteFile(root + QLatin1Char('/') + usersDb).rows();
      for (auto it = tables.cbegin(); it != tables.cend(); ++it)
        lines << it.key() + QLatin1Char('=') + it.value().join(QLatin1Char('\n'));
      sums.insert(usersDb, QStringLiteral("rows:") + lines.join(QLatin1Char('\n')));
    }
    return sums;
  }

  /// An md5 of every row of every table of the schema, by table. All tables
  /// are summed by one statement on one connection: the schema has more than
  /// a hundred tables, and a connection each made every look at the state
  /// cost seconds.
  inline QMap<QString, QString> tableSums(const TandelTest::TestDatabase& database)
  {
    QMap<QString, QString> sums;
    const QString tables = database.exec(
      QStringLiteral("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
                     "WHERE table_schema = 'zorv_tessary'"));
    QStringList parts;
    for (const QString& table : tables.split(QLatin1Char(','), Qt::SkipEmptyParts))
      parts << QStringLiteral("SELECT '%1' || '=' || (SELECT md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), "
                              "'')) FROM zorv_tessary.\"%2\" t)")
                 .arg(QString(table).replace(QLatin1Char('\''), QStringLiteral("''")),
                      QString(table).replace(QLatin1Char('"'), QStringLiteral("\"\"")));
    if (parts.isEmpty())
      return sums;
    const QString all = database.exec(
      QStringLiteral("SELECT string_agg(s, ',') FROM (%1) AS sums(s)").arg(parts.join(QStringLiteral(" UNION ALL "))));
    for (const QString& entry : all.split(QLatin1Char(','), Qt::SkipEmptyParts))
      sums.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    return sums;
  }

  inline QString copyTree(const QString& from, const QString& to)
  {
    EXPECT_EQ(QProcess::execute(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), from, to}), 0);
    return to;
  }

  inline void editMetadata(const QString& file, const std::function<void(QJsonObject&)>& edit)
  {
    QJsonObject object = QJsonDocument::fromJson(readFile(file)).object();
    edit(object);
    writeFile(file, QJsonDocument(object).toJson());
  }

} // namespace BackupInstallationHelpers
using namespace BackupInstallationHelpers;

/// One stopped installation with two verified assets, one of them used by a
/// stored document, on PostgreSQL or on a JSON store.
class BackupInstallation : public ::testing::TestWithParam<ServerStorage>
{
protected:
  void SetUp() override
  {
    // The file store needs no migrations of the node-test types.
    if (isPostgres())
      AssetTest::useAssetTypes(fixture);
    else
      fixture.useNodeTestTypes();
    fixture.settings.setBackupRoot(backups.filePath(QStringLiteral("root")));
    ASSERT_TRUE(fixture.start());
    ASSERT_TRUE(fixture.waitUntil([&] { return fixture.tandel().isReady(); }));
    used = import(QByteArray(70000, 'u'), QStringLiteral("used.png"));
    spare = import(QByteArray(30000, 's'), QStringLiteral("spare.jpg"));
    ASSERT_EQ(used.size(), 32);
    ASSERT_EQ(spare.size(), 32);
    AssetTest::storeDocument(fixture, "8c0e7a52-4f1b-4d3e-9a6b-2c5d8e1f3a70", used);
    ASSERT_TRUE(fixture.flushStorage());
    fixture.dropClients();
    fixture.server->stop();
    fixture.server.reset();
    settings = fixture.settings;
    assetDir = settings.assetDir();
  }

  QByteArray import(const QByteArray& bytes, const QString& name)
  {
    auto imported = fixture.tandel().assetStorage()->importData(bytes, name);
    if (!fixture.settle(imported) || !imported.hasValue() || !imported.value())
      return {};
    const QByteArray hash = imported.value()->publicHash;
    return fixture.waitUntil([&] { return fixture.tandel().assetStorage()->item(hash)->verified.load(); })
             ? hash
             : QByteArray();
  }

  QString assetFile(const QByteArray& hash, const QString& name) const
  {
    return assetDir + QLatin1Char('/') + AssetStorage::relativeFilePath(hash, name);
  }

  bool isPostgres() const { return GetParam() == ServerStorage::Postgres; }

  /// What a restore may change: the rows, the asset folder and the store.
  struct State
  {
    QMap<QString, QString> tables;
    QMap<QString, QString> assets;
    QMap<QString, QString> store;
    bool operator==(const State& other) const
    {
      return tables == other.tables && assets == other.assets && store == other.store;
    }
  };
  State state() const
  {
    State s;
    if (isPostgres())
      s.tables = tableSums(*fixture.database);
    s.assets = fileSums(assetDir);
    if (!isPostgres())
      s.store = storeSums(settings.jsonStorageRootDir());
    return s;
  }

  /// The asset files after a restore: the store's files are those of the
  /// backup, which on the JSON store holds only the used asset.
  QMap<QString, QString> expectedAssets(const State& before) const
  {
    QMap<QString, QString> assets = before.assets;
    if (!isPostgres())
      assets.remove(AssetStorage::relativeFilePath(spare, QStringLiteral("spare.jpg")));
    return assets;
  }

  /// Changes every part of the installation a restore replaces, and adds
  /// what it must keep.
  void changeInstallation()
  {
    ASSERT_TRUE(QFile::remove(assetFile(used, QStringLiteral("used.png"))));
    writeFile(assetDir + QStringLiteral("/ab/") + QString(64, QLatin1Char('a')) + QStringLiteral(".png"), "stray");
    writeFile(assetDir + QStringLiteral("/notes.txt"), "the administrator's notes");
    if (isPostgres())
    {
      ASSERT_EQ(fixture.database->exec(QStringLiteral("DELETE FROM asset_files WHERE size = 30000")), QString());
    }
    else
    {
      const QStringList documents = ServerBackupJSON::documentFolders(settings.jsonStorageRootDir());
      ASSERT_EQ(documents.size(), 1);
      writeFile(documents.first() + QStringLiteral("/document-nodes.json"), "{}");
      writeFile(settings.jsonStorageRootDir() + QStringLiteral("/kept-beside.txt"), "not a document");
    }
  }

  QTemporaryDir backups;
  ServerFixture fixture{GetParam()};
  Settings settings;
  QString assetDir;
  QByteArray used;
  QByteArray spare;
};
