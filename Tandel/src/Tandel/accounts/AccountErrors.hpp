// Tandel/accounts/AccountErrors.hpp - the error classes of the account code.
// `UserBlockedError` and `PasswordExpiredError` derive from the engine's
// `PermissionDeniedError` (base/EngineErrors.hpp, where the handshake finds
// them too); a failed password rule is an invalid argument. All are copyable
// and travel through futures like the other engine errors.
#pragma once

#include <Tandel/base/EngineErrors.hpp>

#include <stdexcept>

namespace Tandel
{
  /// A new password breaks a password rule; the message is the rule's text.
  class PasswordComplexityError : public std::invalid_argument
  {
  public:
    using std::invalid_argument::invalid_argument;
    ~PasswordComplexityError() override;
  };
} // namespace Tandel
