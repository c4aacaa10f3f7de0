// Tandel/accounts/User.cpp - comparing user records.
#include <Tandel/accounts/User.hpp>

namespace Tandel
{
  bool operator==(const User& a, const User& b)
  {
    return a.id == b.id && a.fullName == b.fullName && a.email == b.email && a.admin == b.admin &&
           a.blocked == b.blocked && a.needEmailConfirmation == b.needEmailConfirmation && a.approved == b.approved &&
           a.created == b.created && a.lastLogin == b.lastLogin;
  }
} // namespace Tandel
