// Tandel/accounts/AuthHandler.cpp - the handler's life, sign-in, the guest,
// token validation and logout.
#include <Tandel/accounts/AuthHandler.hpp>

#include <Tandel/accounts/AuthHandlerPrivate.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QRandomGenerator>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Tandel
{
  namespace
  {
    // Gives the row a `valid_until`, and that column is what tells the two kinds of token apart in
    // this file: a login token has one, an API token has null. Code that writes null here would
    // turn a login into an API token, which `endLoginTokens` passes over.
    constexpr char s_insertLoginToken[] =
      "INSERT INTO access_tokens (token_hash, user_id, created, valid_until) VALUES (?, ?, ?, ?)";
    // The limit is inclusive, so a token whose `valid_until` equals the bound time still passes. A
    // null `valid_until` passes at any time.
    constexpr char s_selectValidToken[] =
      "SELECT user_id, description, created, valid_until, max_age FROM access_tokens "
      "WHERE token_hash = ? AND (valid_until IS NULL OR valid_until >= ?)";
    constexpr char s_slideToken[] = "UPDATE access_tokens SET valid_until = ? WHERE token_hash = ?";
    constexpr char s_selectTokenOwner[] = "SELECT user_id, valid_until FROM access_tokens WHERE token_hash = ?";
    constexpr char s_deleteToken[] = "DELETE FROM access_tokens WHERE token_hash = ?";
    // Carries the same condition as the delete below. `endLoginTokens` reads the hashes first
    // because, once the rows are gone, it could no longer tell its listeners which tokens ended.
    // Change both conditions together.
    constexpr char s_selectLoginTokensOfUser[] =
      "SELECT token_hash FROM access_tokens WHERE user_id = ? AND valid_until IS NOT NULL";
    constexpr char s_deleteLoginTokensOfUser[] =
      "DELETE FROM access_tokens WHERE user_id = ? AND valid_until IS NOT NULL";
    constexpr char s_countApiTokensOfUser[] =
      "SELECT COUNT(*) FROM access_tokens WHERE user_id = ? AND valid_until IS NULL";

    /// The collection runs once a day.
    constexpr int s_gcIntervalMs = 86400000;

    QByteArray randomBytes(int count)
    {
      // The most significant byte of each 32-bit draw of the system's
      // generator.
      QByteArray bytes;
      bytes.reserve(count);
      for (int i = 0; i < count; ++i)
        bytes.append(char(QRandomGenerator::system()->generate() >> 24));
      return bytes;
    }

    // An empty hash counts as a failure and throws, so it never gets bound into a statement as if
    // it were a real key.
    TokenHash hashOf(const QString& clearToken)
    {
      TokenHash hash(clearToken);
      if (hash.hash().isEmpty())
        throw std::runtime_error("Could not hash the token");
      return hash;
    }

    /// The hash of a token a peer presents. A token too long to be hashed
    /// is none the server made: it is refused as an unknown token, not
    /// reported as a fault of the server.
    TokenHash presentedHashOf(const QString& clearToken)
    {
      // The limit is in UTF-8 bytes, not characters: a token of ten "é" counts as 20. The check
      // has to come before `hashOf`, whose failure is a `std::runtime_error` and not a refusal.
      if (clearToken.toUtf8().size() > TokenHash::maxClearTokenBytes)
        throw PermissionDeniedError("Invalid token");
      return hashOf(clearToken);
    }

    // Atomic because the password check loads it on an executor's thread while another thread may
    // be storing it. Null means that nobody observes.
    std::atomic<AuthHandler::PasswordCheckObserver> s_passwordCheckObserver{nullptr};

    /// The number of calendar days from the date of `since` to today, both in UTC.
    qint64 daysSince(const QDateTime& since)
    {
      // Counts date changes, not spans of 24 hours: from 23:59 on one day to 00:01 on the next is
      // 1, although two minutes have passed.
      return since.toUTC().date().daysTo(QDateTime::currentDateTimeUtc().date());
    }
  } // namespace

  // The query is obtained from the connection's prepared queries by its SQL text, so the same text
  // can be used again by a later statement. That is why the destructor finishes it, and why
  // callers keep each statement in a narrow block: its result is released before the next step
  // uses the connection.
  AuthStatement::AuthStatement(SqlConnection& connection, const char* sql)
    : m_query(connection.preparedQueries().query(QByteArray(sql)))
  {
  }

  AuthStatement::~AuthStatement() { m_query.finish(); }

  AuthStatement& AuthStatement::bind(const QVariant& value)
  {
    // Each call fills the next placeholder, so the calls must follow the order of the question
    // marks in the SQL text.
    m_query.bindValue(m_bound++, value);
    return *this;
  }

  // Turns a failed statement into an exception with a fixed text, so no caller has to test a
  // result and the error it passes on carries no SQL.
  void AuthStatement::exec(const char* function, std::source_location where)
  {
    if (!execSql(m_query, where.file_name(), int(where.line()), function))
      throw std::runtime_error("SQL query failed");
  }

  bool AuthStatement::next() { return m_query.next(); }

  QVariant AuthStatement::value(int column) const { return m_query.value(column); }

  int AuthStatement::numRowsAffected() const { return m_query.numRowsAffected(); }

  // Callers run this after their writes and before the audit entry, the notification and the
  // return. Because it throws on failure, none of those steps then happens, and nobody is told of
  // a change that might not last.
  void makeDurable(SqlConnection& sql, const char* what)
  {
    if (sql.makeTaskCommitsDurable())
      return;
    Torvik::Trace::error("AuthHandler::makeDurable # %s: could not make the committed change durable", what);
    throw std::runtime_error(std::string(what) + ": the change could not be made durable");
  }

  // The times bound by the statements here pass through this, so the stored `valid_until` and the
  // current time it is compared with are both in UTC.
  QVariant sqlTime(const QDateTime& utc) { return QVariant(utc.toUTC()); }

  QDateTime readUtc(const QVariant& value)
  {
    // A null column becomes an invalid time, which is how the rest of the code recognises a token
    // without an expiry.
    if (value.isNull())
      return {};
    // A value read without a zone arrives marked as local time. Relabelling keeps the clock
    // reading: 12:00 stays 12:00 UTC, where a conversion on a machine two hours ahead would give
    // 10:00 and end tokens too early.
    QDateTime time = value.toDateTime();
    if (!time.isValid())
      return {};
    // A time without a zone is stored UTC; one with a zone is converted.
    if (time.timeSpec() == Qt::LocalTime)
      time.setTimeSpec(Qt::UTC);
    return time.toUTC();
  }

  // An invalid time stays invalid, so a token without an expiry is also reported without one.
  QDateTime reported(const QDateTime& utc) { return utc.isValid() ? utc.toLocalTime() : QDateTime(); }

  QByteArray passwordSeed(const User& user) { return user.passwordHash.combined().toUtf8(); }

  // Each operation calls this once at its start and gives up with "not running" if anything is
  // absent. The shared pointers in the result keep the connection and the executors alive for as
  // long as a copy of it is held, for instance by a continuation.
  std::optional<AuthHandler::D::Services> AuthHandler::D::services() const
  {
    const auto engine = server.lock();
    if (!engine || !engine->sqlConnection() || !engine->passwordExecutor() || !engine->mainThreadExecutor())
      return std::nullopt;
    return Services{engine->sqlConnection(), engine->passwordExecutor(), engine->mainThreadExecutor(),
                    engine->settings()};
  }

  // The state lives in a shared `D` because continuations hold it as `self` and may finish after
  // the handler is gone. The users, the audit log and the owner are plain pointers inside it,
  // which the destructor clears.
  AuthHandler::AuthHandler(std::weak_ptr<StorageServer> server, UserManager& users, AuditLog& auditLog)
    : m_d(std::make_shared<D>())
  {
    m_d->server = std::move(server);
    m_d->users = &users;
    m_d->audit = &auditLog;
    m_d->owner = this;
    // Run once right away, since the timer first fires only after a whole interval; a server
    // restarted daily would otherwise never collect.
    runDbGarbageCollection();
    m_d->gcTimer = std::make_unique<QTimer>();
    m_d->gcTimer->setInterval(s_gcIntervalMs);
    // The lambda holds a plain `this`, so the timer must not outlive the handler; the destructor
    // therefore resets it before anything else. A `QTimer` fires only in a thread with a Qt event
    // loop.
    QObject::connect(m_d->gcTimer.get(), &QTimer::timeout, [this] { runDbGarbageCollection(); });
    m_d->gcTimer->start();
  }

  AuthHandler::~AuthHandler()
  {
    m_d->gcTimer.reset();
    // Continuations still in flight load `users` and `audit` afresh and test them for null. After
    // this they fail with "The server is not running" or skip the audit entry instead of following
    // a dangling pointer.
    std::unique_lock lock(m_d->ownerLock);
    m_d->owner = nullptr;
    m_d->users = nullptr;
    m_d->audit = nullptr;
  }

  int AuthHandler::longLoginTokenLifetime() const { return m_d->longLoginTokenLifetime; }

  int AuthHandler::loginTokenLifetime() const { return m_d->loginTokenLifetime; }

  // The pointer does not keep the executor alive, and it is null once the server is gone. Fetch it
  // when needed rather than storing it.
  Async::Executor* AuthHandler::passwordExecutor() const
  {
    auto server = m_d->server.lock();
    return server ? server->passwordExecutor().get() : nullptr;
  }

  void AuthHandler::setPasswordCheckObserverForTest(PasswordCheckObserver observer)
  {
    s_passwordCheckObserver.store(observer);
  }

  ServerDocumentPassword AuthHandler::D::dummyRecord()
  {
    // The record is kept per hash cost. If the cost goes from 10 to 12, the next call builds a new
    // record, because a check against the old one would take a different time from a check against
    // a newly set password.
    const int cost = ServerDocumentPassword::hashComplexity();
    // Held while the record is built, so simultaneous sign-ins wait for one record instead of each
    // hashing their own.
    std::lock_guard lock(dummyLock);
    if (dummyCost != cost || !dummyPassword.isDefined())
    {
      // Nobody knows this password: it is never written anywhere.
      ServerDocumentPassword record;
      record.setPassword(QString::fromLatin1(createRandomData("dummy", 32).toBase64()));
      dummyPassword = record;
      dummyCost = cost;
    }
    return dummyPassword;
  }

  // `record` is null when no account was found. That case, an undefined record and an empty
  // password all take the lower path, where the result of the comparison is dropped and the answer
  // is false whatever it was.
  bool AuthHandler::D::checkSignInPassword(const ServerDocumentPassword* record, const QString& password)
  {
    if (const PasswordCheckObserver observer = s_passwordCheckObserver.load())
      observer();
    if (record && record->isDefined() && !password.isEmpty())
      return record->passwordMatches(password);
    // Nothing to compare: hash once all the same, so that the refusal takes
    // as long as that of a wrong password and does not tell which addresses
    // have accounts.
    const ServerDocumentPassword dummy = dummyRecord();
    (void)dummy.passwordMatches(password.isEmpty() ? QStringLiteral("-") : password);
    return false;
  }

  // `count` is the number of random bytes mixed in, not the length of the result, which is always
  // the 32 bytes of a SHA3-256 digest. A negative count is taken as 0, and the result then depends
  // on the seed alone.
  QByteArray AuthHandler::createRandomData(QByteArray seed, int count)
  {
    seed.append(randomBytes(qMax(0, count)));
    return QCryptographicHash::hash(seed, QCryptographicHash::Sha3_256);
  }

  // The 16 random bytes make the token unpredictable even to someone who knows the seed. The
  // 32-byte digest becomes 43 characters of the URL alphabet, the one padding sign being left out.
  QString AuthHandler::createRandomToken(QByteArray seed)
  {
    seed.append(randomBytes(16));
    const QByteArray digest = QCryptographicHash::hash(seed, QCryptographicHash::Sha3_256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  }

  // ---- sign-in ----

  Async::Future<UserAndPlainToken> AuthHandler::D::loginImpl(const Services& services, std::shared_ptr<D> self,
                                                             User user, LoginFlags flags, LoginMethod method,
                                                             QByteArray address)
  {
    // The password, SAML and token sign-ins all end here once the user is known. The checks and
    // the hashing run on the password executor, and only the finished token moves on to the
    // database thread, which is thus not held up by hashing.
    const int maxAge = services.settings.maxPasswordAge();
    SqlConnection* sql = services.sql.get();
    return Async::via(services.password.get(),
                      [user, method, maxAge] {
                        // Makes no exception for the system account, unlike `validateOnDatabase`:
                        // its tokens can be validated, but a reserved account cannot obtain a
                        // login token here.
                        if (UserManager::isReservedUserId(user.id))
                          throw PermissionDeniedError("This user can't log in");
                        checkUserState(user);
                        // Password age matters only to those who signed in with a password; a
                        // maximum of 0 or less switches the rule off.
                        if (method == LoginMethod::Password && maxAge > 0)
                        {
                          if (!user.passwordTimestamp.isValid())
                            throw std::logic_error("No password timestamp available");
                          // The day on which the age reaches the maximum is already refused. With
                          // a maximum of 30, a password set on 1 March works through 30 March and
                          // is too old on 31 March.
                          if (daysSince(user.passwordTimestamp) >= maxAge)
                            throw PasswordExpiredError("Password is too old.");
                        }
                        PlainUserToken token;
                        token.plainToken = createRandomToken(passwordSeed(user));
                        token.hash = hashOf(token.plainToken);
                        return token;
                      })
      .via(sql)
      .thenValue([self, sql, user, flags, method, address](PlainUserToken&& token) {
        return self->storeLogin(*sql, user, token, flags, method, address);
      });
  }

  UserAndPlainToken AuthHandler::D::storeLogin(SqlConnection& sql, const User& user, const PlainUserToken& token,
                                               LoginFlags flags, LoginMethod method, const QByteArray& address)
  {
    // Read once, so the creation time, the expiry and the last login agree. With a lifetime of
    // 3600 seconds, a login at 10:00:00 is valid until 11:00:00.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const int lifetime = flags.testFlag(LoginFlag::Remember) ? longLoginTokenLifetime : loginTokenLifetime;
    const QDateTime validUntil = now.addSecs(lifetime);
    {
      AuthStatement insert(sql, s_insertLoginToken);
      insert.bind(token.hash.hash()).bind(user.id).bind(sqlTime(now)).bind(sqlTime(validUntil));
      insert.exec("AuthHandler::loginImpl");
    }
    UserManager* manager = users.load();
    if (!manager)
      throw std::runtime_error("The server is not running");
    manager->updateLastLoginSync(user.id, now);
    // Must precede the audit entry, the notification and the return: otherwise a client could hold
    // a token whose row did not survive a crash.
    makeDurable(sql, "AuthHandler::loginImpl");
    if (AuditLog* log = audit.load())
      log->logLogin(address, user, method);

    UserAndPlainToken result;
    result.user = user;
    result.token.hash = token.hash;
    result.token.userId = user.id;
    result.token.created = reported(now);
    result.token.validUntil = reported(validUntil);
    result.token.plainToken = token.plainToken;
    // Listeners are given a `UserToken`, not the result itself, which carries the clear token
    // meant for the client alone.
    const UserToken stored = result.token;
    withOwner([&](AuthHandler& handler) { handler.onTokenCreated.raise(stored); });
    return result;
  }

  Async::Future<UserAndPlainToken> AuthHandler::loginWithPassword(const QString& email, const QString& password,
                                                                  const QByteArray& clientAddress, LoginFlags flags)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<UserAndPlainToken>();
    // Refused before anything is looked up or logged.
    if (!services->settings.isPasswordAuthEnabled())
      return Async::makeFuture<UserAndPlainToken>(PermissionDeniedError("Password authentication is disabled"));
    UserManager* manager = m_d->users.load();
    std::shared_ptr<D> self = m_d;
    // An unknown address and a wrong password are one refusal, with one
    // text, after one password hash each: neither the answer nor its time
    // tells whether an address has an account.
    auto signIn =
      manager->findUserByEmail(email)
        .via(services->password.get())
        .thenTry([self, password](Async::Try<User>&& found) {
          // Only "not found" goes on as a missing user, so that a hash is still computed for it.
          // Any other failure, such as a database error, is rethrown as it is and not presented as
          // a wrong password.
          if (found.hasException() && !found.exception().get_exception<NotFoundError>())
            found.exception().throw_exception();
          const User* user = found.hasValue() ? &found.value() : nullptr;
          // The check must stay to the left of `!user`. With the operands swapped, an unknown
          // address would be refused without any hashing, and the shorter time would give it away.
          if (!self->checkSignInPassword(user ? &user->passwordHash : nullptr, password) || !user)
            throw PermissionDeniedError("Invalid username or password");
          return std::move(found).value();
        })
        .thenValue([self, services = *services, flags, clientAddress](User&& user) {
          return self->loginImpl(services, self, std::move(user), flags, LoginMethod::Password, clientAddress);
        })
        .thenError([self, clientAddress, email](Async::ExceptionWrapper&& error) -> UserAndPlainToken {
          // Being last in the chain, this sees failures of every earlier step: lookup, password,
          // account state, password age and storage. It records the failure and rethrows the same
          // error, so the caller's answer is unchanged.
          if (AuditLog* log = self->audit.load())
            log->logLoginFailure(clientAddress, LoginMethod::Password, email);
          error.throw_exception();
        });
    return D::deliver(std::move(signIn), *services);
  }

  Async::Future<UserAndPlainToken> AuthHandler::loginSamlUser(const QString& email, const QByteArray& clientAddress,
                                                              LoginFlags flags)
  {
    // The address alone selects the account here and no credential is checked, so the caller must
    // already have established the identity through SAML. An unknown address reaches the caller as
    // the lookup's own error.
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<UserAndPlainToken>();
    std::shared_ptr<D> self = m_d;
    auto signIn = m_d->users.load()
                    ->findUserByEmail(email)
                    .thenValue([self, services = *services, flags, clientAddress](User&& user) {
                      return self->loginImpl(services, self, std::move(user), flags, LoginMethod::Saml, clientAddress);
                    })
                    .thenError([self, clientAddress, email](Async::ExceptionWrapper&& error) -> UserAndPlainToken {
                      if (AuditLog* log = self->audit.load())
                        log->logLoginFailure(clientAddress, LoginMethod::Saml, email);
                      error.throw_exception();
                    });
    return D::deliver(std::move(signIn), *services);
  }

  Async::Future<UserAndPlainToken> AuthHandler::loginWithToken(const QString& token, const QByteArray& clientAddress,
                                                               LoginFlags flags)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<UserAndPlainToken>();
    std::shared_ptr<D> self = m_d;
    SqlConnection* sql = services->sql.get();
    // Exchanges a valid token for a new login token. The presented token is not removed, and its
    // validation may even extend it.
    auto signIn =
      self->presentedHash(*services, token)
        .via(sql)
        .thenValue([self, sql, token](TokenHash&& hash) {
          UserAndToken validated = self->validateOnDatabase(*sql, hash);
          self->rememberToken(token, hash);
          return validated;
        })
        .thenValue([self, services = *services, flags, clientAddress](UserAndToken&& validated) {
          return self->loginImpl(services, self, std::move(validated.user), flags, LoginMethod::Token, clientAddress);
        })
        .thenError([self, clientAddress](Async::ExceptionWrapper&& error) -> UserAndPlainToken {
          // Only a token was presented, so there is no address to record.
          if (AuditLog* log = self->audit.load())
            log->logLoginFailure(clientAddress, LoginMethod::Token, QString());
          error.throw_exception();
        });
    return D::deliver(std::move(signIn), *services);
  }

  Async::Future<User> AuthHandler::connectAsGuest(const QByteArray& clientAddress)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<User>();
    std::shared_ptr<D> self = m_d;
    auto guest = m_d->users.load()->guestUser().via(services->sql.get()).thenValue([self, clientAddress](User&& user) {
      // A guest gets no token, only the `User`, so this state check is the single condition for
      // being let in.
      checkUserState(user);
      UserManager* manager = self->users.load();
      if (!manager)
        throw std::runtime_error("The server is not running");
      const QDateTime now = QDateTime::currentDateTimeUtc();
      // The guest's last-login time is bookkeeping: a store that cannot take
      // it (a full disk) does not stop the guest, who is handed no row of
      // its own.
      try
      {
        // The returned user's `lastLogin` changes only after the store has accepted the time, so
        // it never shows a login that was not recorded.
        manager->updateLastLoginSync(user.id, now);
        user.lastLogin = now;
      }
      catch (const std::exception&)
      {
        Torvik::Trace::error("AuthHandler::connectAsGuest # Could not record the last login of the guest; the "
                             "login goes on");
      }
      if (AuditLog* log = self->audit.load())
        log->logLogin(clientAddress, user, LoginMethod::Guest);
      return std::move(user);
    });
    return D::deliver(std::move(guest), *services);
  }

  // ---- validation and logout ----

  UserAndToken AuthHandler::D::validateOnDatabase(SqlConnection& sql, const TokenHash& hash)
  {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    UserToken token;
    token.hash = hash;
    // -1 stands for a null `max_age`. It cannot be 0, because 0 is a real value that still makes
    // the token slide.
    qint64 maxAge = -1;
    {
      AuthStatement select(sql, s_selectValidToken);
      select.bind(hash.hash()).bind(sqlTime(now));
      select.exec("AuthHandler::validateToken");
      // Unknown and expired tokens both give no row and so get the same refusal.
      if (!select.next())
        throw PermissionDeniedError("Invalid token");
      token.userId = select.value(0).toInt();
      token.description = select.value(1).toString();
      token.created = readUtc(select.value(2));
      token.validUntil = readUtc(select.value(3));
      if (!select.value(4).isNull())
        maxAge = select.value(4).toLongLong();
    }
    UserManager* manager = users.load();
    if (!manager)
      throw std::runtime_error("The server is not running");
    UserAndToken result;
    // Users awaiting the confirmation of their address are found too, so
    // that the state check refuses them for what they lack ("User doesn't
    // have a confirmed email address") rather than as unknown users.
    result.user = manager->findUserSync(token.userId, UserManager::IncludeNotConfirmed);
    checkUserState(result.user);
    // The system account may use tokens: the administrative commands sign in
    // with a temporary token of it. Every other built-in account may not.
    if (UserManager::isReservedUserId(result.user.id) && result.user.id != UserManager::systemUserId())
      throw PermissionDeniedError("This user can't sign in");
    // Both conditions are needed. Giving a token without an expiry a `valid_until` would turn an
    // API token into a login token. With a `max_age` of 600, a use at 10:00 moves the expiry to
    // 10:10, and another at 10:08 moves it to 10:18.
    const bool slides = token.validUntil.isValid() && maxAge >= 0;
    if (slides)
    {
      token.validUntil = now.addSecs(maxAge);
      AuthStatement slide(sql, s_slideToken);
      slide.bind(sqlTime(token.validUntil)).bind(hash.hash());
      slide.exec("AuthHandler::validateToken");
    }
    token.created = reported(token.created);
    token.validUntil = reported(token.validUntil);
    result.token = token;
    if (slides)
      withOwner([&](AuthHandler& handler) { handler.onTokenUpdated.raise(token); });
    return result;
  }

  QByteArray AuthHandler::D::knownTokenKey(const QString& clearToken)
  {
    // Called under knownTokensLock.
    if (knownTokenSalt.isEmpty())
    {
      // The salt is made on first use and must then stay the same, as a new one would make every
      // remembered key unfindable. Keys are salted digests, so the table holds no clear tokens.
      knownTokenSalt.resize(32);
      QRandomGenerator::system()->generate(knownTokenSalt.begin(), knownTokenSalt.end());
    }
    return QCryptographicHash::hash(knownTokenSalt + clearToken.toUtf8(), QCryptographicHash::Sha256);
  }

  Async::Future<TokenHash> AuthHandler::D::presentedHash(const Services& services, const QString& clearToken)
  {
    {
      std::lock_guard lock(knownTokensLock);
      // A hit only saves computing the hash again; it says nothing about validity. The database is
      // still asked each time, so an entry left behind by an ended token lets nobody in.
      const auto known = knownTokens.constFind(knownTokenKey(clearToken));
      if (known != knownTokens.constEnd())
        return Async::makeFuture(TokenHash(*known));
    }
    return Async::via(services.password.get(), [clearToken] { return presentedHashOf(clearToken); });
  }

  void AuthHandler::D::rememberToken(const QString& clearToken, const TokenHash& hash)
  {
    std::lock_guard lock(knownTokensLock);
    const QByteArray key = knownTokenKey(clearToken);
    // Keeps one entry in the order list for each key in the table. A duplicate would later evict a
    // key that is still counted as newer. Callers come here only after validation has succeeded,
    // so invented tokens cannot push out real ones.
    if (knownTokens.contains(key))
      return;
    // Drops the entries inserted first, however recently they were used. With a limit of 2 and A
    // and B known, adding C removes A and leaves B and C.
    while (knownTokens.size() >= KnownTokenLimit && !knownTokenOrder.empty())
    {
      knownTokens.remove(knownTokenOrder.front());
      knownTokenOrder.pop_front();
    }
    knownTokens.insert(key, hash);
    knownTokenOrder.push_back(key);
  }

  Async::Future<UserAndToken> AuthHandler::validateToken(const QString& token)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<UserAndToken>();
    std::shared_ptr<D> self = m_d;
    SqlConnection* sql = services->sql.get();
    auto validated = self->presentedHash(*services, token).via(sql).thenValue([self, sql, token](TokenHash&& hash) {
      UserAndToken result = self->validateOnDatabase(*sql, hash);
      self->rememberToken(token, hash);
      return result;
    });
    return D::deliver(std::move(validated), *services);
  }

  Async::Future<UserAndToken> AuthHandler::validateTokenHash(const TokenHash& hash)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<UserAndToken>();
    std::shared_ptr<D> self = m_d;
    SqlConnection* sql = services->sql.get();
    // The caller already has the hash, so the password executor and the table of known tokens are
    // not involved.
    auto validated = Async::via(sql, [self, sql, hash] { return self->validateOnDatabase(*sql, hash); });
    return D::deliver(std::move(validated), *services);
  }

  Async::Future<Async::Unit> AuthHandler::logout(const QString& token, const ActingUser& acting)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<Async::Unit>();
    std::shared_ptr<D> self = m_d;
    SqlConnection* sql = services->sql.get();
    auto done = Async::via(services->password.get(), [token] { return hashOf(token); })
                  .via(sql)
                  .thenValue([self, sql, acting](TokenHash&& hash) {
                    int32_t owner = 0;
                    bool loginToken = false;
                    {
                      AuthStatement select(*sql, s_selectTokenOwner);
                      select.bind(hash.hash());
                      select.exec("AuthHandler::logout");
                      // An unknown token counts as already logged out: a second logout with the
                      // same token succeeds, without an audit entry or a notification.
                      if (!select.next())
                        return Async::Unit();
                      owner = select.value(0).toInt();
                      // Both values are read before the delete, since the audit entry and the
                      // notification need them afterwards. An expired login token still counts as
                      // a login token here.
                      loginToken = !select.value(1).isNull();
                    }
                    // Ending somebody else's token is the administrators' right.
                    if (owner != acting.user.id && !acting.user.admin)
                      throw PermissionDeniedError("Not allowed");
                    {
                      AuthStatement remove(*sql, s_deleteToken);
                      remove.bind(hash.hash());
                      remove.exec("AuthHandler::logout");
                    }
                    makeDurable(*sql, "AuthHandler::logout");
                    if (AuditLog* log = self->audit.load())
                      log->logLogout(acting, owner);
                    const TokenFlags kind = loginToken ? TokenFlag::ValidLoginTokens : TokenFlag::ApiTokens;
                    self->withOwner([&](AuthHandler& handler) { handler.onTokenRemoved.raise(hash, kind, owner); });
                    return Async::Unit();
                  });
    return D::deliver(std::move(done), *services);
  }

  int AuthHandler::D::endLoginTokens(SqlConnection& sql, int32_t userId, const std::optional<TokenHash>& kept)
  {
    // Collects every login token of the user, expired ones included, except the kept one. API
    // tokens are left out by the statement's condition.
    QList<TokenHash> ended;
    {
      AuthStatement select(sql, s_selectLoginTokensOfUser);
      select.bind(userId);
      select.exec("AuthHandler::endLoginTokens");
      while (select.next())
      {
        TokenHash hash;
        hash.setHash(select.value(0).toString());
        if (!kept || hash != *kept)
          ended << hash;
      }
    }
    // Nothing was changed, so there is nothing to make durable or to announce.
    if (ended.isEmpty())
      return 0;
    // Without a kept token one statement removes them all; with one, the rows go one by one by
    // hash so that the kept row is never touched.
    if (!kept)
    {
      AuthStatement remove(sql, s_deleteLoginTokensOfUser);
      remove.bind(userId);
      remove.exec("AuthHandler::endLoginTokens");
    }
    else
    {
      for (const TokenHash& hash : ended)
      {
        AuthStatement remove(sql, s_deleteToken);
        remove.bind(hash.hash());
        remove.exec("AuthHandler::endLoginTokens");
      }
    }
    makeDurable(sql, "AuthHandler::endLoginTokens");
    // Announced only after all rows are deleted and durable, so no listener hears of an ended
    // token whose row is still there.
    for (const TokenHash& hash : ended)
      withOwner([&](AuthHandler& handler) {
        handler.onTokenRemoved.raise(hash, TokenFlags(TokenFlag::ValidLoginTokens), userId);
      });
    // The kept token is not counted: of three login tokens with one kept, the result is 2.
    return int(ended.size());
  }

  int AuthHandler::D::countApiTokens(SqlConnection& sql, int32_t userId)
  {
    AuthStatement select(sql, s_countApiTokensOfUser);
    select.bind(userId);
    select.exec("AuthHandler::countApiTokens");
    // A `COUNT` query yields one row even when nothing matches, so a user without API tokens gets
    // 0 from the row itself.
    return select.next() ? select.value(0).toInt() : 0;
  }
} // namespace Tandel
