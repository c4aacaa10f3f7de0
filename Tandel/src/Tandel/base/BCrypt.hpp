// Tandel/base/BCrypt.hpp - bcrypt salts, hashes and checks through the system's
// libcrypt.
//
// Setting (salt) texts are "$2a$", two cost digits, "$" and 22 characters of
// bcrypt's Base64 alphabet (29 in all); hash texts add 31 more (60 in all).
// Hashes of both the "$2a$" and the "$2b$" prefix verify. All of it is ASCII
// in byte arrays. No state: every operation may run on any thread.
#pragma once

class QByteArray;

namespace Tandel
{
  class BCrypt
  {
  public:
    BCrypt() = delete;

    /// A new "$2a$" setting of that cost with 16 bytes from the system's
    /// random source; a cost outside 4..31 means 12. Empty on failure.
    [[nodiscard]] static QByteArray generateSalt(int cost);
    /// The hash text of the password under the setting text `salt`; empty
    /// when the salt is empty or malformed, or hashing fails.
    [[nodiscard]] static QByteArray calculatePasswordHash(const QByteArray& password, const QByteArray& salt);
    /// Recomputes the hash and compares it with the stored `hash` (up to its
    /// first NUL byte) in time that depends on the length only. False when
    /// the recomputed hash is empty.
    [[nodiscard]] static bool checkPassword(const QByteArray& password, const QByteArray& salt, const QByteArray& hash);
    /// Equal length and bytes, in time that depends on the length only.
    [[nodiscard]] static bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

    /// Called at the start of every `calculatePasswordHash`, on its thread,
    /// while set; null removes it. For tests that watch where and how many
    /// hashes run at once.
    using HashObserver = void (*)();
    static void setHashObserverForTest(HashObserver observer);
  };
} // namespace Tandel
