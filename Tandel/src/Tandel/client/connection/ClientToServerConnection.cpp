// Tandel/client/connection/ClientToServerConnection.cpp - the facade of a client
// connection: accessors, forwards and the swap of a full reconnection.
#include <Tandel/client/connection/ClientToServerConnection.hpp>

#include <Tandel/client/connection/ClientConnectionAssets.hpp>

#include <Tandel/client/archive/ExportProgress.hpp>
#include <Tandel/client/connection/ClientDocumentHandler.hpp>
#include <Tandel/client/connection/ClientFlushHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/ConnectionManagerInternal.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/connection/ExportDocument.hpp>
#include <Tandel/documents/DocumentJSON.hpp>

#include <Async/Future.hpp>
#include <Brisko/TransportManager.hpp>
#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

#include <stdexcept>

namespace Tandel
{
  // The text is stored as UTF-8, so what() has to be read back as UTF-8 to keep characters outside
  // ASCII.
  ClientToServerConnection::SubscribeException::SubscribeException(int reason, const QString& text)
    : std::runtime_error(text.toStdString()), m_reason(reason)
  {
  }

  // The internal part gets a plain pointer to this facade, since shared_from_this does not work
  // yet inside a constructor. The destructor and swap have to keep that pointer correct.
  ClientToServerConnection::ClientToServerConnection(const std::shared_ptr<ConnectionManager>& manager)
    : m_internal(std::make_shared<ClientToServerConnectionInternal>(this, manager))
  {
    // Declares the outgoing events by name; swap sends "state-changed" under exactly this
    // spelling.
    eventAddOut("state-changed");
    eventAddOut("connected");
    eventAddOut("disconnected");
  }

  ClientToServerConnection::~ClientToServerConnection()
  {
    // The order matters: closing happens while the facade pointer is still valid, then the pointer
    // is cleared, because another owner may keep the internal part alive after the reset below.
    m_internal->close();
    m_internal->setFacade(nullptr);
    m_internal.reset();
  }

  Async::Future<Async::Unit> ClientToServerConnection::downloadAsset(const QByteArray& publicHash,
                                                                     unsigned long long offset, float priority)
  {
    // Transfers belong to the internal part. After a swap this call and the queries below are
    // answered by the assets of the part that moved in, not by those of the former one.
    return m_internal->assets().downloadAsset(publicHash, offset, priority);
  }
  bool ClientToServerConnection::isDownloading(const QByteArray& hash) const
  {
    return m_internal->assets().isDownloading(hash);
  }
  QSet<QByteArray> ClientToServerConnection::downloads() const { return m_internal->assets().downloads(); }
  bool ClientToServerConnection::isUploading(const QByteArray& hash) const
  {
    return m_internal->assets().isUploading(hash);
  }
  bool ClientToServerConnection::isUploading() const { return m_internal->assets().isUploading(); }
  QByteArray ClientToServerConnection::currentDownload() const { return m_internal->assets().currentDownload(); }
  std::shared_ptr<AssetReader> ClientToServerConnection::assetReader() const
  {
    return m_internal->assets().existingAssetReader();
  }
  bool ClientToServerConnection::isAnyDownloading(const QByteArray& hash)
  {
    return ClientConnectionAssets::isAnyDownloading(hash);
  }

  bool ClientToServerConnection::open(const QUrl& url) { return m_internal->open(url); }
  bool ClientToServerConnection::open(std::shared_ptr<Brisko::TransportManager> transport)
  {
    return m_internal->open(std::move(transport));
  }
  void ClientToServerConnection::close() { m_internal->close(); }
  void ClientToServerConnection::setAutoReconnect(bool on) { m_internal->setAutoReconnect(on); }
  // Reads the same flag that setAutoReconnect writes and that swap carries over to the new
  // internal part.
  bool ClientToServerConnection::isFullReconnectionEnabled() const { return m_internal->isAutoReconnect(); }

