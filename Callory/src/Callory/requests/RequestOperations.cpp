// Callory/requests/RequestOperations.cpp - the request operations reached from
// the entry points.
#include <Callory/core/Callory.hpp>

#include <stdexcept>

namespace Callory
{
  // Placeholder until built.
  void Callory::getServerInfo(int) { throw std::logic_error("not built"); }
} // namespace Callory
