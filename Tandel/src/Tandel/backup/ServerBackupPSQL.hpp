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
    /// Checks that the core tables exist after a restore.
    void verifyDb() const;

    /// The schema a restore moves the configured one aside to:
    /// "zorv_restore_aside_" and 16 hex digits of the configured name's
    /// SHA-256, so that it never clashes with a name of the installation.
    [[nodiscard]] QString asideSchemaName() const;
    /// True when the configured schema exists.
    [[nodiscard]] bool hasSchema() const;
    /// Replays `file` in one transaction that first renames the configured
    /// schema to `asideSchema` (making an empty one there when the schema
    /// is missing), so that the commit of the replay is the one step that
    /// switches the database over, and the old data stays until the restore
    /// drops it. The transaction holds the restore's advisory lock, and
    /// commits only when psql read the whole checked dump: a marker that the
    /// last statement requires follows it on psql's input, so a restore
    /// killed while it feeds psql leaves the database as it was.
    void loadDb(const QString& file, const QString& asideSchema) const;
    /// Waits until no replay transaction holds the restore's advisory lock
    /// (a psql left by a killed restore ends its transaction on its own),
    /// then tells whether a replay was committed: `asideSchema` exists.
    [[nodiscard]] bool replayCommitted(const QString& asideSchema) const;
    /// Takes a committed replay back in one transaction: the restored schema
    /// is dropped and the aside one gets its name again (or is dropped too,
    /// when the installation had no schema).
    void undoReplay(const QString& asideSchema, bool hadSchema) const;
    /// Drops `schema` with everything in it, when it exists: the restore's
    /// last step, which removes the data the restore replaced (the schema
    /// that loadDb moved aside).
    void cleanDb(const QString& schema) const;

    /// Runs the tool with the connection arguments followed by `args`, the
    /// password only in a temporary 0600 password file. A `checkedInput`
    /// file goes to the tool's standard input through PlainDumpCheck.
    /// `trailer` follows the checked input once all of it passed.
    void executePgProcess(QProcess& process, const QStringList& args, const QString& checkedInput = QString(),
                          const QByteArray& trailer = QByteArray()) const;

  private:
    QStringList commonPgArgs(const QString& program) const;
    /// Runs the statements with psql in one transaction; its standard output
    /// (unaligned, tuples only).
    QByteArray runStatements(const QStringList& statements) const;

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
