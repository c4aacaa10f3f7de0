#include <Gestra/BrimworkRoot.hpp>

#include <Torvik/platform/ToolkitRoot.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <atomic>
#include <mutex>

namespace Gestra
{
  namespace
  {
    // Made at load and never freed before exit, so that a late caller never
    // meets a destroyed string.
    QString& storedRoot()
    {
      static auto* root = new QString;
      return *root;
    }
    std::atomic<bool> s_rootKnown{false};

    QString pluginFolder(const QString& root) { return root + QStringLiteral("/qt/plugins"); }

    // Registers the prefix while the library is loaded, before any caller.
    // The base runtime registers the same folder by the same rule for
    // programs without this library: it is not added twice.
    [[maybe_unused]] const bool s_registered = [] {
      const QString folder = QStringLiteral("%1/data").arg(brimworkRoot());
      if (!QDir::searchPaths(QStringLiteral("brimwork")).contains(folder))
        QDir::addSearchPath(QStringLiteral("brimwork"), folder);
      return true;
    }();
  } // namespace

  QString brimworkRoot()
  {
    if (s_rootKnown.load(std::memory_order_acquire))
      return storedRoot();
    std::lock_guard lock(Torvik::s_onceMutex);
    if (!s_rootKnown.load(std::memory_order_acquire))
    {
      storedRoot() = Torvik::toolkitRootFromInstallation();
      const QString own = pluginFolder(storedRoot());
      const QString fallback =
        QStringLiteral("C:/%1/manual/Qt/%2.%3/plugins").arg(QStringLiteral("VORNELL_DEPENDENCY_PATH")).arg(5).arg(15);
      if (QFileInfo::exists(own))
        QCoreApplication::addLibraryPath(own);
      else if (QFileInfo::exists(fallback))
        QCoreApplication::addLibraryPath(fallback);
      s_rootKnown.exchange(true, std::memory_order_acq_rel);
    }
    return storedRoot();
  }

  void setBrimworkRoot(const QString& path)
  {
    (void)brimworkRoot();
    if (storedRoot() != path)
    {
      QCoreApplication::removeLibraryPath(pluginFolder(storedRoot()));
      QCoreApplication::addLibraryPath(pluginFolder(path));
    }
    storedRoot() = path;
    QDir::setSearchPaths(QStringLiteral("brimwork"), {QStringLiteral("%1/data").arg(path)});
  }
} // namespace Gestra
