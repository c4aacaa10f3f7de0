// Tandel/accounts/TokenHash.hpp - the lookup hash under which an access token is
// stored. The clear token is never kept; a presented token is hashed again and
// found by equality of the hash text.
#pragma once

#include <QtCore/QString>

namespace Tandel
{
  class TokenHash
  {
  public:
    TokenHash() = default;
    explicit TokenHash(const QString& clearToken);

    /// The Base64url text (no padding, 80 characters) of the bcrypt hash of
    /// the token under the one fixed setting; empty when hashing failed.
    void setPassword(const QString& clearToken);
    void setHash(const QString& hash) { m_hash = hash; }
    [[nodiscard]] const QString& hash() const { return m_hash; }

    bool operator==(const TokenHash& other) const { return m_hash == other.m_hash; }
    bool operator!=(const TokenHash& other) const { return m_hash != other.m_hash; }
    bool operator<(const TokenHash& other) const { return m_hash < other.m_hash; }

  private:
    QString m_hash;
  };
} // namespace Tandel
