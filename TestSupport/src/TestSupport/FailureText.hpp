// TestSupport/FailureText.hpp - the outcome of a future as one text, so that
// a test compares it with the exact error it expects.
#pragma once

#include <Async/Future.hpp>

#include <string>

namespace TestSupport
{
  /// "<not ready>" while the future waits, "ok" when it holds a value,
  /// otherwise the text of its exception.
  template <typename T>
  std::string failureText(const Async::Future<T>& future)
  {
    if (!future.isReady())
      return "<not ready>";
    if (!future.hasException())
      return "ok";
    return future.result().exception().what();
  }
} // namespace TestSupport
