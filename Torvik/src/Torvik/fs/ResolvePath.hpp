// Torvik/fs/ResolvePath.hpp - absolute paths, with Qt's search-path prefixes.
//
// A header of its own below logging, so that the trace file's path resolves
// without the file helpers (which log).
#pragma once

class QString;

namespace Torvik
{
  /// An absolute path for `path`. A path of the form "prefix:rest" whose
  /// prefix has search paths registered with Qt (QDir::setSearchPaths)
  /// resolves to the first registered folder, "/" and the rest, without
  /// checking that the file exists; any other path to its absolute form.
  QString resolvePath(const QString& path);
}
