// Callory/requests/Login.cpp - password, token and SAML logins and logout.
//
// The engine checks the credentials, issues and deletes the tokens and
// writes the audit log; this file picks the engine operation of a body and
// answers its outcome once. A login counts in the engine server's one
// refusal throttle (shared with the engine's handshake) under the caller's
// address, its subject (the account named, or the first characters of the
// token) and the pair of both: after a few refusals of the address or the
// pair, a login from it that comes before its delay has passed is answered
// "too many requests" with the wait, without a check, so guessing in
// parallel is no faster and costs no hashing. The subject's refusals never
// refuse a login from an address that has not failed against it: they
// only space the checks of the account (a short wait on a main-thread
// timer), so its owner gets in while others guess. The server-wide count
// slows only addresses past their own free refusals. The throttle is
// touched on the main thread only. No password and no token is written to
// a log line: the trace lines name the request id only.
#include <Callory/core/CalloryPrivate.hpp>

#include <Callory/base/RestapiError.hpp>
#include <Callory/base/UserJson.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Executor.hpp>
#include <Async/Future.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TracePeerText.hpp>

#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QTimer>

#include <functional>
#include <memory>
#include <stdexcept>

namespace Callory
{
  namespace
  {
    const char* const loginModule = "Callory";

    const QString keyEmail = QStringLiteral("email");
    const QString keyPassword = QStringLiteral("password");
    const QString keyToken = QStringLiteral("token");
    const QString keyRemember = QStringLiteral("remember");

    /// Answers an error from the main thread, unless the object is gone by
    /// then (answers belong to the main thread).
    void answerErrorLater(Callory& callory, std::weak_ptr<int> alive, int requestId, GoErrorCodeEnum code,
                          QString message)
    {
      callory.mainThreadExecutor()->add(
        [&callory, alive = std::move(alive), requestId, code, message = std::move(message)] {
          if (!alive.expired())
            callory.sendErrorStatus(requestId, code, message);
        });
    }

    /// Whether `params` has exactly the keys `required`, and optionally
    /// "remember" besides.
    bool hasKeySet(const Callory::VariantMap& params, std::initializer_list<QString> required)
    {
      for (const QString& key : required)
        if (!params.contains(key))
          return false;
      const int count = int(required.size());
      return params.size() == count || (params.size() == count + 1 && params.contains(keyRemember));
    }

    /// "remember" as a Qt variant converts it (false when absent).
    Tandel::LoginFlags flagsOf(const Callory::VariantMap& params)
    {
      Tandel::LoginFlags flags;
      if (params.value(keyRemember).toBool())
        flags |= Tandel::LoginFlag::Remember;
      return flags;
    }

    /// The status and text of a failed password or token login.
    struct LoginRefusal
    {
      GoErrorCodeEnum code = ERR_CODE_INTERNAL_SERVER_ERROR;
      QString message;
    };

