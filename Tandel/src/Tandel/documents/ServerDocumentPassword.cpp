// Tandel/documents/ServerDocumentPassword.cpp - bcrypt password records of documents.
#include <Tandel/documents/ServerDocumentPassword.hpp>

#include <Tandel/base/BCrypt.hpp>

#include <Async/Promise.hpp>
#include <Torvik/log/Trace.hpp>

#include <atomic>

namespace Tandel
{
  namespace
  {
    // Set at server start, before any hashing; read afterwards.
    std::atomic<int> s_hashCost{12};
    // Compared byte for byte, so a stored record with the scheme "BCrypt" would match no password.
    const QByteArray BcryptScheme = QByteArrayLiteral("bcrypt");
  } // namespace

  ServerDocumentPassword::ServerDocumentPassword() = default;
  // Copies member by member; the byte arrays share their buffers by atomic reference count, so a
  // copy for another thread is cheap and detaches when changed. As no move operations are
  // declared, std::move on a record copies too.
  ServerDocumentPassword::ServerDocumentPassword(const ServerDocumentPassword& other) = default;
  ServerDocumentPassword& ServerDocumentPassword::operator=(const ServerDocumentPassword& other) = default;
  ServerDocumentPassword::~ServerDocumentPassword() = default;

  void ServerDocumentPassword::clear()
  {
    m_scheme.clear();
    m_salt.clear();
    m_hash.clear();
  }

  void ServerDocumentPassword::set(const QByteArray& scheme, const QByteArray& salt, const QByteArray& hash)
  {
    // Nothing is checked here: a record with another scheme and a hash counts as defined, yet
    // passwordMatches refuses every password for it.
    m_scheme = scheme;
    m_salt = salt;
    m_hash = hash;
  }

  void ServerDocumentPassword::set(const QString& text)
  {
    // "bcrypt:S:H" gives the three parts; "bcrypt" alone gives a scheme with empty salt and hash,
    // hence an undefined record.
    m_scheme = text.section(':', 0, 0).toUtf8();
    m_salt = text.section(':', 1, 1).toUtf8();
    m_hash = text.section(':', 2, 2).toUtf8();
  }

  QString ServerDocumentPassword::combined() const
  {
    // The three-argument arg() replaces all markers in one pass, so a "%2" inside a value is not
    // taken for a marker.
    return QStringLiteral("%1:%2:%3")
      .arg(QString::fromUtf8(m_scheme), QString::fromUtf8(m_salt), QString::fromUtf8(m_hash));
  }

  void ServerDocumentPassword::setPassword(const QString& password)
  {
    if (password.isEmpty())
    {
      // Unlike clear(), this leaves the scheme: a bcrypt record then combines to "bcrypt::".
      m_salt.clear();
      m_hash.clear();
      return;
    }
    m_scheme = BcryptScheme;
    // The salt must be stored before the hash is computed from it. Being fresh each time, it makes
    // two records of the same password differ.
    m_salt = BCrypt::generateSalt(s_hashCost.load());
    m_hash = BCrypt::calculatePasswordHash(password.toUtf8(), m_salt);
    // By now the former salt and hash are overwritten, so a failure does not bring the old
    // password back.
    if (m_hash.isEmpty())
      Torvik::Trace::error("ServerDocumentPassword::setPassword # Hashing failed; the record has no password");
  }

  QByteArray ServerDocumentPassword::passwordHash(const QString& password) const
  {
    if (password.isEmpty() || m_scheme != BcryptScheme)
      return QByteArray();
    // Uses the record's own salt and not the current cost setting, so changing the cost leaves
    // existing records verifiable.
    return BCrypt::calculatePasswordHash(password.toUtf8(), m_salt);
  }

  bool ServerDocumentPassword::passwordMatches(const QString& password) const
  {
    // Tested first so that a record without a usable hash does not cost a slow bcrypt run.
    if (m_hash.isEmpty() || m_scheme != BcryptScheme)
      return false;
    const QByteArray computed = passwordHash(password);
    // An empty result means no hash could be made and must count as a mismatch.
    return !computed.isEmpty() && BCrypt::constantTimeEquals(computed, m_hash);
  }

  Async::Future<ServerDocumentPassword> ServerDocumentPassword::makeAsync(Async::Executor& executor,
                                                                          const QString& password)
  {
    Async::Promise<ServerDocumentPassword> promise;
    // The future has to be taken before the promise moves into the task.
    auto future = promise.getFuture();
    executor.add([password, promise = std::move(promise)]() mutable {
      ServerDocumentPassword record;
      record.setPassword(password);
      promise.setValue(std::move(record));
    });
    return future;
  }

  // Out-of-range values are not clamped: 40 gives 12, not 31. Each step up doubles the hashing
  // work.
  void ServerDocumentPassword::setHashComplexity(int cost) { s_hashCost.store(cost < 4 || cost > 31 ? 12 : cost); }

  int ServerDocumentPassword::hashComplexity() { return s_hashCost.load(); }

  ServerDocumentPasswords::ServerDocumentPasswords() = default;

  ServerDocumentPassword ServerDocumentPasswords::password(DocumentPasswordType type) const
  {
    switch (type)
    {
    case DocumentPasswordMain:
      return m_main;
    case DocumentPasswordAccess:
      return m_access;
    }
    return ServerDocumentPassword();
  }

  void ServerDocumentPasswords::setPassword(const ServerDocumentPassword& password, DocumentPasswordType type)
  {
    switch (type)
    {
    case DocumentPasswordMain:
      m_main = password;
      return;
    case DocumentPasswordAccess:
      m_access = password;
      return;
    }
  }

  bool ServerDocumentPasswords::passwordMatches(const QString& password, DocumentPasswordType type) const
  {
    // Without a main password the document is not protected.
    if (m_main.isEmpty())
      return true;
    // Qualified because the parameter hides the member function of the same name. With a main
    // password set but no access password, a check of the access type fails.
    return ServerDocumentPasswords::password(type).passwordMatches(password);
  }

  Async::Future<bool> ServerDocumentPasswords::passwordMatchesAsync(Async::Executor& executor,
                                                                    const ServerDocumentPasswords& passwords,
                                                                    const QString& password, DocumentPasswordType type)
  {
    Async::Promise<bool> promise;
    auto future = promise.getFuture();
    // The task owns copies, so the caller may change or destroy its records meanwhile; the answer
    // reflects them as they were at the call.
    executor.add([passwords, password, type, promise = std::move(promise)]() mutable {
      promise.setValue(passwords.passwordMatches(password, type));
    });
    return future;
  }
} // namespace Tandel
