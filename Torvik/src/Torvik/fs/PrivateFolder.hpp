// Torvik/fs/PrivateFolder.hpp - not API: folders that only their owner may enter.
#pragma once

class QString;

namespace Torvik::detail
{
  /// Creates `path` with mode 0700 (its missing parents with the default
  /// mode), so the folder is never open to others, not even for a moment. An
  /// existing folder must be a real folder of this user and is restricted to
  /// it. False when any of that fails.
  bool makePrivateFolder(const QString& path);
}