  // Exchanges the internal parts of two facades, so users keep their pointer to this object while
  // the connection beneath it changes. Afterwards `other` holds the former part. The events at the
  // end are sent on this facade only, and the document list is requested again because the one
  // kept here was filled through the former part; the future of that request is not needed.
  void ClientToServerConnection::swap(ClientToServerConnection& other)
  {
    // Refused before anything is changed, so a failed attempt leaves both facades as they were.
    if (other.state() != ConnectionStateConnected)
    {
      Torvik::Trace::error("ClientToServerConnection::swap # other is not connected, why swap?");
      return;
    }
    // Taken before the exchange, because these accessors read through m_internal and would report
    // the new part afterwards.
    const ConnectionState oldState = state();
    const ErrorFlags oldFlags = latestErrorFlags();
    const QString oldText = latestErrorString();
    std::swap(m_internal, other.m_internal);
    // Each internal part holds a back pointer to its facade, and std::swap moves only the owners.
    // Without these two calls each part would report to the wrong facade.
    m_internal->setFacade(this);
    other.m_internal->setFacade(&other);
    // Each facade keeps its own document list.
    auto mine = other.m_internal->documents();
    // At this point `other` already holds this facade's former part, which is why `mine` was read
    // from there. Say this facade had part X with list a and `other` had part Y with list b: after
    // std::swap this facade holds Y, `mine` is a and `theirs` is b, so Y is given a and X is given
    // b.
    auto theirs = m_internal->documents();
    other.m_internal->setDocuments(theirs);
    m_internal->setDocuments(mine);
    // Works in one direction: a set flag is carried over from the former part, but an unset one
    // does not switch the new part's flag off.
    if (other.m_internal->isAutoReconnect())
      m_internal->setAutoReconnect(true);
    // Listeners hear only about real differences. Going from a failed state to connected sends the
    // event with the new state as a 32-bit integer, while connected to connected sends nothing.
    if (state() != oldState)
    {
      Torvik::BinaryData payload;
      payload.write(int32_t(state()));
      eventSend("state-changed", payload);
    }
    // Also raised when the new part has no error, so listeners can clear what they showed for the
    // former one.
    if (latestErrorFlags().value() != oldFlags.value())
      onErrorFlags.raise(latestErrorFlags());
    if (latestErrorString() != oldText)
      onErrorString.raise(latestErrorString());
    (void)m_internal->requestListOfAllDocumentsFromServer();
  }

  ConnectionState ClientToServerConnection::state() const { return m_internal->state(); }

  // States not named in the switch count as failures and share the text below it. An error text of
  // "Timeout" gives "Connection failure: Timeout", an empty one just "Connection failure" without
  // the colon.
  QString ClientToServerConnection::stateDescription() const
  {
    switch (state())
    {
    case ConnectionStateUninitialized:
      return QStringLiteral("Not initialized");
    case ConnectionStateConnecting:
      return QStringLiteral("Connecting");
    case ConnectionStateHandshake:
      return QStringLiteral("Handshake");
    case ConnectionStateConnected:
      return QStringLiteral("Connected");
    default:
      break;
    }
    const QString text = m_internal->errorText();
    return text.isEmpty() ? QStringLiteral("Connection failure") : QStringLiteral("Connection failure: ") + text;
  }

  QString ClientToServerConnection::latestErrorString() const { return m_internal->errorText(); }
  ErrorFlags ClientToServerConnection::latestErrorFlags() const { return m_internal->errorFlags(); }
  uint32_t ClientToServerConnection::connectionId() const { return m_internal->connectionId(); }
  uint32_t ClientToServerConnection::protocolVersion() const { return m_internal->protocolVersion(); }

  // Builds a new URL from three parts instead of returning the stored one, so user name, password,
  // path, query and fragment do not reach the caller. A missing port is reported by QUrl as -1,
  // and setting -1 leaves it unset here as well.
  QUrl ClientToServerConnection::serverUrl() const
  {
    const QUrl& stored = m_internal->storedServerUrl();
    QUrl url;
    url.setScheme(stored.scheme());
    url.setHost(stored.host(QUrl::FullyDecoded));
    url.setPort(stored.port());
    return url;
  }

