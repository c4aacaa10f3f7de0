// Tandel/accounts/ActingUser.hpp - on whose behalf an account operation runs,
// the check of that user's state, and the sign-in methods.
#pragma once

#include <Tandel/accounts/User.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QSet>

#include <cstdint>

namespace Tandel
{
  /// The user an operation acts for, with the client's address (written into
  /// the audit log) and the canvases its connection opened (for which a
  /// canvas's link permission counts as the user's own). Copies are deep:
  /// every asynchronous step keeps its own copy, so the caller's object may go
  /// as soon as the call returns.
  struct ActingUser
  {
    ActingUser() = default;
    ActingUser(User user, QByteArray ipAddress) : user(std::move(user)), ipAddress(std::move(ipAddress)) {}

    User user;
    /// The client's network address as UTF-8 text.
    QByteArray ipAddress;
    /// UTF-8 canvas ids; the set never shrinks while the connection lives.
    QSet<QByteArray> openedCanvasIds;
  };

  /// How a user signed in; the audit log writes the lower-case names.
  enum class LoginMethod : int32_t
  {
    Guest = 0,
    Password = 1,
    Token = 2,
    Saml = 3,
  };

  /// "guest", "password", "token", "saml"; empty for any other value.
  [[nodiscard]] QString loginMethodToString(LoginMethod method);

  /// Whether the record may act at all, read from the record alone (nothing
  /// is reloaded). The first failing condition decides: blocked gives
  /// `UserBlockedError` ("Guest user is blocked" for the guest, else "User %1
  /// is blocked" with the address), an unconfirmed address
  /// `PermissionDeniedError` "User doesn't have a confirmed email address",
  /// a missing approval `PermissionDeniedError` "User hasn't been approved".
  void checkUserState(const User& user);
} // namespace Tandel
