// Tandel/base/BCrypt.cpp - bcrypt through libcrypt's reentrant calls, which take
// their random bytes from the system's random source.
#include <Tandel/base/BCrypt.hpp>

#include <Torvik/Trace.hpp>

#include <QtCore/QByteArray>

#include <crypt.h>

#include <cstring>
#include <memory>

namespace Tandel::BCrypt
{
  QByteArray generateSalt(int cost)
  {
    if (cost < 4 || cost > 31)
      cost = 12;
    char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
    // Null random bytes: libcrypt draws them from the operating system.
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, int(sizeof(salt))))
    {
      Torvik::Trace::error("BCrypt::generateSalt # Cannot make a salt: %s", std::strerror(errno));
      return QByteArray();
    }
    return QByteArray(salt);
  }

  QByteArray calculatePasswordHash(const QByteArray& password, const QByteArray& salt)
  {
    if (salt.isEmpty())
      return QByteArray();
    // The work area is large (about 32 KiB); keep it off the stack.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* hash = crypt_rn(password.constData(), salt.constData(), data.get(), int(sizeof(crypt_data)));
    // A failing call returns null or a text starting with "*".
    QByteArray result = hash && hash[0] != '*' ? QByteArray(hash) : QByteArray();
    // The work area held the password.
    explicit_bzero(data.get(), sizeof(crypt_data));
    return result;
  }

  bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
  {
    if (a.size() != b.size())
      return false;
    volatile unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
      difference = difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return difference == 0;
  }

  bool checkPassword(const QByteArray& password, const QByteArray& salt, const QByteArray& hash)
  {
    const QByteArray computed = calculatePasswordHash(password, salt);
    return !computed.isEmpty() && constantTimeEquals(computed, hash);
  }
} // namespace Tandel::BCrypt
