// Tandel/base/BCrypt.cpp - bcrypt through libcrypt's reentrant calls.
#include <Tandel/base/BCrypt.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QRandomGenerator>

#include <crypt.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

namespace Tandel
{
  namespace
  {
    constexpr int s_defaultCost = 12;
    /// The size of the buffer the setting is written into; a bcrypt setting
    /// takes 30 bytes with its NUL.
    constexpr int s_outputSize = 64;
    std::atomic<BCrypt::HashObserver> s_hashObserver{nullptr};
  } // namespace

  void BCrypt::setHashObserverForTest(HashObserver observer) { s_hashObserver.store(observer); }

  QByteArray BCrypt::generateSalt(int cost)
  {
    // Four 32-bit draws of the system's generator (getrandom), in draw order,
    // each in memory order: the 16 salt bytes.
    uint32_t words[4];
    for (uint32_t& word : words)
      word = QRandomGenerator::system()->generate();
    char random[sizeof(words)];
    std::memcpy(random, words, sizeof(words));
    // Clamped before libcrypt sees it, which would refuse the value.
    if (cost < 4 || cost > 31)
      cost = s_defaultCost;
    char setting[s_outputSize] = {};
    const char* made =
      crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), random, int(sizeof(random)), setting, s_outputSize);
    explicit_bzero(random, sizeof(random));
    explicit_bzero(words, sizeof(words));
    if (!made)
    {
      Torvik::Trace::error("BCrypt::generateSalt # Cannot make a salt: %s", std::strerror(errno));
      return QByteArray();
    }
    return QByteArray(setting);
  }

  QByteArray BCrypt::calculatePasswordHash(const QByteArray& password, const QByteArray& salt)
  {
    if (HashObserver observer = s_hashObserver.load())
      observer();
    if (salt.isEmpty())
      return QByteArray();
    // The work area is large (about 32 KiB); keep it off the stack.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* hash = crypt_rn(password.constData(), salt.constData(), data.get(), int(sizeof(crypt_data)));
    // A failing call returns null or a text starting with "*".
    QByteArray result = hash && hash[0] != '*' ? QByteArray(hash, int(strnlen(hash, s_outputSize))) : QByteArray();
    // The work area held the password.
    explicit_bzero(data.get(), sizeof(crypt_data));
    return result;
  }

  bool BCrypt::constantTimeEquals(const QByteArray& a, const QByteArray& b)
  {
    if (a.size() != b.size())
      return false;
    volatile unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
      difference = difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return difference == 0;
  }

  bool BCrypt::checkPassword(const QByteArray& password, const QByteArray& salt, const QByteArray& hash)
  {
    const QByteArray computed = calculatePasswordHash(password, salt);
    if (computed.isEmpty())
      return false;
    // A stored text is compared up to its first NUL byte, as a C string would be.
    const int nul = hash.indexOf('\0');
    const QByteArray stored = nul < 0 ? hash : hash.left(nul);
    return constantTimeEquals(computed, stored);
  }
} // namespace Tandel
