// Callory/core/Callory.hpp - the REST implementation object. It runs the HTTP
// front end on a thread of its own and takes the front end's C callbacks
// through static entry points; each request validates its token on the
// calling thread and continues on the engine's main thread, where this
// object, its per-caller engine connections, its model registries and every
// answer live. One object per process serves the front end.
#pragma once

#include <Callory/base/Request.hpp>

#include <Async/Function.hpp>

#include <Torvik/base/FlagsT.hpp>
#include <Torvik/base/NotCopyable.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

class QJsonValue;

namespace Async
{
  class ExceptionWrapper;
  class Executor;
  template <typename T>
  class Future;
  struct Unit;
} // namespace Async

namespace Tandel
{
  enum class LoginFlag : uint32_t;
  using LoginFlags = Torvik::FlagsT<LoginFlag, uint32_t>;
  class DocumentConnection;
  class DocumentInfo;
  class TandelServer;
  class TokenHash;
  struct User;
  struct UserAndToken;
} // namespace Tandel

namespace Callory
{
  class AnonymousLimit;
  class ConnectionOwner;
  class DocumentListModel;
  class DocumentModel;
  struct ModelFactories;

  class Callory : public QObject, public Patterns::NotCopyable
  {
    Q_OBJECT

  public:
    using VariantMap = QMap<QString, QVariant>;
    /// The work of one request once its token is accepted: runs on the main
    /// thread with the caller's engine connection and user; a failure of the
    /// future it returns is answered with the request's error status.
    using Continuation =
      Async::Function<Async::Future<Async::Unit>(std::shared_ptr<ConnectionOwner>, const Tandel::UserAndToken&)>;

    /// The server's object, with the real REST models.
    Callory(Tandel::TandelServer& server, const QString& frontendSettings);
    /// With the given model constructors (tests put recording models in).
    Callory(Tandel::TandelServer& server, const QString& frontendSettings, ModelFactories factories);
    ~Callory() override;
    Callory(Callory&&) = delete;
    Callory& operator=(Callory&&) = delete;

    /// Collects every model that nobody uses now, however recently used.
    void runGC();
    /// The engine server's main-thread executor; never null.
    [[nodiscard]] Async::Executor* mainThreadExecutor() const;
    [[nodiscard]] static Torvik::TimeStamp currentServerTime();
    [[nodiscard]] Tandel::TandelServer& server() const;
    /// The rate of the routes that need no token (main thread only).
    [[nodiscard]] AnonymousLimit& anonymousLimit() const;
    /// Whether the subscription `requestId` has ended already (or its client
    /// left before it existed); main thread. A model whose subscription
    /// completes asynchronously checks it before it adds the subscriber.
    [[nodiscard]] bool hasSubscriptionEnded(int requestId) const { return isSubscriptionGone(requestId); }

    /// Waits until the front end of the last `start` listens (true), or has
    /// ended or not listened within `timeout` (false); any thread but the
    /// front end's.
    bool waitUntilListening(std::chrono::milliseconds timeout) const;
    /// The port the front end of the last `start` accepts on; 0 before it
    /// listens. Any thread.
    [[nodiscard]] uint16_t listeningPort() const;
    /// For a port picked free a moment before the front end listens (the
    /// shared counter): when another process took it in between, the front
    /// end is started again on the port `nextPort` gives, a few times. Set
    /// before `start`; without it a taken port ends the front end.
    void setListenPortRetry(std::function<int()> nextPort);

    // Answers, main thread only (the server information sends its JSON from
    // the calling thread); each makes at most one front-end call.
    void sendOkStatus(int requestId);
    void sendErrorStatus(int requestId, GoErrorCodeEnum code, const QString& message);
    void sendErrorStatus(int requestId, const Async::ExceptionWrapper& error);
    /// Answers "too many requests" with the wait (rounded up to whole
    /// seconds) that the caller is to keep before it tries again.
    void sendRetryLater(int requestId, int waitMs, const QString& message);
    void sendJson(int requestId, const QJsonValue& value);
    /// Sends only when the text differs from the last one sent to the id.
    void sendUniqueJson(int requestId, const QJsonValue& value);
    void sendRawData(int requestId, const QByteArray& data);

