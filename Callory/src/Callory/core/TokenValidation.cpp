// Callory/core/TokenValidation.cpp - who acts for a request: the token's user,
// or the guest on a canvas whose link permission admits guests.
#include <Callory/core/CalloryPrivate.hpp>

#include <Async/Future.hpp>

#include <stdexcept>

namespace Callory
{
  // Placeholder until built.
  void Callory::validateToken(Request, DocumentLocator, Continuation) { throw std::logic_error("not built"); }
} // namespace Callory
