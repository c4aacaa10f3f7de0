// Tandel/accounts/AuthHandlerAdmin.cpp - administration of users, groups and
// memberships on behalf of an acting user. The checks run in the call, before
// anything asynchronous starts, so a refusal neither reaches the user manager
// nor writes an audit row; after a successful change exactly one audit event
// is written (the failed forced reset writes its own failure event).
#include <Tandel/accounts/AuthHandler.hpp>

#include <Tandel/accounts/AuthHandlerPrivate.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <fnmatch.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>

namespace Tandel
{
  namespace
  {
    /// Runs the checks; their exception becomes the failed future.
    template <typename T>
    std::optional<Async::Future<T>> refused(const std::function<void()>& checks)
    {
      // Turns a throwing check into a value the caller can return at once: an empty optional means
      // go on, a filled one is the already failed future. The checks run synchronously in this
      // call, so they may capture the caller's locals by reference and may also change them, as
      // createUser does with its fields.
      try
      {
        checks();
        return std::nullopt;
      }
      catch (...)
      {
        // The exception must be captured inside the handler, where it is still the current one.
        // Its type survives, so the caller of the operation sees the same PermissionDeniedError or
        // user state error that the check threw.
        return Async::makeFuture<T>(std::current_exception());
      }
    }

    void requireAdmin(const ActingUser& acting)
    {
      if (!acting.user.admin)
        throw PermissionDeniedError("Not allowed");
    }

    /// The field rules of a creation by a non-administrator (the
    /// administrator's fields pass unchanged).
    void rewriteCreateFields(UserFields& fields, const ActingUser& acting, const Settings& settings)
    {
      // Changes the fields in place, so it has to run before they are copied into any later step.
      // Example: a non-administrator giving only an address and a password leaves with
      // needEmailConfirmation true, and with approved false if approval is required.
      const bool admin = acting.user.admin;
      // The domain rule applies only when an address is given; an account without one skips it. An
      // empty pattern list matches nothing and therefore refuses each address a non-administrator
      // gives.
      if (!admin && fields.email && !AuthHandler::isEmailDomainAllowed(*fields.email, settings.whiteListDomains()))
        throw PermissionDeniedError("Email domain not allowed");
      if (fields.admin.value_or(false) && !admin)
        throw PermissionDeniedError("Not allowed");
      if (admin)
        return;
      if (settings.isAdminApprovalRequired())
      {
        // An explicit request for approval is refused rather than silently cleared. An absent or
        // false value passes and is then stored as an explicit false.
        if (fields.approved.value_or(false))
          throw PermissionDeniedError("Not allowed");
        fields.approved = false;
      }
      // Whoever gives an address must prove it is theirs, with or without a
      // password: a sign-in by SAML trusts a stored address, so an address
      // bound without confirmation would hand that account to its claimer.
      if (fields.email)
      {
        // Absent and true both become true; only an explicit false, an attempt to skip the
        // confirmation, is refused.
        if (fields.needEmailConfirmation.has_value() && !*fields.needEmailConfirmation)
          throw PermissionDeniedError("Not allowed");
        fields.needEmailConfirmation = true;
      }
    }

    void checkUpdateFields(int32_t id, const UserFields& fields, const ActingUser& acting)
    {
      // The state check comes first and holds for administrators too, so its error wins over "Not
      // allowed".
      checkUserState(acting.user);
      if (acting.user.admin)
      {
        // An administrator may clear the confirmation flag through an update but not set it: true
        // is refused, while false or absent passes.
        if (fields.needEmailConfirmation.value_or(false))
          throw PermissionDeniedError("Not allowed");
        return;
      }
      // For admin and approved only true is refused, so a form that sends them back as false still
      // works. For needEmailConfirmation and email the mere presence is refused, whatever the
      // value. Example: user 7 sending admin=false and a new password for id 7 passes; the same
      // fields for id 8 do not.
      if (fields.admin.value_or(false) || id != acting.user.id || fields.approved.value_or(false) ||
          fields.needEmailConfirmation.has_value() || fields.email.has_value())
        throw PermissionDeniedError("Not allowed");
    }

    /// What an operation without an audit event writes: nothing.
    struct NoAuditEvent
    {
      template <typename T>
      void operator()(AuditLog&, const T&) const
      {
      }
    };