    /// Turns a document the engine opened for `owner` into its REST model and
    /// registers it; empty for a document kind that is not served.
    std::shared_ptr<DocumentModel> addDocumentConnection(std::shared_ptr<Tandel::DocumentConnection> documentConnection,
                                                         std::shared_ptr<ConnectionOwner> owner,
                                                         const Tandel::User& user);

    // Conversions of the front end's C records and texts.
    [[nodiscard]] static Request toRequest(const GoRequest* request);
    [[nodiscard]] static DocumentLocator toDocumentLocator(const GoDocumentLocator* locator);
    [[nodiscard]] static ElementLocator toElementLocator(const GoElementLocator* locator);
    static bool jsonToVariantMap(const QString& text, VariantMap& out);
    static bool queryToVariantMap(const QString& text, VariantMap& out);
    [[nodiscard]] static QByteArray goDocTypeToFabrel(GoDocumentType type);
    [[nodiscard]] static QString goDoctypeDisplayName(GoDocumentType type);
    [[nodiscard]] static bool requiresAdmin(GoDocumentType type);
    [[nodiscard]] static bool requiresConnection(GoDocumentType type);

  signals:
    /// The front end failed to start or stopped with an error; emitted on
    /// the front-end thread.
    void finished();

  public slots:
    void start();
    /// Returns once the front-end thread has ended.
    void stop();
    void update();
    void unsubscribeUnusedDocuments();
    void unsubscribeArchivedDocuments();
    void renewActiveSubscribersTokens();

  private:
    friend class CalloryTestAccess;
    friend struct CalloryEntryPoints;

    // Request operations, called on the front end's thread by the entry points.
    void unsubscribe(int requestId);
    void getServerInfo(int requestId);
    void getDocument(Request request, bool subscribe, DocumentLocator locator, QString query);
    void getDocumentList(Request request, bool subscribe, GoDocumentType type, QString query);
    void setDocument(Request request, DocumentLocator locator, QString params, QString query);
    void createDocument(Request request, GoDocumentType type, QString params, QString query);
    void deleteDocument(Request request, DocumentLocator locator, QString query);
    void getElement(Request request, bool subscribe, ElementLocator locator, QString query);
    void getElementList(Request request, bool subscribe, DocumentLocator locator, GoElementType type, QString query);
    void getAsset(Request request, ElementLocator locator, QString query);
    void setElement(Request request, ElementLocator locator, QString params, QString query);
    void createElement(Request request, DocumentLocator locator, GoElementType type, QString params, QString query);
    void deleteElement(Request request, ElementLocator locator, QString query);
    /// The check of an upload before its body is read: the checks the
    /// creation makes of the caller and the canvas (token or guest link,
    /// the canvas opened for the caller, the right to add the element
    /// type), answered with status 0 when all pass and otherwise with the
    /// status and text the upload would get.
    void checkUpload(Request request, DocumentLocator locator, GoElementType type, QString query);
    void login(Request request, QString params);
    void samlLogin(Request request, QString params);
    void logout(Request request, QString params);
    // The login, SAML login and logout of a parsed body, and the two logins
    // they start; each answers its request once.
    void login(const Request& request, const VariantMap& params);
    void loginWithPassword(int requestId, const QByteArray& clientAddress, const QString& email,
                           const QString& password, Tandel::LoginFlags flags);
    void loginWithToken(const Request& request, const QString& token, Tandel::LoginFlags flags);
    void samlLogin(const Request& request, const VariantMap& params);
    void logout(const Request& request, const VariantMap& params);
    void getMipmapInfo(Request request, QByteArray publicHashHex, unsigned page, QString canvasId);
    void getMipmapLevel(Request request, QByteArray publicHashHex, unsigned page, unsigned level, QString canvasId);
    void getAssetByHash(Request request, QByteArray publicHashHex, QString canvasId);

