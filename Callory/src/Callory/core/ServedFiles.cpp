// Callory/core/ServedFiles.cpp - which files the front end may serve.
#include <Callory/core/ServedFiles.hpp>

#include <Callory/base/RestapiError.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/log/Trace.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace Callory
{
  QString ServedFiles::canonicalPath(const QString& path)
  {
    if (path.isEmpty())
      return QString();
    // With a null buffer realpath allocates its result with malloc, hence free as the deleter. It
    // returns null when a component is missing, so a path to nothing yields a null text.
    const QByteArray native = path.toUtf8();
    // realpath resolves every link and every "." and ".." of the path.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native.constData(), nullptr), &std::free);
    if (!resolved)
      return QString();
    return QString::fromUtf8(resolved.get());
  }

  // Compares text only, so both arguments must already be canonical: "/srv/assets/../x" would pass
  // for the root "/srv/assets".
  bool ServedFiles::isBelow(const QString& path, const QString& root)
  {
    if (path.isEmpty() || root.isEmpty())
      return false;
    // This root already ends in its slash; the general test below would look for another at index
    // 1 and refuse "/etc".
    if (root == QLatin1String("/"))
      return path.size() > 1 && path.startsWith(QLatin1Char('/'));
    // The size test comes first and keeps at() in range. For the root "/srv/assets" (11
    // characters), "/srv/assets/a.png" has a slash at index 11 and passes, "/srv/assets-old/a" has
    // "-" there and fails, and the root itself is too short.
    return path.size() > root.size() + 1 && path.startsWith(root) && path.at(root.size()) == QLatin1Char('/');
  }

  QStringList ServedFiles::servedRoots(const Tandel::TandelServer& server)
  {
    QStringList roots;
    const std::shared_ptr<Tandel::AssetStorage> store = server.assetStorage();
    for (const QString& folder :
         {store ? store->root() : server.settings().assetDir(), server.settings().mipmapCacheDir()})
    {
      // Roots are resolved like the files, otherwise a root reached through a link would never
      // match as a prefix.
      const QString root = canonicalPath(folder);
      if (!root.isEmpty())
        roots.push_back(root);
    }
    return roots;
  }

  QString ServedFiles::checkedPath(const Tandel::TandelServer& server, const QString& path, const QString& canvasId,
                                   const QByteArray& hashHex, const char* what)
  {
    const QString canonical = canonicalPath(path);
    const QByteArray canvas = canvasId.toUtf8();
    if (canonical.isEmpty())
    {
      const int error = errno;
      Torvik::Trace::error("ServedFiles::checkedPath # The %s of hash %s in canvas %s cannot be resolved: \"%s\": %s",
                           what, hashHex.constData(), canvas.constData(), path.toUtf8().constData(),
                           std::strerror(error));
      throw RestapiError(QStringLiteral("Asset not found"), ERR_CODE_NOT_FOUND);
    }
    bool inside = false;
    // The roots are resolved anew on each call; if none resolves, every path is refused.
    for (const QString& root : servedRoots(server))
      inside = inside || isBelow(canonical, root);
    if (!inside)
    {
      Torvik::Trace::error("ServedFiles::checkedPath # The %s of hash %s in canvas %s lies outside the asset and "
                           "mipmap folders: \"%s\" (resolved \"%s\"); not served",
                           what, hashHex.constData(), canvas.constData(), path.toUtf8().constData(),
                           canonical.toUtf8().constData());
      throw RestapiError(QStringLiteral("Asset not found"), ERR_CODE_NOT_FOUND);
    }
    struct stat status{};
    // A subfolder of a root passes isBelow, so the file type is tested separately.
    if (::stat(canonical.toUtf8().constData(), &status) != 0 || !S_ISREG(status.st_mode))
    {
      Torvik::Trace::error("ServedFiles::checkedPath # The %s of hash %s in canvas %s is not a regular file: \"%s\"; "
                           "not served",
                           what, hashHex.constData(), canvas.constData(), canonical.toUtf8().constData());
      throw RestapiError(QStringLiteral("Asset not found"), ERR_CODE_NOT_FOUND);
    }
    // Callers get the resolved text that was checked, not the path they passed in.
    return canonical;
  }
} // namespace Callory
