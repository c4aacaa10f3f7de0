// Tandel/accounts/AccountErrors.cpp - the out-of-line destructors that anchor
// the account errors' virtual tables in this library.
#include <Tandel/accounts/AccountErrors.hpp>

namespace Tandel
{
  PasswordComplexityError::~PasswordComplexityError() = default;
} // namespace Tandel