    LoginRefusal loginRefusalOf(const Async::ExceptionWrapper& error, bool passwordLogin)
    {
      try
      {
        error.throw_exception();
      }
      catch (const Tandel::PasswordExpiredError& e)
      {
        return {passwordLogin ? ERR_CODE_FORBIDDEN : ERR_CODE_UNAUTHORIZED, QString::fromUtf8(e.what())};
      }
      catch (const Tandel::PermissionDeniedError& e)
      {
        return {ERR_CODE_UNAUTHORIZED, QString::fromUtf8(e.what())};
      }
      catch (const Tandel::NotFoundError& e)
      {
        return {ERR_CODE_UNAUTHORIZED, QString::fromUtf8(e.what())};
      }
      catch (const std::exception& e)
      {
        return {ERR_CODE_INTERNAL_SERVER_ERROR, QString::fromUtf8(e.what())};
      }
      catch (...)
      {
        return {ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Unknown error")};
      }
    }

    using LoginStart = std::function<Async::Future<Tandel::UserAndPlainToken>()>;
    using LoginAnswer = std::function<QJsonObject(const Tandel::UserAndPlainToken&)>;

    /// Runs one password or token login counted under the caller's address
    /// and its subject (the account, or the token's key): on the main
    /// thread it asks the throttle for leave, answers "too many requests"
    /// with the wait while the address's or the pair's delay runs, else
    /// starts the engine's login, after the subject's short wait when it has
    /// one; a refusal of the credentials is counted before it is answered.
    /// The server's own faults (status 1) are not counted.
    void runThrottledLogin(Callory& callory, std::weak_ptr<int> alive, int requestId, QByteArray address,
                           QByteArray subject, LoginStart start, LoginAnswer answer, bool passwordLogin)
    {
      Async::Executor* main = callory.mainThreadExecutor();
      main->add([&callory, main, alive = std::move(alive), requestId, address = std::move(address),
                 subject = std::move(subject), start = std::move(start), answer = std::move(answer),
                 passwordLogin]() mutable {
        if (alive.expired())
          return;
        Tandel::RefusalThrottle* throttle = callory.server().refusalThrottle();
        const Tandel::RefusalThrottle::SignInLeave leave =
          throttle ? throttle->admitSignIn(address, subject) : Tandel::RefusalThrottle::SignInLeave{};
        if (leave.refused)
        {
          Torvik::Trace::trace(loginModule, Torvik::Trace::DEBUG,
                               "Callory::login # requestId: %d refused for %d ms after refused logins", requestId,
                               leave.waitMs);
          return callory.sendRetryLater(requestId, leave.waitMs,
                                        QStringLiteral("Too many failed logins, try again later"));
        }
        auto check = [&callory, main, alive, requestId, address, subject, start = std::move(start),
                      answer = std::move(answer), passwordLogin] {
          if (alive.expired())
            return;
          start().via(main).thenTry([&callory, alive, requestId, address, subject, answer,
                                     passwordLogin](Async::Try<Tandel::UserAndPlainToken>&& result) {
            if (alive.expired())
              return;
            if (result.hasValue())
            {
              callory.sendJson(requestId, answer(result.value()));
              return;
            }
            const LoginRefusal refusal = loginRefusalOf(result.exception(), passwordLogin);
            if (refusal.code != ERR_CODE_INTERNAL_SERVER_ERROR)
            {
              if (Tandel::RefusalThrottle* counted = callory.server().refusalThrottle())
                counted->noteSignInRefusal(address, subject);
            }
            callory.sendErrorStatus(requestId, refusal.code, refusal.message);
          });
        };
        if (leave.waitMs <= 0)
          return check();
        // The account's checks are spaced: this one runs in its turn, on a
        // timer of the main thread, whatever the answer will be.
        QTimer::singleShot(leave.waitMs, &callory, std::move(check));
      });
    }

    /// Tags a failure of one step of the SAML login with its status.
    [[noreturn]] void rethrowWithCode(const Async::ExceptionWrapper& error, GoErrorCodeEnum code)
    {
      if (error.get_exception<RestapiError>())
        error.throw_exception();
      throw RestapiError(QString::fromStdString(error.what()), code);
    }

    /// Status 6 for a refusal of the engine, else 1.
    [[noreturn]] void rethrowSamlLoginFailure(const Async::ExceptionWrapper& error)
    {
      rethrowWithCode(error, error.get_exception<Tandel::PermissionDeniedError>() ? ERR_CODE_FORBIDDEN
                                                                                  : ERR_CODE_INTERNAL_SERVER_ERROR);
    }
  } // namespace

  void Callory::login(Request request, QString params)
  {
    Torvik::Trace::trace(loginModule, Torvik::Trace::DEBUG, "Callory::login # requestId: %d", request.requestId);
    VariantMap map;
    if (!jsonToVariantMap(params, map))
    {
      answerErrorLater(*this, m_d->listenerToken, request.requestId, ERR_CODE_BAD_REQUEST,
                       QStringLiteral("Invalid JSON"));
      return;
    }
    login(request, map);
  }

  void Callory::login(const Request& request, const VariantMap& params)
  {
    if (hasKeySet(params, {keyEmail, keyPassword}))
    {
      const QString email = params.value(keyEmail).toString();
      if (email.isEmpty())
        return answerErrorLater(*this, m_d->listenerToken, request.requestId, ERR_CODE_BAD_REQUEST,
                                QStringLiteral("Empty email"));
      const QString password = params.value(keyPassword).toString();
      if (password.isEmpty())
        return answerErrorLater(*this, m_d->listenerToken, request.requestId, ERR_CODE_BAD_REQUEST,
                                QStringLiteral("Empty password"));
      loginWithPassword(request.requestId, request.remoteAddr, email, password, flagsOf(params));
      return;
    }
    if (hasKeySet(params, {keyToken}))
    {
      const QString token = params.value(keyToken).toString();
      if (token.isEmpty())
        return answerErrorLater(*this, m_d->listenerToken, request.requestId, ERR_CODE_BAD_REQUEST,
                                QStringLiteral("Empty token"));
      loginWithToken(request, token, flagsOf(params));
      return;
    }
    answerErrorLater(*this, m_d->listenerToken, request.requestId, ERR_CODE_BAD_REQUEST,
                     QStringLiteral("Login request must have either email and password or token"));
  }

