// Tandel/backup/ServerBackupPSQL.cpp - pg_dump and psql as child processes,
// and the short-lived connections that list assets and check tables.
#include <Tandel/backup/ServerBackupPSQL.hpp>

#include <Tandel/backup/PlainDumpCheck.hpp>
#include <Tandel/backup/RestoreTestPause.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/sql/PsqlConnection.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/VersionString.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QTemporaryFile>
#include <QtCore/QUuid>
#include <QtCore/QVariant>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace Tandel
{
  class ServerBackupPSQL::D
  {
  public:
    explicit D(const Settings& settings) : settings(settings) {}
    Settings settings;

    [[nodiscard]] QString tool(const QString& name) const
    {
      return executableWithPath(name, settings.postgreSQLToolsDir());
    }
  };

  namespace
  {
    /// A value inside single quotes of a libpq connection string: backslash
    /// and quote escaped. The database name goes to the tools this way, so a
    /// name holding "=" is never read as connection options of its own.
    QString connectionValue(const QString& value)
    {
      QString escaped = value;
      escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
      escaped.replace(QLatin1Char('\''), QStringLiteral("\\'"));
      return QLatin1Char('\'') + escaped + QLatin1Char('\'');
    }

    /// A field of a password file line: backslash and colon escaped.
    QByteArray passwordFileField(const QString& value)
    {
      QByteArray escaped = value.toUtf8();
      escaped.replace('\\', "\\\\");
      escaped.replace(':', "\\:");
      return escaped;
    }

    /// True when one of the last lines of the file is pg_dump's closing line:
    /// a dump cut short (disk full, killed tool) lacks it.
    bool endsLikeCompleteDump(const QString& path)
    {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
        return false;
      const qint64 tail = 4096;
      if (file.size() > tail)
        file.seek(file.size() - tail);
      const QList<QByteArray> lines = file.readAll().split('\n');
      return std::any_of(lines.begin(), lines.end(),
                         [](const QByteArray& line) { return line.trimmed() == ServerBackupPSQL::DumpCompleteLine; });
    }

    /// A statement that fails (and so rolls the replay back) unless the core
    /// tables exist in the schema: a name that does not exist cannot be cast
    /// to a table reference.
    QString requiredTablesCheck(const QString& schema)
    {
      QStringList casts;
      for (const char* table : {"nodes", "documents", "asset_files"})
      {
        QString name = PsqlConnection::quoteIdentifier(schema) + QLatin1Char('.') + QLatin1String(table);
        name.replace(QLatin1Char('\''), QStringLiteral("''"));
        casts << QStringLiteral("'%1'::regclass").arg(name);
      }
      return QStringLiteral("SELECT ") + casts.join(QStringLiteral(", "));
    }

    /// Reads the dump through the check: the first refusal throws its
    /// message. `pass` receives each run of checked bytes that ends a line
    /// (psql acts on whole lines only), the last one at the end of the file.
    void readChecked(const QString& path, const std::function<void(const QByteArray&)>& pass)
    {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
        throw QStringLiteral("Could not read SQL data \"%1\": %2").arg(path, file.errorString());
      PlainDumpCheck check;
      auto refused = [&] {
        return QStringLiteral("SQL data in \"%1\" is refused, %2").arg(QFileInfo(path).fileName(), check.error());
      };
      QByteArray held;
      for (;;)
      {
        const QByteArray chunk = file.read(1 << 16);
        if (chunk.isEmpty())
        {
          if (!file.atEnd())
            throw QStringLiteral("Could not read SQL data \"%1\": %2").arg(path, file.errorString());
          break;
        }
        if (!check.feed(chunk.constData(), chunk.size()))
          throw refused();
        held += chunk;
        const qsizetype lineEnd = held.lastIndexOf('\n');
        if (lineEnd < 0)
          continue;
        pass(held.left(lineEnd + 1));
        held.remove(0, lineEnd + 1);
      }
      if (!check.finish())
        throw refused();
      if (!held.isEmpty())
        pass(held);
    }

    /// A text as an SQL string literal (standard strings: only the quote is
    /// doubled).
    QString sqlLiteral(const QString& text)
    {
      return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
    }

    /// The advisory lock key of restores of one schema, from its SHA-256.
    QString restoreLockKey(const QString& schema)
    {
      const QByteArray hash = QCryptographicHash::hash("zorv-restore:" + schema.toUtf8(), QCryptographicHash::Sha256);
      int64_t key = 0;
      std::memcpy(&key, hash.constData(), sizeof key);
      return QString::number(qint64(key));
    }

    void runOnConnection(PsqlConnection& connection, const std::function<void()>& work)
    {
      Async::Promise<bool> promise;
      auto future = promise.getFuture();
      connection.add([&work, promise = std::move(promise)]() mutable {
        work();
        promise.setValue(true);
      });
      (void)std::move(future).get(std::chrono::minutes(10));
    }
  } // namespace

  ServerBackupPSQL::ServerBackupPSQL(const Settings& settings) : m_d(std::make_unique<D>(settings)) {}

  ServerBackupPSQL::ServerBackupPSQL(const ServerBackupPSQL& other) : m_d(std::make_unique<D>(other.m_d->settings)) {}

  ServerBackupPSQL::~ServerBackupPSQL() = default;

  QString ServerBackupPSQL::sqlFilename(const QString& backupFolder)
  {
    return backupFolder + QStringLiteral("/db_dump.sql");
  }

  QString ServerBackupPSQL::executableWithPath(const QString& tool, const QString& toolsFolder)
  {
    if (!toolsFolder.isEmpty())
      return QDir(toolsFolder).filePath(tool);
    // Debian installs each major version under /usr/lib/postgresql/<N>; the
    // highest one that has both tools is taken.
    const QDir base(QStringLiteral("/usr/lib/postgresql"));
    QString best;
    QString bestVersion;
    for (const QString& version : base.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
      const QString bin = base.absoluteFilePath(version) + QStringLiteral("/bin");
      if (!QFileInfo(bin + QStringLiteral("/pg_dump")).isExecutable() ||
          !QFileInfo(bin + QStringLiteral("/psql")).isExecutable())
        continue;
      if (!bestVersion.isEmpty() && !(Torvik::VersionString(bestVersion) < Torvik::VersionString(version)))
        continue;
      bestVersion = version;
      best = bin;
    }
    return best.isEmpty() ? tool : best + QLatin1Char('/') + tool;
  }

  QStringList ServerBackupPSQL::commonPgArgs(const QString& program) const
  {
    const Settings& settings = m_d->settings;
    QStringList args;
    if (!settings.sqlUserName().isEmpty())
      args << QStringLiteral("-U") << settings.sqlUserName();
    if (settings.sqlPort() != 0)
      args << QStringLiteral("-p") << QString::number(settings.sqlPort());
    if (!settings.sqlHost().isEmpty())
      args << QStringLiteral("-h") << settings.sqlHost();
    if (QFileInfo(program).fileName().startsWith(QStringLiteral("pg_dump")))
    {
      args << QStringLiteral("--no-acl");
      // Quoted, the name is matched as it is: pattern characters in it
      // ("*", "?", ".") stand for themselves.
      if (!settings.sqlSchemaName().isEmpty())
        args << QStringLiteral("--schema=") + PsqlConnection::quoteIdentifier(settings.sqlSchemaName());
    }
    if (settings.sqlDatabaseName().isEmpty())
      throw QStringLiteral("Database name is not defined in the settings");
    args << QStringLiteral("-d") << QStringLiteral("dbname=") + connectionValue(settings.sqlDatabaseName());
    args << QStringLiteral("-w");
    return args;
  }

  void ServerBackupPSQL::executePgProcess(QProcess& process, const QStringList& args, const QString& checkedInput,
                                          const QByteArray& trailer) const
  {
    const QString program = process.program();
    const QStringList all = commonPgArgs(program) + args;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The password reaches the tool in a file only its owner can read, which
    // lives as long as the tool runs: never on a command line, never in the
    // environment that other processes of the user may read.
    QTemporaryFile passwordFile(QDir::tempPath() + QStringLiteral("/zorv-pgpass-XXXXXX"));
    if (!m_d->settings.sqlPassword().isEmpty())
    {
      if (!passwordFile.open())
        throw QStringLiteral("Could not create a password file for %1: %2").arg(program, passwordFile.errorString());
      (void)passwordFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
      const QByteArray line = "*:*:*:*:" + passwordFileField(m_d->settings.sqlPassword()) + '\n';
      if (passwordFile.write(line) != line.size() || !passwordFile.flush())
        throw QStringLiteral("Could not write a password file for %1: %2").arg(program, passwordFile.errorString());
      environment.remove(QStringLiteral("PGPASSWORD"));
      environment.insert(QStringLiteral("PGPASSFILE"), passwordFile.fileName());
    }
    process.setProcessEnvironment(environment);
    process.setArguments(all);

    Torvik::Trace::info("Executing: %s %s", program.toUtf8().constData(),
                        all.join(QLatin1Char(' ')).toUtf8().constData());
    process.start(QIODevice::ReadWrite);
    const int limitMs = std::max(1, m_d->settings.backupToolSeconds()) * 1000;
    const bool started = process.waitForStarted(limitMs);
    // Set when the tool stopped reading its input before it had all of it.
    bool inputCutShort = false;
    if (started && !checkedInput.isEmpty())
    {
      // The tool reads only what passed the check, a whole line at a time;
      // a refusal kills it before it sees the refused line, and the one
      // transaction it runs in is rolled back with the connection.
      try
      {
        bool open = true;
        readChecked(checkedInput, [&](const QByteArray& bytes) {
          if (!open)
            return;
          process.write(bytes);
          while (open && process.bytesToWrite() > 0)
            open = process.waitForBytesWritten(limitMs);
          // A tool that stopped reading because it ended (psql stops at its
          // first error) fails the write: the feeding ends and its exit and
          // errors are reported below. Only a write that made no progress
          // within the limit is a time-out.
          if (!open && process.state() != QProcess::NotRunning && process.error() == QProcess::Timedout)
            throw program + QStringLiteral(" timed out");
          if (!open)
            inputCutShort = true;
          restoreTestPause("replay");
        });
        if (!trailer.isEmpty())
        {
          process.write(trailer);
          bool open = true;
          while (open && process.bytesToWrite() > 0)
            open = process.waitForBytesWritten(limitMs);
        }
      }
      catch (...)
      {
        process.kill();
        process.waitForFinished(5000);
        throw;
      }
      process.closeWriteChannel();
      restoreTestPause("replay-fed");
    }
    // An end that a wait above has already taken counts: waitForFinished
    // answers false for a process that is no longer running.
    const bool finished = started && (process.waitForFinished(limitMs) || process.state() == QProcess::NotRunning);

    auto processFailure = [&]() -> QString {
      switch (process.error())
      {
      case QProcess::FailedToStart:
        return QStringLiteral("Could not start ") + program;
      case QProcess::Crashed:
        return program + QStringLiteral(" crashed");
      case QProcess::Timedout:
        return program + QStringLiteral(" timed out");
      default:
        return QStringLiteral("QProcess error %1").arg(int(process.error()));
      }
    };
    if (!finished)
    {
      const bool neverStarted = !started;
      if (process.state() != QProcess::NotRunning)
      {
        process.kill();
        process.waitForFinished(5000);
      }
      if (neverStarted)
        throw processFailure();
      throw QStringLiteral("Could not run %1 to store SQL").arg(program);
    }
    if (process.exitStatus() == QProcess::CrashExit)
      throw processFailure();

    const QString errors = QString::fromUtf8(process.readAllStandardError());
    const QStringList lines = errors.split(QLatin1Char('\n'));
    const bool hasErrorLine = std::any_of(lines.begin(), lines.end(), [](const QString& line) {
      return !line.trimmed().isEmpty() && !line.contains(QStringLiteral("plpgsql"));
    });
    if (hasErrorLine)
      throw QStringLiteral("There were errors, when running %1: %2").arg(program, errors);
    if (process.exitCode() != 0)
      throw QStringLiteral("%2 failed, exit code %1").arg(process.exitCode()).arg(program);
    if (inputCutShort)
      throw QStringLiteral("%1 ended before it had read the whole input").arg(program);
  }

  void ServerBackupPSQL::dumpDb(const QString& file) const
  {
    // pg_dump truncates the file it is given and keeps its mode: the dump
    // (every row of the schema) is its owner's only from the start.
    const int fd =
      ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0)
    {
      const int error = errno;
      if (fd >= 0)
        ::close(fd);
      throw QStringLiteral("Could not create \"%1\": %2").arg(file, QString::fromLocal8Bit(std::strerror(error)));
    }
    ::close(fd);
    QProcess process;
    process.setProgram(m_d->tool(QStringLiteral("pg_dump")));
    process.setStandardOutputFile(QProcess::nullDevice());
    executePgProcess(process, {QStringLiteral("--no-owner"), QStringLiteral("-f"), file});
    const QFileInfo info(file);
    if (!info.exists())
      throw QStringLiteral("Could not store SQL data to \"%1\"").arg(file);
    if (info.size() < MinimumDumpBytes)
      throw QStringLiteral("Too small SQL data in \"%1\"").arg(file);
    if (!endsLikeCompleteDump(file))
      throw QStringLiteral("SQL data in \"%1\" is not a complete dump").arg(file);
    Torvik::Trace::info("Stored server SQL data to \"%s\"", file.toUtf8().constData());
  }

  void ServerBackupPSQL::validateDbDump(const QFileInfo& file) const
  {
    if (!file.isFile() || !file.isReadable())
      throw QStringLiteral("Source SQL data file \"%1\" is not readable").arg(file.fileName());
    if (file.size() < MinimumDumpBytes)
      throw QStringLiteral("Too small source SQL data in \"%1\"").arg(file.fileName());
    if (!endsLikeCompleteDump(file.absoluteFilePath()))
      throw QStringLiteral("Source SQL data in \"%1\" is not a complete dump").arg(file.fileName());
    // Before anything runs: the whole dump passes the check that loadDb
    // repeats on the bytes it hands to psql.
    readChecked(file.absoluteFilePath(), [](const QByteArray&) {});
  }

  void ServerBackupPSQL::checkLogin() const
  {
    if (m_d->settings.sqlSchemaName().isEmpty())
      throw QStringLiteral("A restore needs the schema name in the settings; the \"public\" schema is never dropped");
    QProcess process;
    process.setProgram(m_d->tool(QStringLiteral("psql")));
    process.setStandardOutputFile(QProcess::nullDevice());
    executePgProcess(process, {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                               QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-c"), QStringLiteral("SELECT 1")});
  }

  QByteArray ServerBackupPSQL::runStatements(const QStringList& statements) const
  {
    QStringList args{QStringLiteral("-X"),
                     QStringLiteral("-q"),
                     QStringLiteral("-A"),
                     QStringLiteral("-t"),
                     QStringLiteral("-v"),
                     QStringLiteral("ON_ERROR_STOP=1"),
                     QStringLiteral("--single-transaction"),
                     QStringLiteral("-c"),
                     QStringLiteral("SET client_min_messages TO warning")};
    for (const QString& statement : statements)
      args << QStringLiteral("-c") << statement;
    QProcess process;
    process.setProgram(m_d->tool(QStringLiteral("psql")));
    executePgProcess(process, args);
    return process.readAllStandardOutput();
  }

  QString ServerBackupPSQL::asideSchemaName() const
  {
    const QByteArray hash =
      QCryptographicHash::hash(m_d->settings.sqlSchemaName().toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("zorv_restore_aside_") + QString::fromLatin1(hash.toHex().left(16));
  }

  bool ServerBackupPSQL::hasSchema() const
  {
    const QByteArray out =
      runStatements({QStringLiteral("SELECT 'schemas=' || count(*) FROM pg_catalog.pg_namespace WHERE nspname = %1")
                       .arg(sqlLiteral(m_d->settings.sqlSchemaName()))});
    return out.contains("schemas=1");
  }

  void ServerBackupPSQL::loadDb(const QString& file, const QString& asideSchema) const
  {
    const QString schema = m_d->settings.sqlSchemaName();
    if (schema.isEmpty())
      throw QStringLiteral("A restore needs the schema name in the settings; the \"public\" schema is never dropped");
    const QString live = PsqlConnection::quoteIdentifier(schema);
    const QString aside = PsqlConnection::quoteIdentifier(asideSchema);
    // A fresh marker per replay; the dump cannot hold it.
    const QString marker = QUuid::createUuid().toString(QUuid::Id128);
    const QByteArray trailer =
      QStringLiteral("SELECT pg_catalog.set_config('zorv.restore_complete', '%1', true);\n").arg(marker).toUtf8();
    // Fails (and so rolls the replay back) unless the marker line arrived
    // after the whole dump: a name that does not exist cannot be cast to a
    // table reference.
    const QString completeCheck =
      QStringLiteral("SELECT (CASE WHEN pg_catalog.current_setting('zorv.restore_complete', true) = '%1' "
                     "THEN 'pg_catalog.pg_class' ELSE 'restore input incomplete' END)::regclass")
        .arg(marker);
    QProcess process;
    process.setProgram(m_d->tool(QStringLiteral("psql")));
    process.setStandardOutputFile(QProcess::nullDevice());
    executePgProcess(process,
                     {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                      QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("--single-transaction"), QStringLiteral("-c"),
                      QStringLiteral("SET client_min_messages TO warning"), QStringLiteral("-c"),
                      QStringLiteral("SELECT pg_catalog.pg_advisory_xact_lock(%1)").arg(restoreLockKey(schema)),
                      QStringLiteral("-c"), QStringLiteral("CREATE SCHEMA IF NOT EXISTS %1").arg(live),
                      QStringLiteral("-c"), QStringLiteral("ALTER SCHEMA %1 RENAME TO %2").arg(live, aside),
                      QStringLiteral("-f"), QStringLiteral("-"), QStringLiteral("-c"), requiredTablesCheck(schema),
                      QStringLiteral("-c"), completeCheck},
                     file, trailer);
  }

  bool ServerBackupPSQL::replayCommitted(const QString& asideSchema) const
  {
    // The lock waits for a replay that is still running; its end (commit or
    // rollback) lets the lock go.
    const QByteArray out = runStatements(
      {QStringLiteral("SET LOCAL lock_timeout TO '%1s'").arg(std::max(1, m_d->settings.backupToolSeconds())),
       QStringLiteral("SELECT pg_catalog.pg_advisory_xact_lock(%1)").arg(restoreLockKey(m_d->settings.sqlSchemaName())),
       QStringLiteral("SELECT 'schemas=' || count(*) FROM pg_catalog.pg_namespace WHERE nspname = %1")
         .arg(sqlLiteral(asideSchema))});
    return out.contains("schemas=1");
  }

  void ServerBackupPSQL::undoReplay(const QString& asideSchema, bool hadSchema) const
  {
    const QString live = PsqlConnection::quoteIdentifier(m_d->settings.sqlSchemaName());
    const QString aside = PsqlConnection::quoteIdentifier(asideSchema);
    QStringList statements{
      QStringLiteral("SELECT pg_catalog.pg_advisory_xact_lock(%1)").arg(restoreLockKey(m_d->settings.sqlSchemaName())),
      QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(live)};
    if (hadSchema)
      statements << QStringLiteral("ALTER SCHEMA %1 RENAME TO %2").arg(aside, live);
    else
      statements << QStringLiteral("DROP SCHEMA %1 CASCADE").arg(aside);
    (void)runStatements(statements);
    Torvik::Trace::info("ServerBackupPSQL::undoReplay # Put the schema %s back",
                        m_d->settings.sqlSchemaName().toUtf8().constData());
  }

  void ServerBackupPSQL::cleanDb(const QString& schema) const
  {
    (void)runStatements(
      {QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(PsqlConnection::quoteIdentifier(schema))});
  }

  void ServerBackupPSQL::verifyDb() const
  {
    PsqlConnection connection;
    connection.setRequiredTables({QStringLiteral("nodes"), QStringLiteral("documents"), QStringLiteral("asset_files")});
    const bool ok = connection.init(m_d->settings, {});
    connection.stop();
    if (!ok)
      throw QStringLiteral("SQL stucture verification failed. The data may be corrupted");
  }

  QSet<QByteArray> ServerBackupPSQL::usedCompleteAssets() const
  {
    QSet<QByteArray> hashes;
    PsqlConnection connection;
    if (!connection.init(m_d->settings, {}))
    {
      connection.stop();
      throw QStringLiteral("Failed to read asset information from the DB: %1").arg(QString());
    }
    bool succeeded = false;
    QString error;
    runOnConnection(connection, [&] {
      QSqlQuery query(connection.db());
      query.setForwardOnly(true);
      succeeded = query.exec(QStringLiteral("SELECT public_hash FROM asset_files WHERE verified"));
      if (!succeeded)
      {
        error = query.lastError().text();
        return;
      }
      while (query.next())
        hashes.insert(QByteArray::fromHex(query.value(0).toString().toLatin1()));
    });
    const bool stopped = connection.stop();
    if (!stopped || !succeeded)
      throw QStringLiteral("Failed to read asset information from the DB: %1").arg(error);
    return hashes;
  }
} // namespace Tandel
