// ZorvTessaryServerCommands/BackupOptions.cpp - validation and the backup
// job's calls.
#include <ZorvTessaryServerCommands/BackupOptions.hpp>

#include <ZorvTessaryServerCommands/HelpText.hpp>

#include <ZorvTessaryServerLib/ProductVersion.hpp>

#include <Tandel/backup/ServerBackup.hpp>
#include <Tandel/base/Settings.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>

namespace TessaryConnect
{
  namespace
  {
    // Turns the backup and restore options into calls of the engine's backup job and an exit code.
    // The constructor ties five attributes to the options node, and the accessors read them anew
    // on each call, so no second copy of the options is kept here. `validate` is a separate step
    // that `createBackup` and `restoreBackup` don't repeat, so it has to run before them. Failures
    // that the job reports as a `QString` or a `std::exception` end here as a log line and the
    // exit code 1.
    constexpr int Indent = 2;
    constexpr int Column = 34;
    const QString ProductName = QStringLiteral("Tessary wideshare server");

    // Shared by both commands, so that a restore hands the job the same application name and
    // version as a backup does.
    Tandel::ServerBackup backupJob(const Tandel::Settings& configuration)
    {
      return Tandel::ServerBackup(configuration, QString::fromLatin1(BackupOptions::ApplicationName),
                                  BackupOptions::applicationVersion());
    }
  } // namespace

  class BackupOptions::D
  {
  public:
    explicit D(Attrix::Node& options)
      : backup(&options, "backup", false),
        backupPath(&options, "backup-path", QString()),
        backupSkip(&options, "backup-skip", QStringList()),
        backupDelete(&options, "backup-delete", false),
        restore(&options, "restore", false)
    {
    }

    Attrix::AttributeT<bool> backup;
    Attrix::AttributeT<QString> backupPath;
    Attrix::AttributeT<QStringList> backupSkip;
    Attrix::AttributeT<bool> backupDelete;
    Attrix::AttributeT<bool> restore;
  };

  BackupOptions::BackupOptions(Attrix::Node& options) : m_d(std::make_unique<D>(options)) {}

  // Defaulted here and not in the header, because the `unique_ptr` can delete a `D` only where
  // that class is complete.
  BackupOptions::~BackupOptions() = default;

  QString BackupOptions::applicationVersion() { return QString::fromLatin1(TessaryServer::productVersion()); }

  bool BackupOptions::isBackup() const { return m_d->backup.value(); }

  bool BackupOptions::isRestore() const { return m_d->restore.value(); }

  QString BackupOptions::backupPath() const { return m_d->backupPath.value(); }

  QStringList BackupOptions::skipTokens() const
  {
    // The parser has split the value at ";"; the help line promises commas.
    QStringList tokens;
    // With the value "db,assets;db" the parser delivers "db,assets" and "db", and the result is
    // db, assets, db: order and duplicates stay. Empty parts vanish, so a lone "," counts as no
    // skip list. Blanks are not trimmed: "db, assets" yields " assets", which `validate` refuses.
    for (const QString& part : m_d->backupSkip.value())
      tokens += part.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return tokens;
  }

  bool BackupOptions::isBackupDelete() const { return m_d->backupDelete.value(); }

  bool BackupOptions::validate() const
  {
    QStringList invalid;
    for (const QString& token : skipTokens())
    {
      // Collects the unknown tokens first, each once, so that a single error names them all:
      // "db,foo,bar,foo" reports "foo, bar". The comparison is case-sensitive, so "DB" is unknown
      // too.
      if (token != QLatin1String("db") && token != QLatin1String("assets") && !invalid.contains(token))
        invalid << token;
    }
    // Comes before the commands are looked at, so a bad token is refused even without --backup or
    // --restore.
    if (!invalid.isEmpty())
    {
      Torvik::Trace::error("Invalid --backup-skip parameter %s",
                           invalid.join(QStringLiteral(", ")).toUtf8().constData());
      return false;
    }
    if (isBackup())
    {
      if (!isRestore())
        return true;
      Torvik::Trace::error("Either specify --backup or --restore, not both");
      return false;
    }
    // With neither command there is nothing to combine, so a --backup-path or --backup-delete on
    // its own passes.
    if (!isRestore())
      return true;
    // A backup can fall back to a generated folder, a restore has no such source.
    if (backupPath().isEmpty())
    {
      Torvik::Trace::error("You need to specify --backup-path with --restore");
      return false;
    }
    if (!skipTokens().isEmpty())
    {
      Torvik::Trace::error("--backup-skip is not supported with --restore");
      return false;
    }
    if (isBackupDelete())
    {
      Torvik::Trace::error("--backup-delete is not supported with --restore");
      return false;
    }
    return true;
  }

