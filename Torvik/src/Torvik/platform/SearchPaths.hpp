// Torvik/platform/SearchPaths.hpp - the file-name prefixes that the library registers
// with Qt when it is loaded.
//
// After loading, "home:x", "user-config:x" and "system-config:x" name x in
// the user's home folder, in the toolkit's folder "Gestra" of the user's
// roaming application-data folder, and in the folder "Vornell" of the
// machine-wide program-data folder (Torvik/platform/PlatformUtils.hpp says which
// Linux folders those are). The Qt plug-in folder qt/plugins beside the
// executable's folder is added to Qt's library paths when it exists.
#pragma once

namespace Torvik
{
  /// Registers the prefixes and the plug-in folder. Runs once while the
  /// library is loaded; it is not meant to be called otherwise.
  void registerSearchPaths();
}
