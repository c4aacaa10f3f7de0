#pragma once

// Private to the Async library's sources: not installed with its API.

#include <string>
#include <typeinfo>

namespace Async::detail
{
  /// The readable spelling of a type for messages (never stored or sent).
  std::string demangle(const std::type_info& type);
}
