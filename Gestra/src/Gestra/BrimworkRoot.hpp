// BrimworkRoot.hpp - the folder the toolkit is installed in (the toolkit
// root), worked out once per process, and the "brimwork:" search prefix of
// files under its data folder.
#pragma once

#include <QtCore/QString>

namespace Gestra
{
  /// The toolkit root (no trailing separator). The first call works it out
  /// by Torvik's toolkit root rule (installed layout, BRIMWORK_SDK_ROOT, the
  /// default) and adds the root's Qt plug-in folder to the application's
  /// library paths; later calls return the same text without touching the
  /// file system or the environment. Safe from any thread, also before an
  /// application object exists.
  QString brimworkRoot();

  /// Makes `path` the root: moves the plug-in library path from the old
  /// root's "/qt/plugins" to the new one and points the "brimwork" search
  /// prefix at `path` + "/data" only. Call from one thread while no other
  /// reads the root.
  void setBrimworkRoot(const QString& path);
} // namespace Gestra