  int BackupOptions::createBackup(const Tandel::Settings& configuration, const QString& productFolder) const
  {
    try
    {
      // Built inside the `try`, so that an exception from its construction also becomes exit code
      // 1.
      const Tandel::ServerBackup backup = backupJob(configuration);
      QString target = backupPath();
      if (target.isEmpty())
        target = backup.generateBackupPath();
      // Still empty after the fallback, so there is no folder to write to.
      if (target.isEmpty())
      {
        Torvik::Trace::info("No backup path given, and backup/root is empty in the server config file, nothing to do");
        return 0;
      }
      Torvik::FlagsT<Tandel::ServerBackup::BackupFlag> flags;
      const QStringList tokens = skipTokens();
      // Whole tokens are compared, so their order and repeats don't matter; "assets,db" sets both
      // skip flags.
      if (tokens.contains(QStringLiteral("db")))
        flags.setFlag(Tandel::ServerBackup::SkipDb);
      if (tokens.contains(QStringLiteral("assets")))
        flags.setFlag(Tandel::ServerBackup::SkipAssets);
      // Set independently of where the target came from, so it reaches the job for a generated
      // folder as well.
      if (isBackupDelete())
        flags.setFlag(Tandel::ServerBackup::DeleteTarget);
      backup.createBackup(target, flags, productFolder);
      return 0;
    }
    catch (const QString& message)
    {
      // A `QString` is no `std::exception`, so it needs a handler of its own.
      Torvik::Trace::error("Could not create backup: %s", message.toUtf8().constData());
    }
    catch (const std::exception& error)
    {
      // The job's own helpers (locks, the file system) may throw this way;
      // it is a failed backup all the same, not a crash of the program.
      Torvik::Trace::error("Could not create backup: %s", error.what());
    }
    return 1;
  }

  int BackupOptions::restoreBackup(const Tandel::Settings& configuration, const QString& productFolder) const
  {
    // Read outside the `try`, because both handlers name the path in their message.
    const QString path = backupPath();
    try
    {
      // Neither skip tokens nor the delete option are passed on here, which is why `validate`
      // refuses them with --restore.
      backupJob(configuration).restoreBackup(path, productFolder);
      return 0;
    }
    catch (const QString& message)
    {
      Torvik::Trace::error("Could not restore backup from %s: %s", path.toUtf8().constData(),
                           message.toUtf8().constData());
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("Could not restore backup from %s: %s", path.toUtf8().constData(), error.what());
    }
    return 1;
  }

  QStringList BackupOptions::helpLines()
  {
    QStringList lines;
    lines << QStringLiteral("Commands for creating and restoring backups:") << QString();
    const auto add = [&lines](const QString& name, const QString& description) {
      lines += formatHelpLine(name, description, Indent, Column, 0);
    };
    add(QStringLiteral("--backup"),
        QStringLiteral("Make a backup of %1 and exit. Uses exit code 0 on success.").arg(ProductName));
    // The two-argument `arg` fills %1 and %2 in one pass; the empty second one makes the text read
    // "Any existing canvases and assets".
    add(QStringLiteral("--restore"), QStringLiteral("Restore a %1 backup from the path specified with --backup-path "
                                                    "and exit. Any existing %2canvases and assets will be deleted.")
                                       .arg(ProductName, QString()));
    // An empty name makes this a further line of the entry above.
    add(QString(), QStringLiteral("Run as the same user that is used for the server."));
    add(QStringLiteral("--backup-path <path>"),
        QStringLiteral("Specify the folder where the backup is created to (with --backup) or restored from (with "
                       "--restore). When creating a backup and --backup-path is specified, the backup is written "
                       "directly to the given folder. If not specified when creating a backup, a new subfolder is "
                       "created under the 'backup/root' folder specified in the configuration file and the backup "
                       "is written to the subfolder. When restoring a backup, this parameter is mandatory."));
    add(QStringLiteral("--backup-skip <list>"),
        QStringLiteral("Can be used to exclude parts of the data from the backup process. Only used with --backup "
                       "command. <list> can be a comma-separated list of following tokens:"));
    // The tokens listed here must stay in step with those that `validate` accepts and
    // `createBackup` turns into flags.
    add(QString(), QStringLiteral("  db"));
    add(QString(), QStringLiteral("  assets"));
    add(QStringLiteral("--backup-delete"), QStringLiteral("Delete all files and folders in the backup-path prior to "
                                                          "writing the new backup in there. Only used with --backup "
                                                          "command."));
    return lines;
  }
} // namespace TessaryConnect
