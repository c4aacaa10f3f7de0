// ToolkitRoot.hpp - the one rule that finds the folder the toolkit is
// installed in (its data folder holds the "brimwork:" files). The touch-
// tracking library works the root out once per process through it; the base
// runtime registers the same data folder for its own files before that
// library loads.
#pragma once

#include <QtCore/QString>

#include <optional>

namespace Torvik
{
  /// The toolkit root by the installed layout and the environment:
  /// 1. the parent of the folder holding `libraryFile` (when that file and
  ///    parent exist), with "/brimwork" appended when only that subfolder
  ///    holds "data/CSS/brimwork.css";
  /// 2. `environmentRoot` when given (also when empty), in place of 1;
  /// 3. the fixed default when the result is still empty.
  /// Touches only the file system; no caching.
  QString toolkitRootFor(const QString& libraryFile, const std::optional<QString>& environmentRoot);

  /// `toolkitRootFor` with this library's own file and the process's
  /// BRIMWORK_SDK_ROOT (unset: no value).
  QString toolkitRootFromInstallation();

  /// The root used when neither the layout nor the environment gives one.
  QString defaultToolkitRoot();
} // namespace Torvik
