// Tandel/documents/ServerDocumentPassword.hpp - bcrypt password records of a document
// (and of user accounts): scheme, salt and hash, never the clear text.
#pragma once

#include <Async/Future.hpp>

#include <Tandel/base/EngineUtils.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Async
{
  class Executor;
}

namespace Tandel
{
  /// A plain value, copied between threads. A record is defined when its
  /// hash is not empty. Nothing here logs a password, salt or hash.
  class ServerDocumentPassword
  {
  public:
    ServerDocumentPassword();
    ServerDocumentPassword(const ServerDocumentPassword& other);
    ServerDocumentPassword& operator=(const ServerDocumentPassword& other);
    ~ServerDocumentPassword();

    [[nodiscard]] const QByteArray& scheme() const { return m_scheme; }
    [[nodiscard]] const QByteArray& salt() const { return m_salt; }
    [[nodiscard]] const QByteArray& hash() const { return m_hash; }
    [[nodiscard]] bool isDefined() const { return !m_hash.isEmpty(); }
    [[nodiscard]] bool isEmpty() const { return m_hash.isEmpty(); }
    void clear();
    /// Stores the values as they are (a store reading them back).
    void set(const QByteArray& scheme, const QByteArray& salt, const QByteArray& hash);
    /// Parses "scheme:salt:hash"; missing sections are empty.
    void set(const QString& text);
    /// "scheme:salt:hash"; "::" for an empty record.
    [[nodiscard]] QString combined() const;

    /// Hashes a new password with a fresh salt; an empty password removes it
    /// (the scheme stays). Slow by design: run it off the main thread.
    void setPassword(const QString& password);
    /// Compares in constant time; false without a hash or for another scheme.
    [[nodiscard]] bool passwordMatches(const QString& password) const;

    /// `setPassword` on `executor`; the future holds the finished record.
    [[nodiscard]] static Async::Future<ServerDocumentPassword> makeAsync(Async::Executor& executor,
                                                                         const QString& password);

    /// The bcrypt cost of new salts; 4 to 31, any other value means 12.
    static void setHashComplexity(int cost);
    [[nodiscard]] static int hashComplexity();

  private:
    [[nodiscard]] QByteArray passwordHash(const QString& password) const;

    QByteArray m_scheme;
    QByteArray m_salt;
    QByteArray m_hash;
  };

  /// The main and the access password of a document.
  class ServerDocumentPasswords
  {
  public:
    ServerDocumentPasswords();

    /// A copy of the record of that type; an empty one for any other value.
    [[nodiscard]] ServerDocumentPassword password(DocumentPasswordType type) const;
    /// Any other type is ignored.
    void setPassword(const ServerDocumentPassword& password, DocumentPasswordType type);
    /// Without a main password every password of every type is accepted;
    /// otherwise the record of the type must match.
    [[nodiscard]] bool passwordMatches(const QString& password, DocumentPasswordType type) const;

    /// `passwordMatches` of a copy of `passwords` on `executor`.
    [[nodiscard]] static Async::Future<bool> passwordMatchesAsync(Async::Executor& executor,
                                                                  const ServerDocumentPasswords& passwords,
                                                                  const QString& password, DocumentPasswordType type);

  private:
    ServerDocumentPassword m_main;
    ServerDocumentPassword m_access;
  };
} // namespace Tandel