    /// The clone branch of createElement (main thread): opens the canvas
    /// "source_canvas_id" and then `destination` for the user and has the
    /// destination's canvas model copy the item "source_widget_id", which
    /// answers the request. Fails only when either key is missing or empty
    /// (code 4); every later failure is answered here, once.
    Async::Future<Async::Unit> cloneWidget(Request request, DocumentLocator destination, const VariantMap& parameters,
                                           std::shared_ptr<ConnectionOwner> owner, const Tandel::UserAndToken& user);

    /// Checks the caller, then runs `continuation` on the main thread; any
    /// failure on the way is answered once with the request's error status.
    void validateToken(Request request, DocumentLocator locator, Continuation continuation);

    // Models: lookup or make, main thread only; failures arrive as failed futures.
    Async::Future<std::shared_ptr<DocumentModel>> subscribeDocument(std::shared_ptr<ConnectionOwner> owner,
                                                                    const Tandel::User& user, const QString& docId,
                                                                    GoDocumentType type);
    Async::Future<std::shared_ptr<DocumentListModel>>
    subscribeDocumentList(std::shared_ptr<ConnectionOwner> owner, const Tandel::User& user, GoDocumentType type);
    Async::Future<std::shared_ptr<DocumentListModel>> subscribeCanvasList(std::shared_ptr<ConnectionOwner> owner,
                                                                          const Tandel::User& user);
    Async::Future<std::shared_ptr<DocumentListModel>> subscribeClientList(std::shared_ptr<ConnectionOwner> owner,
                                                                          const Tandel::User& user);
    Async::Future<std::shared_ptr<DocumentListModel>> subscribeUsersList(std::shared_ptr<ConnectionOwner> owner,
                                                                         const Tandel::User& user);
    Async::Future<std::shared_ptr<DocumentListModel>> subscribeGroupsList(std::shared_ptr<ConnectionOwner> owner,
                                                                          const Tandel::User& user);
    Async::Future<std::shared_ptr<DocumentModel>>
    subscribeClientState(const QString& clientId, const Tandel::User& user, std::shared_ptr<ConnectionOwner> owner);
    Async::Future<std::shared_ptr<DocumentModel>>
    subscribeGroupMembers(const QString& groupId, const Tandel::User& user, const Tandel::TokenHash& token);
    Async::Future<std::shared_ptr<DocumentModel>> subscribeApiTokens(const QString& userId, const Tandel::User& user,
                                                                     const Tandel::TokenHash& token);
    Async::Future<std::shared_ptr<DocumentModel>> subscribeAuditLog(const Tandel::User& user,
                                                                    const Tandel::TokenHash& token);
    Async::Future<std::shared_ptr<DocumentModel>> subscribeServerConfig(const Tandel::User& user,
                                                                        const Tandel::TokenHash& token);
    Async::Future<std::shared_ptr<DocumentModel>> subscribeGuestServerConfig();
    Async::Future<std::shared_ptr<DocumentListModel>> subscribeGuestUsersModel();
    std::shared_ptr<Tandel::DocumentInfo>
    findDocumentInfoById(const QByteArray& id, std::shared_ptr<ConnectionOwner> owner, GoDocumentType type);
    std::shared_ptr<DocumentModel> findDocumentModelById(const QString& id, std::shared_ptr<ConnectionOwner> owner,
                                                         GoDocumentType type);

    // Subscriber bookkeeping, revocation and collection, main thread only.
    /// Whether the REST core ended the subscription `requestId` itself, or
    /// its client left before it existed: a subscribe path skips such an id.
    [[nodiscard]] bool isSubscriptionGone(int requestId) const;
    [[nodiscard]] std::set<int> subscribers() const;
    void unsubscribeUnusedDocuments(const std::chrono::seconds& age);
    void onAuthTokenRevoked(const Tandel::TokenHash& token);
    void onUserRevoked(int userId);
    void onUserUpdated(const Tandel::User& user);
    /// Ends every subscription held through the user's entries in the
    /// users-list registry (status 7 "Invalid user"; the ids go into
    /// `closedSubscriptions`): the first step after a forced password reset.
    void revokeUsersListSubscriptions(int userId);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Callory