  QString ClientToServerConnection::serverId() const { return m_internal->serverId(); }
  QString ClientToServerConnection::username() const { return m_internal->username(); }
  QString ClientToServerConnection::tokenHash() const { return m_internal->tokenHash(); }
  Torvik::VersionString ClientToServerConnection::serverVersion() const { return m_internal->serverVersion(); }
  int32_t ClientToServerConnection::userId() const { return m_internal->userId(); }
  // Depends only on whether the connection is in-process, not on its state or on the server's
  // version.
  bool ClientToServerConnection::isUsersSupported() const { return !m_internal->isInProcess(); }

  Torvik::TimeStamp ClientToServerConnection::currentServerTime() const
  {
    auto transport = m_internal->transport();
    // Without a transport the local clock stands in, so the result may jump when a transport
    // appears or goes away.
    return transport ? transport->currentPeerTime() : Torvik::TimeStamp::currentTime();
  }

  std::shared_ptr<Brisko::TransportManager> ClientToServerConnection::transport() const
  {
    return m_internal->transport();
  }
  std::shared_ptr<Documents> ClientToServerConnection::documents() const { return m_internal->documents(); }
  std::shared_ptr<ClientDocumentHandler> ClientToServerConnection::documentHandler() const
  {
    return m_internal->documentHandler();
  }
  std::shared_ptr<ConnectionManager> ClientToServerConnection::connectionManager() const
  {
    // The internal part may have no manager to give, so callers must expect a null pointer here.
    auto manager = m_internal->manager();
    return manager ? manager->connectionManager() : nullptr;
  }

  QUrl ClientToServerConnection::internalUrl()
  {
    // Built once on the first call; callers receive a copy and cannot change the shared value.
    static const QUrl url(QStringLiteral("internal://internal"));
    return url;
  }

  QString ClientToServerConnection::serverEndonym() const { return m_internal->serverEndonym(); }
  bool ClientToServerConnection::enforceCanvasPassword() const
  {
    // This setting and the two below are looked up through the current internal part at each call,
    // so after a swap they come from the part that moved in.
    return m_internal->configFlag("system/enforce-canvas-password");
  }
  bool ClientToServerConnection::enforceQuillonFolderPassword() const
  {
    return m_internal->configFlag("system/enforce-quillon-folder-password");
  }
  bool ClientToServerConnection::enforceQuillonFolderRegistration() const
  {
    return m_internal->configFlag("system/enforce-quillon-folder-registration");
  }
  QUrl ClientToServerConnection::createCanvasUrl(const QByteArray& canvasId) const
  {
    return m_internal->createCanvasUrl(canvasId);
  }
  // The reference points into the internal part. After a swap that part sits under the other
  // facade, so fetch the executor again rather than keep the reference.
  Async::ManualExecutor& ClientToServerConnection::idleExecutor() { return m_internal->idleExecutor(); }

  namespace
  {
    // Shared text of the failed futures below, for calls made without a document or flush handler
    // or, where the state is checked, outside the connected state.
    const char* const NOT_READY = "Connection is not ready";
  }

  Async::Future<std::shared_ptr<Documents>> ClientToServerConnection::requestListOfAllDocumentsFromServer()
  {
    return m_internal->requestListOfAllDocumentsFromServer();
  }

  Async::Future<std::shared_ptr<DocumentConnection>>
  ClientToServerConnection::subscribeDocument(std::shared_ptr<DocumentInfo> info, const QString& password,
                                              DocumentPasswordType passwordType, bool waitUntilComplete)
  {
    // The local shared pointer keeps the handler alive during the call, even if the internal part
    // lets go of it meanwhile. The handler is tested as well as the state, since it can be null. A
    // refusal comes back as a failed future, so callers need only one error path.
    auto handler = m_internal->documentHandler();
    if (!handler || state() != ConnectionStateConnected)
      return Async::makeFuture<std::shared_ptr<DocumentConnection>>(std::runtime_error(NOT_READY));
    return handler->subscribeDocument(std::move(info), password, passwordType, waitUntilComplete);
  }

