#pragma once

#include <functional>

namespace Async
{
  /// The queued-function type of executors and continuations: move-only, so it
  /// can own promises and other move-only state; an empty one tests false.
  template <typename Signature>
  using Function = std::move_only_function<Signature>;
}
