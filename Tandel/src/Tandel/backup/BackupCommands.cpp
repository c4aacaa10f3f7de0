// Tandel/backup/BackupCommands.cpp - argument handling of the backup and
// restore commands.
#include <Tandel/backup/BackupCommands.hpp>

#include <Tandel/backup/ServerBackup.hpp>
#include <Tandel/base/Settings.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/VersionString.hpp>

#include <QtCore/QStringList>

#include <cstdio>
#include <optional>

namespace Tandel
{
  namespace
  {
    // Both words are matched exactly and case-sensitively, and only as the first argument after
    // the program name.
    const QString BackupOption = QStringLiteral("--backup");
    const QString RestoreOption = QStringLiteral("--restore");

    int usage()
    {
      std::fprintf(stderr, "usage: zorv-server --backup <settings file> [<backup folder>] "
                           "[--skip db,assets,tessary-folder] [--delete]\n"
                           "       zorv-server --restore <settings file> <backup folder>\n");
      return 2;
    }
  } // namespace

  // The size test comes first because at(1) on a list holding only the program name would be out
  // of range.
  bool isBackupCommand(const QStringList& arguments)
  {
    return arguments.size() > 1 && (arguments.at(1) == BackupOption || arguments.at(1) == RestoreOption);
  }

  int runBackupCommand(const QStringList& arguments)
  {
    // Index 2 must exist before it is read below as the settings file; "--backup" alone has size 2
    // and ends here.
    if (!isBackupCommand(arguments) || arguments.size() < 3)
      return usage();
    const bool restore = arguments.at(1) == RestoreOption;
    const std::optional<Settings> settings = Settings::load(arguments.at(2));
    if (!settings)
    {
      std::fprintf(stderr, "zorv-server: cannot read the settings file %s\n",
                   arguments.at(2).toLocal8Bit().constData());
      return 2;
    }
    QString folder;
    Torvik::FlagsT<ServerBackup::BackupFlag> flags;
    // Options and folder may come in either order: "--delete /b --skip db" and "/b --skip db
    // --delete" give the same result.
    for (int i = 3; i < arguments.size(); ++i)
    {
      const QString& argument = arguments.at(i);
      if (!restore && argument == QStringLiteral("--delete"))
      {
        flags.setFlag(ServerBackup::DeleteTarget);
      }
      else if (!restore && argument == QStringLiteral("--skip") && i + 1 < arguments.size())
      {
        // The ++i consumes the list so that the loop does not take it for the folder. Empty parts
        // are dropped, so "db,,assets" sets two flags; an unknown part rejects the whole command
        // before anything has run.
        for (const QString& part : arguments.at(++i).split(QLatin1Char(','), Qt::SkipEmptyParts))
        {
          if (part == QStringLiteral("db"))
            flags.setFlag(ServerBackup::SkipDb);
          else if (part == QStringLiteral("assets"))
            flags.setFlag(ServerBackup::SkipAssets);
          else if (part == QStringLiteral("tessary-folder"))
            flags.setFlag(ServerBackup::SkipTessaryFolder);
          else
            return usage();
        }
      }
      else if (folder.isEmpty() && !argument.startsWith(QLatin1Char('-')))
      {
        // A second folder is refused, since this branch needs folder to be still empty. Under
        // --restore, "--delete" and "--skip" also miss it because of their leading dash and end in
        // usage().
        folder = argument;
      }
      else
      {
        return usage();
      }
    }
    // Only a backup can fall back to a generated path; a restore must name its source.
    if (restore && folder.isEmpty())
      return usage();

    const ServerBackup backup(*settings, QStringLiteral("zorv-tessary"),
                              Torvik::brimworkVersionString(Torvik::VERSION_NUMBER));
    try
    {
      if (restore)
      {
        backup.restoreBackup(folder, QString());
        return 0;
      }
      if (folder.isEmpty())
        folder = backup.generateBackupPath();
      if (folder.isEmpty())
      {
        Torvik::Trace::info("No backup folder given and no backup root configured; nothing done");
        return 0;
      }
      backup.createBackup(folder, flags, QString());
      return 0;
    }
    catch (const QString& message)
    {
      // The text goes through "%s" so that a percent sign in it is not read as a format.
      Torvik::Trace::error("%s", message.toUtf8().constData());
      std::fprintf(stderr, "zorv-server: %s\n", message.toLocal8Bit().constData());
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("%s", error.what());
      std::fprintf(stderr, "zorv-server: %s\n", error.what());
    }
    // Reached only from the two handlers, as each path through the try block returns 0.
    return 1;
  }
} // namespace Tandel
