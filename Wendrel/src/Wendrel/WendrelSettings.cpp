/*
 * Locates the user's INI file, opens it on one of two groups and adds a single retry to the
 * QSettings sync. The retry runs while a FileWriter is in scope, after an optional hook shared by
 * the whole process.
 */
#include <Wendrel/WendrelSettings.hpp>

#include <Torvik/fs/FileWriter.hpp>
#include <Torvik/platform/PlatformUtils.hpp>

#include <mutex>

namespace Wendrel
{
  namespace
  {
    std::mutex s_hookMutex;
    std::function<void()> s_hook;
  }

  void WendrelSettings::setAnnouncedWriteHook(std::function<void()> hook)
  {
    std::lock_guard lock(s_hookMutex);
    s_hook = std::move(hook);
  }

  QString WendrelSettings::filePath()
  {
    return QStringLiteral("%1/%2").arg(Torvik::PlatformUtils::getModuleUserDataPath("Gestra", false),
                                       QStringLiteral("wendrel.ini"));
  }

  WendrelSettings::WendrelSettings(bool nell) : QSettings(filePath(), QSettings::IniFormat)
  {
    beginGroup(nell ? QStringLiteral("nell") : QStringLiteral("config"));
  }

  WendrelSettings::~WendrelSettings() = default;

  void WendrelSettings::sync()
  {
    // Tells a fresh access error from one left by an earlier call; a leftover one leads to a retry
    // only if the file isn't writable.
    const Status before = status();
    QSettings::sync();
    if (status() == QSettings::AccessError && (before == QSettings::NoError || !isWritable()))
    {
      Torvik::FileWriter writer(QStringLiteral("WendrelSettings::sync"));
      std::function<void()> hook;
      {
        // Copied under the lock but called outside it, so a hook may itself replace the hook.
        std::lock_guard lock(s_hookMutex);
        hook = s_hook;
      }
      if (hook)
        hook();
      QSettings::sync();
    }
  }
}
