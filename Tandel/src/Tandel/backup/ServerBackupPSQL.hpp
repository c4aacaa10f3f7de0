// Tandel/backup/ServerBackupPSQL.hpp - the PostgreSQL side of backup and
// restore: the verified assets the database knows, a plain SQL dump of the
// configured schema made by pg_dump, and its replay by psql.
//
// Every failure throws the message text itself (a QString).
#pragma once

#include <QtCore/QString>

#include <memory>

class QByteArray;
class QFileInfo;
class QProcess;
class QStringList;
template <typename T>
class QSet;

namespace Tandel
{
  class Settings;

  class ServerBackupPSQL
  {
  public:
    /// The line pg_dump writes at the end of a finished dump.
    static constexpr const char* DumpCompleteLine = "-- PostgreSQL database dump complete";
    /// Fewer bytes than this never make a dump of the server's schema.
    static constexpr int MinimumDumpBytes = 20000;

    explicit ServerBackupPSQL(const Settings& settings);
    ServerBackupPSQL(const ServerBackupPSQL& other);
    ~ServerBackupPSQL();

    /// The dump file of a backup folder: folder + "/db_dump.sql".
    static QString sqlFilename(const QString& backupFolder);
    /// The full path of a PostgreSQL tool: in `toolsFolder` when it is given
    /// ("sql/tools-directory"), else in the highest
    /// /usr/lib/postgresql/<N>/bin holding both pg_dump and psql, else the
    /// bare name, which the system resolves through PATH.
    static QString executableWithPath(const QString& tool, const QString& toolsFolder = QString());

    /// The raw public hashes of every verified asset row.
    [[nodiscard]] QSet<QByteArray> usedCompleteAssets() const;
    /// Writes the dump of the configured schema to `file` and checks that it
    /// is complete.
    void dumpDb(const QString& file) const;
    /// Checks a dump before a restore: readable, large enough, complete, and
    /// free of psql commands (PlainDumpCheck).
    void validateDbDump(const QFileInfo& file) const;
    /// Checks that psql logs in with the configured connection.
    void checkLogin() const;
    /// Drops the configured schema with everything in it (never "public").
    void cleanDb() const;
    /// Replays `file` in one transaction that first drops the configured
    /// schema; the first failing statement rolls all of it back. psql reads
    /// the file through PlainDumpCheck, so a refused text never reaches it.
    void loadDb(const QString& file) const;
    /// Checks that the core tables exist after a restore.
    void verifyDb() const;

    /// Runs the tool with the connection arguments followed by `args`, the
    /// password only in a temporary 0600 password file. A `checkedInput`
    /// file goes to the tool's standard input through PlainDumpCheck.
    void executePgProcess(QProcess& process, const QStringList& args, const QString& checkedInput = QString()) const;

  private:
    QStringList commonPgArgs(const QString& program) const;

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