    /// The shape of the administrative operations and the look-ups: the
    /// server must be running; `checks` run in the call, and their failure is
    /// the result, so a refusal reaches neither the user manager nor the
    /// audit log; then `start` asks the user manager, and after a success
    /// `audit` writes its one event. The result arrives on the main thread.
    /// `Private` is the handler's private part.
    template <typename T, typename Private, typename Start, typename Audit = NoAuditEvent>
    Async::Future<T> administer(const std::shared_ptr<Private>& d, const std::function<void()>& checks, Start start,
                                Audit audit = {})
    {
      // One snapshot of the services is taken up front and handed to deliver at the end, so the
      // whole operation works with the same set.
      const std::optional<typename Private::Services> services = d->services();
      if (!services)
        return Private::template notRunning<T>();
      if (auto failed = refused<T>(checks))
        return std::move(*failed);
      // The start callable runs within this call and is not stored, which is why the callers may
      // let it capture by reference. What it passes on to the user manager is read before the call
      // returns.
      Async::Future<T> started = start(*d->users.load());
      // Chosen at compile time: a look-up, which gives no audit callable, gets no extra
      // continuation at all.
      if constexpr (std::is_same_v<Audit, NoAuditEvent>)
        return Private::deliver(std::move(started), *services);
      else
      {
        // This step runs after the call may have returned, so it owns what it needs: the shared
        // private part and a copy of the audit callable. Audit callables must therefore capture by
        // value. As a thenValue step it is skipped when the change failed, so a failure writes no
        // event here.
        auto audited = std::move(started).thenValue([d, audit](T&& value) {
          // The log pointer is loaded when the change is done, not when it was requested. If it is
          // null by then, the event is dropped and the change still reports success.
          if (AuditLog* log = d->audit.load())
            audit(*log, value);
          return std::move(value);
        });
        return Private::deliver(std::move(audited), *services);
      }
    }

    // The administrator check comes first: a non-administrator gets "Not allowed" whatever the
    // state of the account.
    void requireActiveAdmin(const ActingUser& acting)
    {
      requireAdmin(acting);
      checkUserState(acting.user);
    }
  } // namespace

  bool AuthHandler::isEmailDomainAllowed(const QString& email, const QStringList& patterns)
  {
    const QString domain = email.split(QLatin1Char('@'), Qt::KeepEmptyParts).last();
    const QByteArray domainBytes = domain.toUtf8();
    // With flags 0 a star also matches dots: "*.example.org" accepts "mail.example.org" and
    // "a.b.example.org" but not "example.org" itself, which needs its own pattern. The first match
    // decides.
    for (const QString& pattern : patterns)
      if (fnmatch(pattern.toUtf8().constData(), domainBytes.constData(), 0) == 0)
        return true;
    return false;
  }

  Async::Future<UserAndEmailConfirmToken> AuthHandler::createUser(UserFields fields, const ActingUser& acting)
  {
    using Result = UserAndEmailConfirmToken;
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<Result>();
    // Written out instead of using administer, because the checks need the settings and rewrite
    // the fields. They must finish before pending is computed and before fields is copied into the
    // continuation below.
    if (auto failed = refused<Result>([&] {
          rewriteCreateFields(fields, acting, services->settings);
          checkUserState(acting.user);
        }))
      return std::move(*failed);

    std::shared_ptr<D> self = m_d;
    UserManager* users = m_d->users.load();
    SqlConnection* sql = services->sql.get();
    // True for a non-administrator's non-empty address, since the check has set the flag, and for
    // an administrator who asks for confirmation. An administrator's address without the flag goes
    // straight to createUser.
    const bool pending = fields.email && !fields.email->isEmpty() && fields.needEmailConfirmation.value_or(false);
    Async::Future<User> obtained =
      pending ? users->findNotConfirmedUser(*fields.email).thenTry([self, fields](Async::Try<User>&& found) {
        UserManager* manager = self->users.load();
        if (!manager)
          return Async::makeFuture<User>(std::runtime_error("The server is not running"));
        // An unconfirmed account with this address is overwritten with the new fields and keeps
        // its id.
        if (found.hasValue())
          return manager->updateUser(found.value().id, fields);
        // Only "not found" leads to a creation. Other errors of the search are passed on, so a
        // failed query is not mistaken for a free address.
        if (found.exception().is<NotFoundError>())
          return manager->createUser(fields);
        return Async::makeFuture<User>(found.exception());
      })
              : users->createUser(fields);

    // Moves the continuation to the database connection's executor. Both branches return a future,
    // because only one of them needs a further asynchronous step.
    auto created = std::move(obtained).via(sql).thenValue([self, acting](User&& user) {
      if (!user.needEmailConfirmation)
      {
        if (AuditLog* log = self->audit.load())
          log->logCreateUser(acting, user);
        // No confirmation is pending, so the token in the result stays empty.
        return Async::makeFuture(Result{std::move(user), QString()});
      }
      UserManager* manager = self->users.load();
      if (!manager)
        return Async::makeFuture<Result>(std::runtime_error("The server is not running"));
      // The registration is logged only once the token exists; if making the token fails, the
      // caller gets that error and no registration event is written.
      return manager->createEmailConfirmToken(user.id, user.email).thenValue([self, acting](Result&& result) {
        if (AuditLog* log = self->audit.load())
          log->logRegisterUser(acting, result.user);
        return std::move(result);
      });
    });
    return D::deliver(std::move(created), *services);
  }

