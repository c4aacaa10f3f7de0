// CommandsTestSupport.cpp - the installations of the command tests.
#include "support/CommandsTestSupport.hpp"

#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/sql/SqliteConnection.hpp>

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

namespace CommandsTest
{
  QString shellOutput(const QString& command, const QProcessEnvironment& env, int* code)
  {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("bash"), {QStringLiteral("-c"), command});
    if (!process.waitForFinished(60000))
    {
      process.kill();
      process.waitForFinished();
      return QStringLiteral("(failed)");
    }
    if (code)
      *code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAll());
  }

  const char* storageName(Storage storage) { return storage == Storage::Files ? "Files" : "Postgres"; }

  Installation::Installation(Storage kind, uint16_t restPort) : storage(kind)
  {
    QDir().mkpath(dir.filePath(QStringLiteral("assets")));
    if (storage == Storage::Postgres)
    {
      database = std::make_unique<TandelTest::TestDatabase>();
      settings = database->settings();
    }
    settings.setAssetDir(dir.filePath(QStringLiteral("assets")));
    settings.setRoot(dir.filePath(QStringLiteral("root")));
    settings.setReverseProxyEnabled(false);
    settings.setSslAccessEnabled(false);
    settings.setRestapiPort(restPort);
    if (storage == Storage::Files)
    {
      settings.setSqlEnabled(false);
      settings.setJsonStorageEnabled(true);
      settings.setJsonStorageRootDir(dir.filePath(QStringLiteral("json")));
      QDir().mkpath(settings.jsonStorageRootDir());
      Tandel::SqliteConnection connection(settings.jsonStorageRootDir() + QStringLiteral("/users.db"));
      EXPECT_TRUE(connection.init(settings, {Tandel::coreServerMigrationsSqlite()}));
    }
    else
    {
      Tandel::PsqlConnection connection;
      EXPECT_TRUE(connection.init(settings, {Tandel::coreServerMigrationsPsql(settings.assetDir())}));
    }
    configPath = dir.filePath(QStringLiteral("zorv-tessary-server.ini"));
  }

  Installation::~Installation() = default;

  QString Installation::writeConfig()
  {
    EXPECT_TRUE(settings.save(configPath));
    return configPath;
  }

  QString Installation::sql(const QString& statement, const QVariantList& values) const
  {
    const QString name = QStringLiteral("CommandsTest%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    QString result;
    {
      QSqlDatabase db;
      if (storage == Storage::Files)
      {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(settings.jsonStorageRootDir() + QStringLiteral("/users.db"));
      }
      else
      {
        const TandelTest::Cluster& cluster = TandelTest::cluster();
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(cluster.host);
        db.setPort(cluster.port);
        db.setUserName(cluster.user);
        db.setPassword(cluster.password);
        db.setDatabaseName(database->name());
      }
      if (!db.open())
      {
        result = QStringLiteral("ERROR: ") + db.lastError().text();
      }
      else
      {
        {
          QSqlQuery query(db);
          if (storage == Storage::Postgres)
            query.exec(QStringLiteral("SET search_path TO zorv_tessary"));
          query.prepare(statement);
          for (const QVariant& value : values)
            query.addBindValue(value);
          if (!query.exec())
            result = QStringLiteral("ERROR: ") + query.lastError().text();
          else if (query.next())
            result = query.value(0).toString();
        }
        db.close();
      }
    }
    QSqlDatabase::removeDatabase(name);
    return result;
  }
} // namespace CommandsTest