  void Callory::loginWithPassword(int requestId, const QByteArray& clientAddress, const QString& email,
                                  const QString& password, Tandel::LoginFlags flags)
  {
    Tandel::TandelServer& server = m_d->server;
    runThrottledLogin(
      *this, m_d->listenerToken, requestId, clientAddress, Tandel::RefusalThrottle::accountKey(email),
      [&server, email, password, clientAddress, flags] {
        Tandel::AuthHandler* auth = server.authHandler();
        return auth ? auth->loginWithPassword(email, password, clientAddress, flags)
                    : Async::makeFuture<Tandel::UserAndPlainToken>(
                        std::runtime_error("The server is not ready to check passwords"));
      },
      [](const Tandel::UserAndPlainToken& login) { return serializeUserAndPlainToken(login); }, true);
  }

  void Callory::loginWithToken(const Request& request, const QString& token, Tandel::LoginFlags flags)
  {
    Tandel::TandelServer& server = m_d->server;
    const QByteArray clientAddress = request.remoteAddr;
    runThrottledLogin(
      *this, m_d->listenerToken, request.requestId, clientAddress, Tandel::RefusalThrottle::tokenKey(token),
      [&server, token, clientAddress, flags] {
        Tandel::AuthHandler* auth = server.authHandler();
        return auth ? auth->loginWithToken(token, clientAddress, flags)
                    : Async::makeFuture<Tandel::UserAndPlainToken>(
                        std::runtime_error("The server is not ready to check access tokens"));
      },
      [](const Tandel::UserAndPlainToken& login) { return serializeTokenAndUser(login.token.plainToken, login.user); },
      false);
  }

  void Callory::samlLogin(Request request, QString params)
  {
    Torvik::Trace::trace(loginModule, Torvik::Trace::DEBUG, "Callory::samlLogin # requestId: %d", request.requestId);
    VariantMap map;
    if (!jsonToVariantMap(params, map))
    {
      answerErrorLater(*this, m_d->listenerToken, request.requestId, ERR_CODE_BAD_REQUEST,
                       QStringLiteral("Invalid JSON"));
      return;
    }
    samlLogin(request, map);
  }

