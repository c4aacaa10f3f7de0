// Tandel/accounts/AuthHandlerApiTokens.cpp - API tokens: creation, listing,
// new descriptions, deletion, and the administrators' bulk deletion of a
// user's tokens of chosen kinds.
#include <Tandel/accounts/AuthHandler.hpp>

#include <Tandel/accounts/AuthHandlerPrivate.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <QtCore/QByteArray>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    constexpr char s_insertApiToken[] =
      "INSERT INTO access_tokens (token_hash, description, user_id, created) VALUES (?, ?, ?, ?)";
    constexpr char s_selectApiToken[] =
      "SELECT user_id, created FROM access_tokens WHERE token_hash = ? AND valid_until IS NULL";
    constexpr char s_updateDescription[] = "UPDATE access_tokens SET description = ? WHERE token_hash = ?";
    constexpr char s_deleteApiToken[] = "DELETE FROM access_tokens WHERE token_hash = ?";
    constexpr char s_listTokens[] = "SELECT token_hash, description, created, valid_until FROM access_tokens "
                                    "WHERE user_id = ?";
    constexpr char s_deleteTokens[] = "DELETE FROM access_tokens WHERE user_id = ?";

    /// The kinds of a selection, the bits other than 1, 2 and 4 dropped.
    TokenFlags kinds(TokenFlags flags)
    {
      return flags & TokenFlags(uint32_t(TokenFlag::ApiTokens) | uint32_t(TokenFlag::ValidLoginTokens) |
                                uint32_t(TokenFlag::ExpiredLoginTokens));
    }

    /// The condition that selects the kinds, appended to "user_id = ?"; only
    /// fixed fragments, the time is a bound value. Empty for every kind.
    struct Selection
    {
      QByteArray condition;
      bool bindsTime = false;
    };

    Selection selectionOf(TokenFlags flags)
    {
      const bool api = flags.testFlag(TokenFlag::ApiTokens);
      const bool valid = flags.testFlag(TokenFlag::ValidLoginTokens);
      const bool expired = flags.testFlag(TokenFlag::ExpiredLoginTokens);
      if (api && valid && expired)
        return {};
      if (valid && expired)
        return {" AND (valid_until IS NOT NULL)", false};
      QList<QByteArray> parts;
      if (api)
        parts << "valid_until IS NULL";
      if (valid)
        parts << "valid_until >= ?";
      if (expired)
        parts << "valid_until < ?";
      QByteArray joined;
      for (const QByteArray& part : parts)
        joined += (joined.isEmpty() ? QByteArray() : QByteArray(" OR ")) + part;
      return {" AND (" + joined + ")", valid || expired};
    }

    /// The state check as a failed future, or none when it passes.
    template <typename T>
    std::optional<Async::Future<T>> failedState(const User& user)
    {
      try
      {
        checkUserState(user);
        return std::nullopt;
      }
      catch (...)
      {
        return Async::makeFuture<T>(std::current_exception());
      }
    }
  } // namespace

  Async::Future<PlainUserToken> AuthHandler::createApiToken(const QString& description, const User& owner,
                                                            const ActingUser& acting)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<PlainUserToken>();
    if (auto failed = failedState<PlainUserToken>(acting.user))
      return std::move(*failed);
    if (UserManager::isReservedUserId(acting.user.id))
      return Async::makeFuture<PlainUserToken>(PermissionDeniedError("This user can't create API tokens"));
    if (UserManager::isReservedUserId(owner.id))
      return Async::makeFuture<PlainUserToken>(PermissionDeniedError("This user can't have API tokens"));
    if (!acting.user.admin && acting.user.id != owner.id)
      return Async::makeFuture<PlainUserToken>(PermissionDeniedError("Not allowed"));
    std::shared_ptr<D> self = m_d;
    SqlConnection* sql = services->sql.get();
    const QByteArray seed = passwordSeed(acting.user);
    auto created = Async::via(services->password.get(),
                              [seed] {
                                PlainUserToken token;
                                token.plainToken = createRandomToken(seed);
                                token.hash = TokenHash(token.plainToken);
                                if (token.hash.hash().isEmpty())
                                  throw std::runtime_error("Could not hash the token");
                                return token;
                              })
                     .via(sql)
                     .thenValue([self, sql, description, owner, acting](PlainUserToken&& token) {
                       const QDateTime now = QDateTime::currentDateTimeUtc();
                       {
                         AuthStatement insert(*sql, s_insertApiToken);
                         insert.bind(token.hash.hash()).bind(description).bind(owner.id).bind(sqlTime(now));
                         insert.exec("AuthHandler::createApiToken");
                       }
                       makeDurable(*sql, "AuthHandler::createApiToken");
                       token.description = description;
                       token.userId = owner.id;
                       token.created = reported(now);
                       const UserToken stored = token;
                       if (AuditLog* log = self->audit.load())
                         log->logCreateApiToken(acting, owner, stored);
                       self->withOwner([&](AuthHandler& handler) { handler.onTokenCreated.raise(stored); });
                       return std::move(token);
                     });
    return D::deliver(std::move(created), *services);
  }

  Async::Future<std::vector<UserToken>> AuthHandler::listTokens(int32_t ownerId, const User& requester,
                                                                TokenFlags flags)
  {
    using Tokens = std::vector<UserToken>;
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<Tokens>();
    if (!requester.admin && requester.id != ownerId)
      return Async::makeFuture<Tokens>(PermissionDeniedError("Not allowed"));
    if (auto failed = failedState<Tokens>(requester))
      return std::move(*failed);
    SqlConnection* sql = services->sql.get();
    auto listed = Async::via(sql, [sql, ownerId, flags] {
      const TokenFlags selected = kinds(flags);
      if (selected.isEmpty())
        throw std::invalid_argument("listTokens wasn't given any flags");
      const Selection selection = selectionOf(selected);
      const QByteArray text = QByteArray(s_listTokens) + selection.condition;
      AuthStatement select(*sql, text.constData());
      select.bind(ownerId);
      if (selection.bindsTime)
      {
        const QVariant now = sqlTime(QDateTime::currentDateTimeUtc());
        if (selected.testFlag(TokenFlag::ValidLoginTokens))
          select.bind(now);
        if (selected.testFlag(TokenFlag::ExpiredLoginTokens))
          select.bind(now);
      }
      select.exec("AuthHandler::listTokens");
      Tokens tokens;
      while (select.next())
      {
        UserToken token;
        token.hash.setHash(select.value(0).toString());
        token.description = select.value(1).toString();
        token.userId = ownerId;
        token.created = reported(readUtc(select.value(2)));
        token.validUntil = reported(readUtc(select.value(3)));
        tokens.push_back(std::move(token));
      }
      return tokens;
    });
    return D::deliver(std::move(listed), *services);
  }

  Async::Future<UserToken> AuthHandler::updateApiTokenDescription(const TokenHash& hash, const QString& description,
                                                                  const ActingUser& acting)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<UserToken>();
    if (auto failed = failedState<UserToken>(acting.user))
      return std::move(*failed);
    std::shared_ptr<D> self = m_d;
    SqlConnection* sql = services->sql.get();
    auto updated = Async::via(sql, [self, sql, hash, description, acting] {
      UserToken token;
      token.hash = hash;
      token.description = description;
      {
        AuthStatement select(*sql, s_selectApiToken);
        select.bind(hash.hash());
        select.exec("AuthHandler::updateApiTokenDescription");
        if (!select.next())
          throw NotFoundError("Invalid token");
        token.userId = select.value(0).toInt();
        token.created = reported(readUtc(select.value(1)));
      }
      if (!acting.user.admin && acting.user.id != token.userId)
        throw PermissionDeniedError("Not allowed");
      UserManager* manager = self->users.load();
      if (!manager)
        throw std::runtime_error("The server is not running");
      // A blocked, unconfirmed or unapproved owner keeps its tokens as they
      // are, even when an administrator acts.
      checkUserState(manager->findUserSync(token.userId, UserManager::ConfirmedOnly));
      {
        AuthStatement update(*sql, s_updateDescription);
        update.bind(description).bind(hash.hash());
        update.exec("AuthHandler::updateApiTokenDescription");
      }
      makeDurable(*sql, "AuthHandler::updateApiTokenDescription");
      if (AuditLog* log = self->audit.load())
        log->logUpdateApiToken(acting, token.userId, token);
      self->withOwner([&](AuthHandler& handler) { handler.onTokenUpdated.raise(token); });
      return token;
    });
    return D::deliver(std::move(updated), *services);
  }

  Async::Future<Async::Unit> AuthHandler::deleteApiToken(const TokenHash& hash, const ActingUser& acting)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<Async::Unit>();
    if (auto failed = failedState<Async::Unit>(acting.user))
      return std::move(*failed);
    std::shared_ptr<D> self = m_d;
    SqlConnection* sql = services->sql.get();
    auto deleted = Async::via(sql, [self, sql, hash, acting] {
      int32_t owner = 0;
      {
        AuthStatement select(*sql, s_selectApiToken);
        select.bind(hash.hash());
        select.exec("AuthHandler::deleteApiToken");
        if (!select.next())
          throw NotFoundError("Invalid token");
        owner = select.value(0).toInt();
      }
      if (!acting.user.admin && acting.user.id != owner)
        throw PermissionDeniedError("Not allowed");
      {
        AuthStatement remove(*sql, s_deleteApiToken);
        remove.bind(hash.hash());
        remove.exec("AuthHandler::deleteApiToken");
      }
      makeDurable(*sql, "AuthHandler::deleteApiToken");
      if (AuditLog* log = self->audit.load())
        log->logDeleteApiToken(acting, owner, hash);
      self->withOwner(
        [&](AuthHandler& handler) { handler.onTokenRemoved.raise(hash, TokenFlags(TokenFlag::ApiTokens), owner); });
      return Async::Unit();
    });
    return D::deliver(std::move(deleted), *services);
  }

  Async::Future<int> AuthHandler::deleteTokens(int32_t ownerId, const ActingUser& acting, TokenFlags flags)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<int>();
    if (!acting.user.admin)
      return Async::makeFuture<int>(PermissionDeniedError("Not allowed"));
    if (auto failed = failedState<int>(acting.user))
      return std::move(*failed);
    SqlConnection* sql = services->sql.get();
    auto deleted = Async::via(sql, [sql, ownerId, flags] {
      const TokenFlags selected = kinds(flags);
      if (selected.isEmpty())
        throw std::invalid_argument("deleteTokens wasn't given any flags");
      const Selection selection = selectionOf(selected);
      const QByteArray text = QByteArray(s_deleteTokens) + selection.condition;
      int removed = 0;
      {
        AuthStatement remove(*sql, text.constData());
        remove.bind(ownerId);
        if (selection.bindsTime)
        {
          const QVariant now = sqlTime(QDateTime::currentDateTimeUtc());
          if (selected.testFlag(TokenFlag::ValidLoginTokens))
            remove.bind(now);
          if (selected.testFlag(TokenFlag::ExpiredLoginTokens))
            remove.bind(now);
        }
        remove.exec("AuthHandler::deleteTokens");
        removed = remove.numRowsAffected();
      }
      makeDurable(*sql, "AuthHandler::deleteTokens");
      return removed;
    });
    return D::deliver(std::move(deleted), *services);
  }
} // namespace Tandel
