#include <Screel/ndi/NdiApi.hpp>
#include <Screel/ndi/NdiRuntime.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QLibrary>
#include <QtCore/QStringList>

#include <mutex>

namespace Screel
{
  NdiApi::~NdiApi() = default;

  namespace
  {
    struct NdiRuntimeGlobals
    {
      Torvik::Mutex mutex{false};
      std::weak_ptr<NdiRuntime> current;
      std::mutex addressMutex;
      QString downloadAddress = QStringLiteral("https://ndi.video/tools/");
    };

    NdiRuntimeGlobals& ndiRuntimeGlobals()
    {
      static NdiRuntimeGlobals* globals = new NdiRuntimeGlobals;
      return *globals;
    }

    QStringList ndiRuntimeCandidates()
    {
      const QString name = QString::fromLatin1(NdiRuntime::LibraryName);
      const QString appDir = QCoreApplication::applicationDirPath();
      QStringList candidates;
      candidates << QDir(appDir).filePath(name);
      candidates << QDir(appDir).filePath(QStringLiteral("../lib/") + name);
      const QByteArray runtimeDir = qgetenv("NDI_RUNTIME_DIR_V6");
      if (!runtimeDir.isEmpty())
        candidates << QDir(QString::fromLocal8Bit(runtimeDir)).filePath(name);
      if (!qEnvironmentVariableIsSet("ZORV_NDI_SKIP_DEFAULT_SEARCH_PATH_FOR_TESTING"))
        candidates << name;
      return candidates;
    }
  }

  NdiRuntime::NdiRuntime(std::shared_ptr<NdiApi> api, QString libraryPath)
    : m_api(std::move(api)), m_version(m_api->version()), m_libraryPath(std::move(libraryPath))
  {
  }

  NdiRuntime::~NdiRuntime()
  {
    m_api->destroy();
    m_api.reset();
  }

  std::expected<std::shared_ptr<NdiRuntime>, QString> NdiRuntime::acquire()
  {
    NdiRuntimeGlobals& globals = ndiRuntimeGlobals();
    Torvik::Guard guard(globals.mutex);
    if (std::shared_ptr<NdiRuntime> current = globals.current.lock())
      return current;

    QStringList tried;
    for (const QString& candidate : ndiRuntimeCandidates())
    {
      auto library = std::make_shared<QLibrary>(candidate);
      if (!library->load())
      {
        tried << candidate + QStringLiteral(" (") + library->errorString() + QLatin1Char(')');
        continue;
      }
      if (!library->resolve("NDIlib_v6_load"))
      {
        tried << candidate + QStringLiteral(" (no NDIlib_v6_load)");
        continue;
      }
      // The entry point hands out the runtime's own function table, whose
      // layout this build does not know: calling through it could not be
      // checked, so the library is left alone and the search ends here.
      return std::unexpected(QStringLiteral("NDI runtime %1 found, but this build has no NDI support").arg(candidate));
    }
    return std::unexpected(
      QStringLiteral("NDI runtime library %1 not found (tried: %2). Install the NDI runtime from %3 or place the "
                     "library next to the executable.")
        .arg(QString::fromLatin1(LibraryName), tried.join(QStringLiteral(", ")), downloadAddress()));
  }

  std::shared_ptr<NdiRuntime> NdiRuntime::createForTesting(std::shared_ptr<NdiApi> api)
  {
    if (!api || !api->initialize())
      return {};
    return std::shared_ptr<NdiRuntime>(new NdiRuntime(std::move(api), QStringLiteral("fake")));
  }

  QString NdiRuntime::downloadAddress()
  {
    NdiRuntimeGlobals& globals = ndiRuntimeGlobals();
    std::lock_guard lock(globals.addressMutex);
    return globals.downloadAddress;
  }

  void NdiRuntime::setDownloadAddress(const QString& address)
  {
    NdiRuntimeGlobals& globals = ndiRuntimeGlobals();
    std::lock_guard lock(globals.addressMutex);
    globals.downloadAddress = address;
  }

  NdiApi& NdiRuntime::api() { return *m_api; }
  QString NdiRuntime::libraryPath() const { return m_libraryPath; }
  QByteArray NdiRuntime::version() const { return m_version; }
}
