// Callory/base/ConflictPolicy.hpp - what a copy or move of a canvas or folder
// does about entries of the target folder that bear the same name, as the
// request's "conflicts" value asks.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <cstdint>

namespace Callory
{
  enum class ConflictPolicy : int32_t
  {
    Cancel = 0,
    Skip = 1,
    Replace = 2,
    Unique = 3,
  };

  /// The value under "conflicts", whatever its kind, read as text and compared
  /// exactly: "cancel", "skip", "replace" or "unique"; `Skip` when the key is
  /// absent or holds any other text.
  [[nodiscard]] ConflictPolicy conflictPolicy(const QMap<QString, QVariant>& params);
} // namespace Callory
