// Tandel/accounts/ActingUser.cpp - the user state check and the sign-in method names.
#include <Tandel/accounts/ActingUser.hpp>

#include <Tandel/accounts/AccountErrors.hpp>

namespace Tandel
{
  namespace
  {
    /// The guest's reserved id; the user manager names it too.
    constexpr int32_t s_guestUserId = 100;
  } // namespace

  QString loginMethodToString(LoginMethod method)
  {
    switch (method)
    {
    case LoginMethod::Guest:
      return QStringLiteral("guest");
    case LoginMethod::Password:
      return QStringLiteral("password");
    case LoginMethod::Token:
      return QStringLiteral("token");
    case LoginMethod::Saml:
      return QStringLiteral("saml");
    }
    // A value read from outside that names no method.
    return QString();
  }

  void checkUserState(const User& user)
  {
    if (user.blocked)
    {
      if (user.id == s_guestUserId)
        throw UserBlockedError("Guest user is blocked");
      throw UserBlockedError(QStringLiteral("User %1 is blocked").arg(user.email).toStdString());
    }
    if (user.needEmailConfirmation)
      throw PermissionDeniedError("User doesn't have a confirmed email address");
    if (!user.approved)
      throw PermissionDeniedError("User hasn't been approved");
  }
} // namespace Tandel