  Async::Future<std::shared_ptr<DocumentConnection>>
  ClientToServerConnection::subscribeCanvas(const QByteArray& canvasId)
  {
    auto handler = m_internal->documentHandler();
    if (!handler || state() != ConnectionStateConnected)
      return Async::makeFuture<std::shared_ptr<DocumentConnection>>(std::runtime_error(NOT_READY));
    return handler->subscribeCanvas(canvasId);
  }

  Async::Future<std::shared_ptr<DocumentConnection>>
  ClientToServerConnection::createNewDocument(const QString& name, const QString& password,
                                              const QByteArray& documentType, Element* root)
  {
    auto handler = m_internal->documentHandler();
    if (!handler)
      return Async::makeFuture<std::shared_ptr<DocumentConnection>>(std::runtime_error(NOT_READY));
    // The manager is needed because it knows the document types. Its absence gets a text of its
    // own, so it can be told apart from a connection that is not ready.
    auto manager = m_internal->manager();
    if (!manager)
      return Async::makeFuture<std::shared_ptr<DocumentConnection>>(std::runtime_error("ConnectionManager not found"));
    // An unknown type is rejected here, before the handler is asked to create anything. A type
    // "abc" without an element factory fails the future with: Unknown document type "abc".
    if (!manager->findElementFactory(documentType))
      return Async::makeFuture<std::shared_ptr<DocumentConnection>>(
        std::invalid_argument("Unknown document type \"" + documentType.toStdString() + "\""));
    return handler->createNewDocument(name, password, documentType, root);
  }

  Async::Future<DocumentJSON> ClientToServerConnection::requestDocumentAsJSON(std::shared_ptr<DocumentInfo> info,
                                                                              const QString& password,
                                                                              DocumentPasswordType passwordType)
  {
    auto handler = m_internal->documentHandler();
    if (!handler || state() != ConnectionStateConnected)
      return Async::makeFuture<DocumentJSON>(std::runtime_error(NOT_READY));
    return handler->requestDocumentAsJSON(std::move(info), password, passwordType);
  }

  std::shared_ptr<ExportProgress> ClientToServerConnection::exportDocument(std::shared_ptr<DocumentInfo> info,
                                                                           const QString& path, const QString& password,
                                                                           DocumentPasswordType passwordType,
                                                                           bool overwrite)
  {
    // Hands over an owning pointer to this connection, so the object must itself be held by a
    // shared_ptr; otherwise shared_from_this throws std::bad_weak_ptr.
    return ExportDocument::start(shared_from_this(), info, password, passwordType, path, overwrite);
  }

  Async::Future<QByteArray> ClientToServerConnection::importDocument(const QString& path, const QByteArray& folderId,
                                                                     const QString& name, bool flag)
  {
    auto handler = m_internal->documentHandler();
    if (!handler || state() != ConnectionStateConnected)
      return Async::makeFuture<QByteArray>(std::runtime_error(NOT_READY));
    return handler->importDocument(path, folderId, name, flag);
  }

  Async::Future<Async::Unit> ClientToServerConnection::flush()
  {
    // A plain pointer, owned elsewhere; it is used only within this call.
    ClientFlushHandler* handler = m_internal->flushHandler();
    // Being connected is not required: with a handler present, only a permanent failure refuses
    // the flush, and other states pass it on to the handler. A permanent failure gives
    // "Disconnected" whether or not there is a handler; a missing handler in another state gives
    // the NOT_READY text.
    if (!handler || state() == ConnectionStateFailedPermanent)
      return Async::makeFuture<Async::Unit>(
        std::runtime_error(state() == ConnectionStateFailedPermanent ? "Disconnected" : NOT_READY));
    return handler->flush();
  }
} // namespace Tandel
