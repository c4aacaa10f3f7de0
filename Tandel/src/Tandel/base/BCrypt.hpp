// Tandel/base/BCrypt.hpp - bcrypt salts, hashes and checks through the system's
// libcrypt.
#pragma once

class QByteArray;

namespace Tandel::BCrypt
{
  /// A "$2b$" salt of that cost from the system's random source; a cost
  /// outside 4..31 means 12. Empty on failure.
  QByteArray generateSalt(int cost);
  /// The hash text of the password with the salt; empty when the salt is
  /// empty or hashing fails.
  QByteArray calculatePasswordHash(const QByteArray& password, const QByteArray& salt);
  /// Recomputes the hash and compares it with `hash` in constant time.
  bool checkPassword(const QByteArray& password, const QByteArray& salt, const QByteArray& hash);
  /// Equal length and bytes, in time that depends on the length only.
  bool constantTimeEquals(const QByteArray& a, const QByteArray& b);
} // namespace Tandel::BCrypt
