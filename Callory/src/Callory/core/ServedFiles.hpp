// Callory/core/ServedFiles.hpp - the check every file answer passes before
// its path reaches the front end, which serves whatever path it is given: a
// path is sent only when, after resolving links, it names a regular file
// inside the engine's asset folder or its mipmap cache folder.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Tandel
{
  class TandelServer;
}

namespace Callory
{
  class ServedFiles
  {
  public:
    /// The canonical path (links resolved) of `path`, or a null text when the
    /// file cannot be resolved; no other check.
    [[nodiscard]] static QString canonicalPath(const QString& path);
    /// Whether the canonical `path` lies below the canonical folder `root`.
    [[nodiscard]] static bool isBelow(const QString& path, const QString& root);
    /// The canonical folders files may be served from: the asset folder and
    /// the mipmap cache folder of `server` ("system/mipmap-cache-directory"),
    /// those that exist.
    [[nodiscard]] static QStringList servedRoots(const Tandel::TandelServer& server);

    /// The canonical path of `path` when it is a regular file below one of
    /// the served roots of `server`. Otherwise writes an ERROR line naming
    /// the canvas and the hash (`what` says what was asked for) and throws
    /// `RestapiError` code 3 "Asset not found".
    [[nodiscard]] static QString checkedPath(const Tandel::TandelServer& server, const QString& path,
                                             const QString& canvasId, const QByteArray& hashHex, const char* what);
  };
} // namespace Callory
