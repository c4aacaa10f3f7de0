// Tandel/accounts/TokenHash.cpp - the stored form of a token.
#include <Tandel/accounts/TokenHash.hpp>

#include <Tandel/base/BCrypt.hpp>

#include <QtCore/QByteArray>

namespace Tandel
{
  TokenHash::TokenHash(const QString& clearToken) { setPassword(clearToken); }

  void TokenHash::setPassword(const QString& clearToken)
  {
    const QByteArray hash = BCrypt::calculatePasswordHash(clearToken.toUtf8(), QByteArray(fixedSetting));
    m_hash = hash.isEmpty()
               ? QString()
               : QString::fromLatin1(hash.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  }
} // namespace Tandel
