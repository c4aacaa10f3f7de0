// Torvik/fs/ResolvePath.cpp - absolute paths, with Qt's search-path prefixes.
#include <Torvik/fs/ResolvePath.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Torvik
{
  QString resolvePath(const QString& path)
  {
    const qsizetype colon = path.indexOf(QLatin1Char(':'));
    if (colon < 0)
      return QFileInfo(path).absoluteFilePath();

    const QStringList searchPaths = QDir::searchPaths(path.left(colon));
    // A colon may also belong to an ordinary file name.
    if (searchPaths.isEmpty())
      return QFileInfo(path).absoluteFilePath();
    // With "img" registered for "/data" and "/other", "img:a/b.png" gives "/data/a/b.png"; later
    // colons stay in the rest.
    return searchPaths.first() + QLatin1Char('/') + path.mid(colon + 1);
  }
}
