// Tandel/accounts/User.hpp - the account records that travel between the account
// services, the handshake and the client connections: a user, a user with the
// access token it presented, and the user a client connection acts for.
//
// Plain values: copied into futures, events and connections, never shared or
// locked.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <cstdint>

namespace Tandel
{
  struct User
  {
    /// Reserved ids lie below 1000 (see UserManager).
    int32_t id = 0;
    QString fullName;
    /// Always lower case.
    QString email;
    bool admin = false;
    /// Blocked from signing in.
    bool blocked = false;
    bool needEmailConfirmation = false;
    bool approved = true;
    /// UTC; invalid when unknown.
    QDateTime created;
    /// UTC; invalid when the user never signed in.
    QDateTime lastLogin;
    /// The id of the server the user is connected to; set by
    /// `TandelServer::handShakeSucceeded`.
    QString serverId;
  };

  /// Equal ids, names, addresses, flags and times; the server id is not compared.
  bool operator==(const User& a, const User& b);

  /// A user with the access token it signed in with. A guest or the internal
  /// user has empty texts, 0 and null times.
  struct UserAndToken
  {
    User user;
    /// The token's lookup hash (the clear token is never kept).
    QString token;
    QString description;
    /// The token owner's user id.
    int32_t tokenUserId = 0;
    QDateTime created;
    /// Null for a token that never expires.
    QDateTime validUntil;
  };

  /// The user on whose behalf a client connection acts.
  struct ActingUser
  {
    User user;
    /// The client's address as the transport reports it.
    QByteArray clientAddress;
    /// Canvases this connection may reach through a canvas link.
    QSet<QByteArray> canvasIds;
  };
} // namespace Tandel