  // Ends no login tokens; fields that hold a new password belong to changePassword.
  Async::Future<User> AuthHandler::updateUser(int32_t id, UserFields fields, const ActingUser& acting)
  {
    return administer<User>(
      m_d, [&] { checkUpdateFields(id, fields, acting); },
      [&](UserManager& users) { return users.updateUser(id, fields); },
      [acting, fields](AuditLog& log, const User& user) { log.logUpdateUser(acting, user, fields); });
  }

  Async::Future<PasswordChange> AuthHandler::changePassword(int32_t id, UserFields fields, const ActingUser& acting,
                                                            const QString& callerToken)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<PasswordChange>();
    if (auto failed = refused<PasswordChange>([&] { checkUpdateFields(id, fields, acting); }))
      return std::move(*failed);
    std::shared_ptr<D> self = m_d;
    SqlConnection* sql = services->sql.get();
    // Only the own token of a user who changes the own password stays; the
    // token's lookup hash is made on the password executor.
    const bool keepsCaller =
      !callerToken.isEmpty() && acting.user.id == id && callerToken.toUtf8().size() <= TokenHash::maxClearTokenBytes;
    // Three stages in a fixed order: store the change, hash the caller's token on the password
    // executor, then end the sign-ins on the database executor. If the update fails, the later
    // stages are skipped and the existing login tokens remain.
    auto changed = m_d->users.load()
                     ->updateUser(id, fields)
                     .via(services->password.get())
                     .thenValue([keepsCaller, callerToken](User&& user) {
                       // Stays empty unless the caller's token is to be spared; endLoginTokens
                       // receives it as the one exception.
                       std::optional<TokenHash> kept;
                       if (keepsCaller)
                         kept = TokenHash(callerToken);
                       return std::make_pair(std::move(user), std::move(kept));
                     })
                     .via(sql)
                     .thenValue([self, sql, acting, fields](std::pair<User, std::optional<TokenHash>>&& stored) {
                       PasswordChange change;
                       change.user = std::move(stored.first);
                       AuditLog* log = self->audit.load();
                       // Written before the tokens are deleted, so the stored password change is
                       // on record even if the deletion throws. The ended sign-ins get an event of
                       // their own below, because their counts are known only afterwards.
                       if (log)
                         log->logUpdateUser(acting, change.user, fields);
                       change.endedLoginTokens = self->endLoginTokens(*sql, change.user.id, stored.second);
                       change.keptApiTokens = D::countApiTokens(*sql, change.user.id);
                       change.keptCallerToken = stored.second.has_value();
                       if (log)
                         log->logSignInsEnded(acting, change.user.id, change.endedLoginTokens, change.keptApiTokens,
                                              change.keptCallerToken);
                       return change;
                     });
    return D::deliver(std::move(changed), *services);
  }

  Async::Future<Async::Unit> AuthHandler::deleteUser(int32_t id, const ActingUser& acting)
  {
    // The audit callable copies acting and id, since it runs after this call's references may be
    // gone. The deletion returns no record, so the id is all there is to log.
    return administer<Async::Unit>(
      m_d, [&] { requireActiveAdmin(acting); }, [&](UserManager& users) { return users.deleteUser(id); },
      [acting, id](AuditLog& log, Async::Unit) { log.logDeleteUser(acting, id); });
  }

  Async::Future<User> AuthHandler::forcePasswordReset(int32_t id, const ActingUser& acting)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<User>();
    if (auto failed = refused<User>([&] { requireActiveAdmin(acting); }))
      return std::move(*failed);
    std::shared_ptr<D> self = m_d;
    // Uses thenTry rather than administer's success-only step, because a failed reset has to be
    // logged as well.
    auto reset = m_d->users.load()->forcePasswordReset(id).thenTry([self, acting, id](Async::Try<User>&& result) {
      AuditLog* log = self->audit.load();
      if (result.hasValue())
      {
        if (log)
          log->logForcedPasswordReset(acting, result.value().id);
        return std::move(result).value();
      }
      if (log)
      {
        // Null when the failure is not derived from std::exception; the failure event is then
        // written with an empty message.
        const std::exception* error = result.exception().get_exception<std::exception>();
        log->logForcedPasswordResetFailure(acting, id, error ? QString::fromUtf8(error->what()) : QString());
      }
      // Asking a failed result for its value throws the stored error again, so the caller still
      // sees the original failure after it was logged.
      return std::move(result).value();
    });
    return D::deliver(std::move(reset), *services);
  }

  // ---- look-ups: the requester's state, then the user manager ----

  Async::Future<User> AuthHandler::findUserById(int32_t id, const User& requester)
  {
    // Unlike the changes, the look-ups ask only for an acceptable user state, not for
    // administrator rights, and pass no audit callable.
    return administer<User>(
      m_d, [&] { checkUserState(requester); }, [&](UserManager& users) { return users.findUserById(id); });
  }

  Async::Future<std::vector<User>> AuthHandler::listUsers(const User& requester)
  {
    return administer<std::vector<User>>(
      m_d, [&] { checkUserState(requester); }, [](UserManager& users) { return users.listUsers(); });
  }

  Async::Future<Group> AuthHandler::findGroupById(int32_t id, const User& requester)
  {
    return administer<Group>(
      m_d, [&] { checkUserState(requester); }, [&](UserManager& users) { return users.findGroupById(id); });
  }

  Async::Future<std::vector<Group>> AuthHandler::listGroups(const User& requester)
  {
    return administer<std::vector<Group>>(
      m_d, [&] { checkUserState(requester); }, [](UserManager& users) { return users.listGroups(); });
  }

  Async::Future<std::vector<User>> AuthHandler::groupMembers(int32_t id, const User& requester)
  {
    return administer<std::vector<User>>(
      m_d, [&] { checkUserState(requester); }, [&](UserManager& users) { return users.groupMembers(id); });
  }

  // ---- groups and memberships: administrators only ----

  Async::Future<Group> AuthHandler::createGroup(GroupFields fields, const ActingUser& acting)
  {
    // Logs the group as the user manager returned it, which includes the id it was given.
    return administer<Group>(
      m_d, [&] { requireActiveAdmin(acting); }, [&](UserManager& users) { return users.createGroup(fields); },
      [acting](AuditLog& log, const Group& group) { log.logCreateGroup(acting, group); });
  }

  Async::Future<Group> AuthHandler::updateGroup(int32_t id, GroupFields fields, const ActingUser& acting)
  {
    // Logs the requested fields with the group's id, so the event shows what was asked to change
    // rather than the whole group.
    return administer<Group>(
      m_d, [&] { requireActiveAdmin(acting); }, [&](UserManager& users) { return users.updateGroup(id, fields); },
      [acting, fields](AuditLog& log, const Group& group) { log.logUpdateGroup(acting, group.id, fields); });
  }

  Async::Future<Async::Unit> AuthHandler::deleteGroup(int32_t id, const ActingUser& acting)
  {
    return administer<Async::Unit>(
      m_d, [&] { requireActiveAdmin(acting); }, [&](UserManager& users) { return users.deleteGroup(id); },
      [acting, id](AuditLog& log, Async::Unit) { log.logDeleteGroup(acting, id); });
  }

  Async::Future<Async::Unit> AuthHandler::addUserToGroup(int32_t userId, int32_t groupId, const ActingUser& acting)
  {
    // Mind the order of the two ids: the user manager takes the user first, the audit log the
    // group first. Both are int32_t, so the compiler would not notice a swap.
    return administer<Async::Unit>(
      m_d, [&] { requireActiveAdmin(acting); },
      [&](UserManager& users) { return users.addUserToGroup(userId, groupId); },
      [acting, userId, groupId](AuditLog& log, Async::Unit) { log.logAddGroupMember(acting, groupId, userId); });
  }

  Async::Future<Async::Unit> AuthHandler::removeUserFromGroup(int32_t userId, int32_t groupId, const ActingUser& acting)
  {
    return administer<Async::Unit>(
      m_d, [&] { requireActiveAdmin(acting); },
      [&](UserManager& users) { return users.removeUserFromGroup(userId, groupId); },
      [acting, userId, groupId](AuditLog& log, Async::Unit) { log.logRemoveGroupMember(acting, groupId, userId); });
  }
} // namespace Tandel