  void Callory::samlLogin(const Request& request, const VariantMap& params)
  {
    const int requestId = request.requestId;
    if (!hasKeySet(params, {keyEmail}))
      return answerErrorLater(*this, m_d->listenerToken, requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                              QStringLiteral("Unexpected parameters to the SAML login"));
    const QString email = params.value(keyEmail).toString();
    if (email.isEmpty())
      return answerErrorLater(*this, m_d->listenerToken, requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                              QStringLiteral("Empty email in SAML login"));
    const Tandel::LoginFlags flags = flagsOf(params);
    const QByteArray clientAddress = request.remoteAddr;
    Tandel::TandelServer& server = m_d->server;
    Tandel::UserManager* users = server.userManager();
    Tandel::AuthHandler* auth = server.authHandler();
    Async::Executor* main = mainThreadExecutor();
    const std::weak_ptr<int> alive = m_d->listenerToken;
    if (!users || !auth)
      return answerErrorLater(*this, alive, requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                              QStringLiteral("The server is not ready to log users in"));

    // The lookup's answer is read on the main thread, where the settings
    // that decide about a sign-up live.
    users->findUserByEmail(email)
      .via(main)
      .thenTry([&server, users, alive, email](Async::Try<Tandel::User>&& found) -> Async::Future<Tandel::User> {
        if (found.hasValue())
          return Async::makeFuture(std::move(found).value());
        if (!found.exception().get_exception<Tandel::NotFoundError>())
          rethrowWithCode(found.exception(), ERR_CODE_INTERNAL_SERVER_ERROR);
        if (alive.expired())
          throw std::runtime_error("The REST service has stopped");
        // The identity provider vouches for the address, not for its right
        // to an account here: a sign-up follows the server's sign-up rules.
        const Tandel::Settings& settings = server.settings();
        if (!settings.isSamlSignUpEnabled())
          throw RestapiError(QStringLiteral("Sign-up is disabled"), ERR_CODE_FORBIDDEN);
        if (!Tandel::AuthHandler::isEmailDomainAllowed(email, settings.whiteListDomains()))
          throw RestapiError(QStringLiteral("Email domain not allowed"), ERR_CODE_FORBIDDEN);
        Torvik::Trace::trace(loginModule, Torvik::Trace::DEBUG, "SAML User %s not found, creating new one",
                             Torvik::Trace::escapedPeerText(email).constData());
        Tandel::UserFields fields;
        fields.fullName = email;
        fields.email = email;
        fields.admin = false;
        fields.blocked = false;
        // A server that wants each new account approved by an administrator
        // wants it for SAML sign-ups too, as for registrations.
        if (settings.isAdminApprovalRequired())
          fields.approved = false;
        return users->createUser(fields).thenError([](const Async::ExceptionWrapper& error) -> Tandel::User {
          rethrowWithCode(error, ERR_CODE_INTERNAL_SERVER_ERROR);
        });
      })
      .thenValue([auth, clientAddress, flags](Tandel::User&& user) {
        return auth->loginSamlUser(user.email, clientAddress, flags)
          .thenError(
            [](const Async::ExceptionWrapper& error) -> Tandel::UserAndPlainToken { rethrowSamlLoginFailure(error); });
      })
      .via(main)
      .thenTry([this, alive, requestId](Async::Try<Tandel::UserAndPlainToken>&& result) {
        if (alive.expired())
          return;
        if (result.hasValue())
          return sendJson(requestId, serializeUserAndPlainToken(result.value()));
        const RestapiError* tagged = result.exception().get_exception<RestapiError>();
        sendErrorStatus(requestId, tagged ? tagged->code() : ERR_CODE_INTERNAL_SERVER_ERROR,
                        QString::fromStdString(result.exception().what()));
      });
  }

  void Callory::logout(Request request, QString params)
  {
    Torvik::Trace::trace(loginModule, Torvik::Trace::DEBUG, "Callory::logout # requestId: %d", request.requestId);
    VariantMap map;
    if (!jsonToVariantMap(params, map))
    {
      answerErrorLater(*this, m_d->listenerToken, request.requestId, ERR_CODE_BAD_REQUEST,
                       QStringLiteral("Invalid JSON"));
      return;
    }
    logout(request, map);
  }

  void Callory::logout(const Request& request, const VariantMap& params)
  {
    const int requestId = request.requestId;
    QString revoked = QString::fromUtf8(request.authToken);
    if (params.contains(keyToken))
    {
      revoked = params.value(keyToken).toString();
      if (revoked.isEmpty())
        return answerErrorLater(*this, m_d->listenerToken, requestId, ERR_CODE_BAD_REQUEST,
                                QStringLiteral("Empty token"));
    }
    Tandel::AuthHandler* auth = m_d->server.authHandler();
    const std::weak_ptr<int> alive = m_d->listenerToken;
    if (!auth)
      return answerErrorLater(*this, alive, requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                              QStringLiteral("The server is not ready to check access tokens"));
    Async::Executor* main = mainThreadExecutor();
    // Only a logged-in caller may log out, and the engine decides whose
    // tokens the caller may end.
    auth->validateToken(QString::fromUtf8(request.authToken))
      .thenValue([auth, revoked, address = request.remoteAddr](Tandel::UserAndToken&& caller) {
        return auth->logout(revoked, Tandel::ActingUser(std::move(caller.user), address));
      })
      .via(main)
      .thenTry([this, alive, requestId](Async::Try<Async::Unit>&& result) {
        if (alive.expired())
          return;
        if (result.hasValue())
          return sendOkStatus(requestId);
        const bool refused = result.exception().get_exception<Tandel::PermissionDeniedError>() != nullptr;
        sendErrorStatus(requestId, refused ? ERR_CODE_FORBIDDEN : ERR_CODE_INTERNAL_SERVER_ERROR,
                        QString::fromStdString(result.exception().what()));
      });
  }
} // namespace Callory
