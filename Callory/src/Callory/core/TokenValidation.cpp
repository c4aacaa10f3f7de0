// Callory/core/TokenValidation.cpp - who acts for a request: the token's user,
// or the guest on a canvas whose link permission admits guests. The check
// starts on the front end's calling thread and touches no REST state there;
// the administrator rule, the caller's engine connection and the request's
// own work run on the main thread. Any failure on the way is answered once
// with the request's error status. Nothing here logs: the token's value is
// never written anywhere.
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/CalloryPrivate.hpp>
#include <Callory/core/ConnectionOwner.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Future.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <stdexcept>

namespace Callory
{
  namespace
  {
    /// The document kinds served over the caller's own engine connection;
    /// the account and settings kinds work on the engine's services directly.
    bool servedOverConnection(GoDocumentType type)
    {
      switch (type)
      {
      case GCI_USER:
      case GCI_GROUP:
      case GCI_SERVER_CONFIG:
      case GCI_API_TOKENS:
      case GCI_AUDIT_LOG:
        return false;
      default:
        return true;
      }
    }

    /// Ends a chain whose object is gone; nobody answers it.
    struct ObjectGone : std::runtime_error
    {
      ObjectGone() : std::runtime_error("The REST service has stopped") {}
    };

    /// Whether the guest record may act at all.
    bool guestEnabled(const Tandel::User& guest)
    {
      return !guest.blocked && !guest.needEmailConfirmation && guest.approved;
    }
  } // namespace

  void Callory::validateToken(Request request, DocumentLocator locator, Continuation continuation)
  {
    const int requestId = request.requestId;
    Tandel::TandelServer& server = m_d->server;
    Async::Executor* main = mainThreadExecutor();
    // The steps on the main thread belong to this object: once it is gone, a
    // late engine answer neither runs the request's work nor answers.
    const std::weak_ptr<int> alive = m_d->listenerToken;

    Async::Future<Tandel::UserAndToken> validated;
    if (!request.authToken.isEmpty() || locator.docType != GCI_CANVAS)
    {
      Tandel::AuthHandler* auth = server.authHandler();
      validated = auth ? auth->validateToken(QString::fromUtf8(request.authToken))
                       : Async::makeFuture<Tandel::UserAndToken>(
                           std::runtime_error("The server is not ready to check access tokens"));
    }
    else
    {
      Tandel::UserManager* users = server.userManager();
      Async::Future<Tandel::User> guest =
        users ? users->guestUser()
              : Async::makeFuture<Tandel::User>(std::runtime_error("The server is not ready to admit guests"));
      validated =
        std::move(guest)
          .thenValue([](Tandel::User&& user) {
            if (!guestEnabled(user))
              throw RestapiError(QStringLiteral("Guest user is disabled. The request should be authenticated"),
                                 ERR_CODE_UNAUTHORIZED);
            return std::move(user);
          })
          .via(main)
          .thenValue([this, alive, canvasId = locator.docId.toUtf8()](Tandel::User&& user) {
            if (alive.expired())
              throw ObjectGone();
            // The guest's access is the canvas's link permission, as the
            // engine counts it for a user who opened the canvas by its link.
            // It is read from the folder tree directly: the engine's
            // permission administration first asks whether the acting user
            // may see the canvas's settings, which a guest whose link level
            // is None may not, and that refusal would answer "forbidden"
            // where the caller has to authenticate.
            Tandel::checkUserState(user);
            Tandel::ServerIndex* index = m_d->server.serverIndex();
            Tandel::PermissionManager* permissions = m_d->server.permissionManager();
            if (!index || !permissions)
              throw std::runtime_error("The folder tree is not ready");
            const std::shared_ptr<Tandel::ServerNode> node = index->findNodeForCanvas(canvasId);
            if (!node)
              throw Tandel::NotFoundError("Failed to find canvas " + canvasId.toStdString());
            const Tandel::Permission level = permissions->canvasLinkPermission(*node);
            if (level != Tandel::Permission::View && level != Tandel::Permission::Edit)
              throw RestapiError(QStringLiteral("The request should be authenticated"), ERR_CODE_UNAUTHORIZED);
            Tandel::UserAndToken result;
            result.user = std::move(user);
            result.token.userId = result.user.id;
            return result;
          });
    }

    std::move(validated)
      .via(main)
      .thenValue([this, alive, main, request = std::move(request), docType = locator.docType,
                  continuation = std::move(continuation)](Tandel::UserAndToken&& who) mutable {
        if (alive.expired())
          throw ObjectGone();
        if (docType == GCI_AUDIT_LOG && !who.user.admin)
          throw RestapiError(QStringLiteral("Admin access is required"), ERR_CODE_FORBIDDEN);
        Tandel::PlainUserToken token;
        static_cast<Tandel::UserToken&>(token) = who.token;
        token.plainToken = QString::fromUtf8(request.authToken);
        Async::Future<std::shared_ptr<ConnectionOwner>> owner =
          servedOverConnection(docType)
            ? m_d->connections.connectionFor(token, request.remoteAddr)
            : Async::makeFuture(std::make_shared<ConnectionOwner>(token.hash, request.remoteAddr));
        return std::move(owner).via(main).thenValue(
          [who = std::move(who), continuation = std::move(continuation)](
            std::shared_ptr<ConnectionOwner>&& ready) mutable { return continuation(std::move(ready), who); });
      })
      .thenError([this, alive, requestId](const Async::ExceptionWrapper& error) {
        if (!alive.expired())
          sendErrorStatus(requestId, error);
      });
  }
} // namespace Callory
