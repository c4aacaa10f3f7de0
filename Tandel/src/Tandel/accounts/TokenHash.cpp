// Tandel/accounts/TokenHash.cpp - the stored form of an access token.
#include <Tandel/accounts/TokenHash.hpp>

#include <Tandel/base/BCrypt.hpp>

#include <QtCore/QByteArray>

namespace Tandel
{
  namespace
  {
    // bcrypt at cost 4 with one fixed salt: the hash of a token is
    // deterministic, so a stored token is found by equality of its hash. The
    // salt is no secret (tokens carry 256 random bits); changing it makes
    // every stored token unusable.
    constexpr char s_tokenSetting[] = "$2a$04$Qw7nRt2LpX9vKd4sHy6uFe";
  } // namespace

  TokenHash::TokenHash(const QString& clearToken)
  {
    setPassword(clearToken);
  }

  void TokenHash::setPassword(const QString& clearToken)
  {
    const QByteArray hash = BCrypt::calculatePasswordHash(clearToken.toUtf8(), QByteArray(s_tokenSetting));
    m_hash = hash.isEmpty() ? QString()
                            : QString::fromLatin1(
                                hash.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  }
} // namespace Tandel
