// Tandel/accounts/TokenHash.hpp - the lookup hash under which an access,
// password-reset or confirmation token is stored. The clear token is never
// kept; a presented token is hashed again and found by equality of the hash
// text.
#pragma once

#include <QtCore/QString>

namespace Tandel
{
  class TokenHash
  {
  public:
    /// The one bcrypt setting (cost 4, fixed salt) under which every token is
    /// hashed, so that a token's hash is deterministic. The administrative
    /// commands hash their temporary token under the same setting; changing
    /// it makes every stored token unusable. The salt is no secret: tokens
    /// carry 128 random bits of their own.
    static constexpr char fixedSetting[] = "$2a$04$Qw7nRt2LpX9vKd4sHy6uFe";
    /// The longest clear token, in UTF-8 bytes, that can be hashed: libcrypt
    /// refuses longer passphrases. The server's own tokens are 43 bytes, so
    /// a longer one presented by a peer is simply not a token.
    static constexpr int maxClearTokenBytes = 511;

    TokenHash() = default;
    explicit TokenHash(const QString& clearToken);

    /// Sets the hash text of a clear token: Base64url without padding of the
    /// bcrypt hash of its UTF-8 bytes under `fixedSetting`, always 80
    /// characters, or empty when hashing failed.
    void setPassword(const QString& clearToken);
    /// Takes a hash text as it is (one that arrives from outside).
    void setHash(const QString& hash) { m_hash = hash; }
    [[nodiscard]] const QString& hash() const { return m_hash; }

    /// Ordinal comparison of the hash texts.
    bool operator==(const TokenHash& other) const { return m_hash == other.m_hash; }
    bool operator!=(const TokenHash& other) const { return m_hash != other.m_hash; }
    bool operator<(const TokenHash& other) const { return m_hash < other.m_hash; }

  private:
    QString m_hash;
  };
} // namespace Tandel
