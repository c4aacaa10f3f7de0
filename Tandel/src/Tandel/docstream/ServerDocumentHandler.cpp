// ServerDocumentHandler.cpp - the document handler's life cycle, its receive
// loop, subscribe, unsubscribe and the document list, the pushes of document
// information and the permission re-check.
#include <Tandel/docstream/ServerDocumentHandler.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/base/MemTracker.hpp>
#include <Tandel/base/RateBucket.hpp>
#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/docstream/ServerDocumentActions.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/DocumentInfoRecord.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Brisko/TransportManager.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>
#include <Async/Try.hpp>

#include <Torvik/log/Trace.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QTimer>

#include <deque>
#include <functional>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    /// The last document-information update encoded on this thread, with
    /// the values it was encoded from.
    struct EncodedInfoUpdate
    {
      uint32_t protocolVersion = 0;
      QByteArray documentId;
      uint64_t size = 0;
      int64_t modified = 0;
      QByteArray bytes;
    };

    EncodedInfoUpdate& lastEncodedInfoUpdate()
    {
      thread_local EncodedInfoUpdate cache;
      return cache;
    }

    /// The refusal of password work beyond the connection's bound.
    constexpr const char* TooManyPasswordRequests =
      "Too many password requests are waiting on this connection, try again later";

    DocumentInfoRecord infoRecord(const ServerDocument& document)
    {
      DocumentInfoRecord record;
      record.name = document.documentName();
      record.version = document.documentVersion();
      record.type = document.documentType();
      record.id = document.documentId();
      record.state = toStateString(document.documentState());
      const ServerDocumentPasswords& passwords = document.passwords();
      record.hasMainPassword = passwords.password(DocumentPasswordMain).isDefined();
      record.hasAccessPassword = passwords.password(DocumentPasswordAccess).isDefined();
      record.created = document.createdTimestamp().value();
      record.size = document.size();
      record.modified = document.modifiedTimestamp().value();
      return record;
    }

    const char* boolText(bool value) { return value ? "true" : "false"; }

    /// The creators of the request actions, registered once for every
    /// handler: they hold nothing of a connection, and a registry per
    /// connection would cost each reader a few kilobytes of map nodes.
    const ServerDocumentActionFactory& sharedActionFactory()
    {
      static const ServerDocumentActionFactory factory = [] {
        ServerDocumentActionFactory registry;
        registerServerDocumentActions(registry);
        return registry;
      }();
      return factory;
    }

    /// Why a subscriber cannot get the document's tree: its load failed or
    /// its first root was refused; empty when the tree may still come.
    QString treeFailure(const ServerDocument& document)
    {
      if (document.hasLoadError())
        return document.loadError();
      return document.rootNode() ? QString() : document.rootRefusal();
    }
  } // namespace

  class ServerDocumentHandler::D
  {
  public:
    D(ClientConnection* connection_, const std::shared_ptr<ServerNodeSyncHandler>& syncHandler_)
      : connection(connection_),
        syncHandler(syncHandler_),
        writer(bundle, connection_->statistics(), connection_->protocolVersion())
    {
    }

    /// The owner; outlives the handler.
    ClientConnection* connection;
    std::weak_ptr<ServerNodeSyncHandler> syncHandler;
    const ServerDocumentActionFactory& factory = sharedActionFactory();
    /// The reply bundle, cleared before every message.
    Wendrel::BundleCore bundle;
    MessageWriter writer;
    /// Documents this client's user may not see the settings of.
    QSet<QByteArray> hiddenDocumentIds;
    QSet<uint32_t> pendingNewWireIds;
    /// Ties the handler's listener of the protocol version to its life.
    std::shared_ptr<int> listenerOwner = std::make_shared<int>(0);
    MemTracker tracker{"ServerDocumentHandler"};
    /// The full document list last queued: the stream's unsent bytes right
    /// after it (0: none), and the messages and bytes queued after it.
    int listBacklog = 0;
    int messagesSinceList = 0;
    qint64 bytesSinceList = 0;
    /// Counts the received bundles (a bundle handled in several slices
    /// counts once) and names the one whose list request last queued a list.
    uint64_t bundleSerial = 0;
    uint64_t listBundle = 0;
    /// The lists this connection may still make the server build now, at
    /// "connection/max-document-lists-per-second"; set once a request went
    /// beyond it, after which the stopping connection builds none and the
    /// further requests are dropped unlogged.
    RateBucket listRate;
    bool listRateExceeded = false;

    /// Password work of this connection waiting for its turn: a test of a
    /// document password or the hash of a new one.
    struct PasswordJob
    {
      /// Runs the work on the password executor; settles the job's promise
      /// on the main thread and then calls `finished` there.
      std::function<void(const std::shared_ptr<StorageServer>& server, std::function<void()> finished)> run;
      /// Fails the job's promise (the server is gone).
      std::function<void()> abandon;
      /// What the throttle paces the job by: the address and the document
      /// for a test; empty for a hash, which guesses nothing.
      QList<QByteArray> throttleKeys;
    };
    /// The jobs of this connection run one at a time, so that a bundle of
    /// guesses is paced by the throttle like guesses on new connections and
    /// one client cannot occupy more than one hashing thread.
    std::deque<std::shared_ptr<PasswordJob>> waitingPasswordJobs;
    bool passwordJobRunning = false;

    /// False when the connection has as many jobs waiting or running as
    /// the setting "connection/max-password-requests" allows.
    [[nodiscard]] bool passwordJobAccepted() const;
    void queuePasswordJob(std::shared_ptr<PasswordJob> job, const std::weak_ptr<ServerDocumentHandler>& weakOwner);
    /// Starts the next waiting job when none runs.
    void startNextPasswordJob(const std::weak_ptr<ServerDocumentHandler>& weakOwner);

    /// True while some of the last full list is certainly still unsent: the
    /// stream holds more than what was queued after the list can take
    /// (its bytes plus a generous allowance for frame headers).
    [[nodiscard]] bool listUnsent() const
    {
      const auto& transport = connection->transport();
      if (listBacklog <= 0 || !transport)
        return false;
      const qint64 after = bytesSinceList + bytesSinceList / 16 + 64 * qint64(messagesSinceList + 1);
      return transport->bytesInWriteStream(DocumentStream) > after;
    }
  };

  bool ServerDocumentHandler::D::passwordJobAccepted() const
  {
    const std::shared_ptr<StorageServer> server = connection->storageServer();
    const int bound = server ? server->settings().maxPasswordRequests() : 1;
    const size_t inFlight = waitingPasswordJobs.size() + (passwordJobRunning ? 1 : 0);
    return bound <= 0 || inFlight < size_t(bound);
  }

  void ServerDocumentHandler::D::queuePasswordJob(std::shared_ptr<PasswordJob> job,
                                                  const std::weak_ptr<ServerDocumentHandler>& weakOwner)
  {
    waitingPasswordJobs.push_back(std::move(job));
    startNextPasswordJob(weakOwner);
  }

  void ServerDocumentHandler::D::startNextPasswordJob(const std::weak_ptr<ServerDocumentHandler>& weakOwner)
  {
    if (passwordJobRunning || waitingPasswordJobs.empty())
      return;
    const std::shared_ptr<PasswordJob> job = waitingPasswordJobs.front();
    waitingPasswordJobs.pop_front();
    const std::shared_ptr<StorageServer> server = connection->storageServer();
    if (!server || !server->passwordExecutor() || !server->mainThreadExecutor())
    {
      job->abandon();
      startNextPasswordJob(weakOwner);
      return;
    }
    passwordJobRunning = true;
    RefusalThrottle* throttle = server->refusalThrottle();
    const int waitMs = throttle && !job->throttleKeys.isEmpty() ? throttle->reserveCheck(job->throttleKeys) : 0;
    const std::weak_ptr<StorageServer> weakServer = server;
    auto finished = [weakOwner] {
      if (const auto owner = weakOwner.lock())
      {
        owner->m_d->passwordJobRunning = false;
        owner->m_d->startNextPasswordJob(weakOwner);
      }
    };
    auto run = [weakServer, job, finished] {
      const auto server = weakServer.lock();
      if (!server)
      {
        job->abandon();
        finished();
        return;
      }
      job->run(server, finished);
    };
    if (waitMs > 0)
      QTimer::singleShot(waitMs, std::move(run));
    else
      run();
  }

  Async::Future<bool> ServerDocumentHandler::testDocumentPassword(const ServerDocument& document,
                                                                  const QString& password, DocumentPasswordType type)
  {
    const ServerDocumentPasswords& passwords = document.passwords();
    // Without a main password every password is accepted: nothing to test.
    if (!passwords.password(DocumentPasswordMain).isDefined())
      return Async::makeFuture(true);
    if (!m_d->passwordJobAccepted())
      return Async::makeFuture<bool>(std::runtime_error(TooManyPasswordRequests));
    auto job = std::make_shared<D::PasswordJob>();
    auto promise = std::make_shared<Async::Promise<bool>>();
    Async::Future<bool> future = promise->getFuture();
    job->throttleKeys = {m_d->connection->peerAddress(), RefusalThrottle::documentKey(document.documentId())};
    job->abandon = [promise] { promise->setException(std::runtime_error("Server is shutting down")); };
    job->run = [promise, passwords, password, type, keys = job->throttleKeys](
                 const std::shared_ptr<StorageServer>& server, std::function<void()> finished) {
      const std::weak_ptr<StorageServer> weakServer = server;
      ServerDocumentPasswords::passwordMatchesAsync(*server->passwordExecutor(), passwords, password, type)
        .via(server->mainThreadExecutor().get())
        .thenTry([promise, weakServer, keys, finished = std::move(finished)](Async::Try<bool>&& matched) {
          if (matched.hasValue() && !matched.value())
          {
            if (const auto server = weakServer.lock(); server && server->refusalThrottle())
              server->refusalThrottle()->noteRefusal(keys);
          }
          promise->setTry(std::move(matched));
          finished();
        });
    };
    m_d->queuePasswordJob(std::move(job), weak_from_this());
    return future;
  }

  Async::Future<ServerDocumentPassword> ServerDocumentHandler::hashDocumentPassword(const QString& password)
  {
    // An empty password removes the password: there is nothing to hash.
    if (password.isEmpty())
    {
      ServerDocumentPassword record;
      record.setPassword(password);
      return Async::makeFuture(std::move(record));
    }
    if (!m_d->passwordJobAccepted())
      return Async::makeFuture<ServerDocumentPassword>(std::runtime_error(TooManyPasswordRequests));
    auto job = std::make_shared<D::PasswordJob>();
    auto promise = std::make_shared<Async::Promise<ServerDocumentPassword>>();
    Async::Future<ServerDocumentPassword> future = promise->getFuture();
    job->abandon = [promise] { promise->setException(std::runtime_error("Server is shutting down")); };
    job->run = [promise, password](const std::shared_ptr<StorageServer>& server, std::function<void()> finished) {
      ServerDocumentPassword::makeAsync(*server->passwordExecutor(), password)
        .via(server->mainThreadExecutor().get())
        .thenTry([promise, finished = std::move(finished)](Async::Try<ServerDocumentPassword>&& hashed) {
          promise->setTry(std::move(hashed));
          finished();
        });
    };
    m_d->queuePasswordJob(std::move(job), weak_from_this());
    return future;
  }

  // Life cycle

  std::shared_ptr<ServerDocumentHandler>
  ServerDocumentHandler::create(ClientConnection& connection, const std::shared_ptr<ServerNodeSyncHandler>& syncHandler)
  {
    std::shared_ptr<ServerDocumentHandler> handler(new ServerDocumentHandler(&connection, syncHandler));
    handler->init();
    return handler;
  }

  ServerDocumentHandler::ServerDocumentHandler(ClientConnection* connection,
                                               const std::shared_ptr<ServerNodeSyncHandler>& syncHandler)
    : m_d(std::make_unique<D>(connection, syncHandler))
  {
    if (connection->transport())
      connection->transport()->setReceiver(DocumentStream, this);
    D* d = m_d.get();
    connection->protocolVersionChanged.addListener(std::weak_ptr<void>(m_d->listenerOwner),
                                                   [d](uint32_t version) { d->writer.setProtocolVersion(version); });
  }

  void ServerDocumentHandler::init()
  {
    // The server reaches the handler through its connection
    // (`StorageServer::documentHandlers`) for the pushes of document
    // information and states.
    if (!m_d->connection->storageServer())
      Torvik::Trace::error("ServerDocumentHandler::init # %u # Null server", m_d->connection->connectionId());

    const std::weak_ptr<ServerDocumentHandler> weak = weak_from_this();
    m_d->connection->nodePermissionsChanged.addListener(weak, [weak](std::shared_ptr<ServerNode> node) {
      const auto self = weak.lock();
      if (!self || !node || !node->document() || node->document()->documentType() != "server-index")
        return;
      self->recheckPermissions();
    });
  }

  ServerDocumentHandler::~ServerDocumentHandler()
  {
    // Only this handler's own binding goes; the connection may have bound
    // another receiver meanwhile.
    const auto& transport = m_d->connection->transport();
    if (transport && transport->receiver(DocumentStream) == this)
      transport->setReceiver(DocumentStream, nullptr);
  }

  // Receiving

  qsizetype ServerDocumentHandler::receiveSlice(int stream, const QByteArray& data, qsizetype offset,
                                                const Budget& budget)
  {
    // An action may make the connection drop this handler: it stays alive
    // until the slice is done.
    const std::shared_ptr<ServerDocumentHandler> keepAlive = shared_from_this();
    if (offset == 0)
      ++m_d->bundleSerial;
    const Wendrel::BundleCore bundle(tail(data, offset));
    MessageReader reader(bundle, m_d->connection->statistics(), m_d->writer.protocolVersion());
    const auto earlyError = [this](const std::exception& error) {
      Torvik::Trace::error("ServerDocumentHandler::receiveData # Caught early exception %s", error.what());
      m_d->connection->stopAfterError(
        QStringLiteral("Early error in server documenthandler: %1").arg(QString::fromUtf8(error.what())));
    };
    if (stream != DocumentStream)
    {
      earlyError(std::invalid_argument("ServerDocumentHandler::receiveData # Wrong stream index"));
      return data.size();
    }
    uint32_t previousType = 0;
    int count = 0;
    while (!reader.atEnd())
    {
      std::unique_ptr<ServerDocumentAction> action;
      try
      {
        action = m_d->factory.readAction(reader, previousType, count++);
      }
      catch (const std::exception& error)
      {
        earlyError(error);
        return data.size();
      }
      try
      {
        action->perform(*this);
      }
      catch (const std::exception& error)
      {
        Torvik::Trace::error("ServerDocumentHandler::receiveData # Caught exception %s", error.what());
        m_d->connection->stopAfterError(
          QStringLiteral("Error in server documenthandler: %1").arg(QString::fromUtf8(error.what())));
      }
      if (budget.exhausted() && !reader.atEnd())
        return offset + qsizetype(reader.pos());
    }
    return data.size();
  }

  // Subscribe

  namespace
  {
    /// What a subscribe carries across its password check: copies only.
    struct SubscribeReply
    {
      MessageDocumentSubscribeResponse response;
      uint32_t wireId = 0;
      bool viewOnly = false;
    };
  } // namespace

  void ServerDocumentHandler::processDocumentSubscribe(const MessageDocumentSubscribe& message)
  {
    const auto server = m_d->connection->storageServer();
    if (!server)
    {
      Torvik::Trace::error("ServerDocumentHandler::processDocumentSubscribe # Null server");
      return;
    }

    SubscribeReply reply;
    reply.response.documentId = message.documentId;
    reply.wireId = message.wireId;
    const auto answer = [this, &reply](int32_t code, const QString& text) {
      reply.response.result = code;
      reply.response.message = text;
      sendMessage(reply.response);
    };

    ServerIndex* const serverIndex = server->serverIndex();
    if (!serverIndex)
    {
      answer(MessageDocumentSubscribeResponse::RESULT_SERVER_FAILURE, QStringLiteral("Server has null server index"));
      return;
    }

    const auto documents = server->documents();
    const std::shared_ptr<ServerDocument> document =
      documents ? documents->findDocumentById(message.documentId) : nullptr;
    if (!document)
    {
      answer(MessageDocumentSubscribeResponse::RESULT_NOT_FOUND,
             QStringLiteral("No document with id %1").arg(QString::fromUtf8(message.documentId)));
      return;
    }

    // A wire id names one document of this client at a time: a second
    // subscribe under a wire id in use would wire two documents together.
    const auto syncHandler = m_d->syncHandler.lock();
    if (m_d->connection->documents().contains(message.wireId) ||
        (syncHandler && syncHandler->documentConnection(message.wireId)))
    {
      answer(MessageDocumentSubscribeResponse::RESULT_SERVER_FAILURE,
             QStringLiteral("Document wire id %1 is already in use").arg(message.wireId));
      return;
    }

    if (const std::shared_ptr<ServerNode> entry = serverIndex->findNodeForCanvas(message.documentId))
    {
      if (ServerIndex::isInTrashFolder(entry.get()) != 0)
      {
        answer(MessageDocumentSubscribeResponse::RESULT_ARCHIVED,
               QStringLiteral("Document %1 has been archived").arg(document->documentName()));
        return;
      }
      m_d->connection->noteCanvasOpened(entry);
    }

    if (server->permissionManager())
    {
      if (isAllowed(DocumentActionEditContent, *document))
        reply.viewOnly = false;
      else if (isAllowed(DocumentActionViewContent, *document))
        reply.viewOnly = true;
      else
      {
        answer(MessageDocumentSubscribeResponse::RESULT_DENIED, QStringLiteral("Permission denied"));
        return;
      }
    }

    if (document->documentState() == DocumentStateArchived)
    {
      answer(MessageDocumentSubscribeResponse::RESULT_ARCHIVED,
             QStringLiteral("Document %1 has been archived").arg(document->documentName()));
      return;
    }

    Torvik::Trace::info("Client %u (%s) is requesting document %s (%s), view only: %s", m_d->connection->connectionId(),
                        m_d->connection->peerAddress().constData(), message.documentId.constData(),
                        document->documentType().constData(), boolText(reply.viewOnly));
    if (reply.viewOnly)
      reply.response.flags |= MessageDocumentSubscribeResponse::FLAG_VIEW_ONLY;

    const std::weak_ptr<ServerDocumentHandler> weakSelf = shared_from_this();
    const std::weak_ptr<ServerDocument> weakDocument = document;
    testDocumentPassword(*document, message.password, message.passwordType)
      .via(server->mainThreadExecutor().get())
      .thenTry([weakSelf, weakDocument, reply = std::move(reply)](Async::Try<bool>&& matched) mutable {
        const auto self = weakSelf.lock();
        if (!self)
          return;
        if (matched.hasValue() && matched.value())
        {
          reply.response.result = MessageDocumentSubscribeResponse::RESULT_SUBSCRIBED;
        }
        else
        {
          reply.response.result = MessageDocumentSubscribeResponse::RESULT_DENIED;
          reply.response.message =
            QStringLiteral("Invalid password for document %1").arg(QString::fromUtf8(reply.response.documentId));
        }
        self->finishSubscribe(weakDocument.lock(), reply.response, reply.wireId, reply.viewOnly);
      });
  }

  void ServerDocumentHandler::finishSubscribe(const std::shared_ptr<ServerDocument>& document,
                                              MessageDocumentSubscribeResponse& reply, uint32_t wireId, bool viewOnly)
  {
    // A connection that is closing gets nothing more: no answer and no
    // document connection.
    if (m_d->connection->isClosing() || !m_d->connection->transport())
      return;

    if (document && !checkDocumentSharing(document, reply.message))
      reply.result = MessageDocumentSubscribeResponse::RESULT_NOT_SHARED;

    if (reply.result == MessageDocumentSubscribeResponse::RESULT_SUBSCRIBED)
      openDocumentConnection(document, reply, wireId, viewOnly);
    sendMessage(reply);
  }

  void ServerDocumentHandler::openDocumentConnection(const std::shared_ptr<ServerDocument>& document,
                                                     MessageDocumentSubscribeResponse& reply, uint32_t wireId,
                                                     bool viewOnly)
  {
    if (!document)
    {
      reply.result = MessageDocumentSubscribeResponse::RESULT_NOT_FOUND;
      reply.message = QStringLiteral("Lost document with id %1").arg(QString::fromUtf8(reply.documentId));
      return;
    }
    const auto syncHandler = m_d->syncHandler.lock();
    if (!syncHandler)
    {
      reply.result = MessageDocumentSubscribeResponse::RESULT_SERVER_FAILURE;
      reply.message = QStringLiteral("ServerDocumentHandler::processDocumentSubscribe # Sync handler is gone");
      return;
    }
    // The wire id may have been taken while the password was checked.
    ClientConnection::Documents& map = m_d->connection->documents();
    if (map.contains(wireId) || syncHandler->documentConnection(wireId))
    {
      reply.result = MessageDocumentSubscribeResponse::RESULT_SERVER_FAILURE;
      reply.message = QStringLiteral("Document wire id %1 is already in use").arg(wireId);
      return;
    }
    map.add(wireId, document->documentId(), document);
    try
    {
      const std::shared_ptr<ServerDocumentConnection> documentConnection =
        syncHandler->addDocumentConnection(wireId, viewOnly);
      if (!document->sendDocumentToNewSubscriber(documentConnection.get()) && !treeFailure(*document).isEmpty())
      {
        // The stored tree did not load, or the document's root was
        // refused: the subscription is refused.
        syncHandler->removeDocumentConnection(wireId);
        reply.result = MessageDocumentSubscribeResponse::RESULT_SERVER_FAILURE;
        reply.message = treeFailure(*document);
        return;
      }
      if (document->dataBaseLoadingInProgress() || !document->rootNode())
        failSubscriptionIfNoTreeComes(document, documentConnection, wireId);
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("ServerDocumentHandler::processDocumentSubscribe # %u # %s", m_d->connection->connectionId(),
                           error.what());
      // Nothing of the failed subscription stays behind.
      if (syncHandler->documentConnection(wireId))
        syncHandler->removeDocumentConnection(wireId);
      else
        map.remove(wireId);
      reply.result = MessageDocumentSubscribeResponse::RESULT_SERVER_FAILURE;
      reply.message = QString::fromUtf8(error.what());
    }
  }

  void ServerDocumentHandler::failSubscriptionIfNoTreeComes(
    const std::shared_ptr<ServerDocument>& document,
    const std::shared_ptr<ServerDocumentConnection>& documentConnection, uint32_t wireId)
  {
    // The subscription was answered while the document still loads, or
    // before its creator sent the root; when the load fails or the root is
    // refused, the client gets a second answer, a failure with the reason,
    // and the subscription goes.
    std::weak_ptr<ServerDocumentHandler> weakSelf = weak_from_this();
    std::weak_ptr<ServerDocument> weakDocument = document;
    std::weak_ptr<ServerDocumentConnection> weakConnection = documentConnection;
    auto failIfNeeded = [weakSelf, weakDocument, weakConnection, wireId] {
      const auto self = weakSelf.lock();
      const auto document = weakDocument.lock();
      const auto connection = weakConnection.lock();
      if (!self || !document || !connection || treeFailure(*document).isEmpty())
        return;
      if (self->m_d->connection->isClosing() || !self->m_d->connection->transport())
        return;
      const auto syncHandler = self->m_d->syncHandler.lock();
      // A client that unsubscribed meanwhile asked for nothing more.
      if (!syncHandler || syncHandler->documentConnection(wireId) != connection)
        return;
      syncHandler->removeDocumentConnection(wireId);
      MessageDocumentSubscribeResponse failed;
      failed.documentId = document->documentId();
      failed.result = MessageDocumentSubscribeResponse::RESULT_SERVER_FAILURE;
      failed.message = treeFailure(*document);
      Torvik::Trace::warning("ServerDocumentHandler::processDocumentSubscribe # %u # Document %s has no tree to "
                             "send: %s",
                             self->m_d->connection->connectionId(), failed.documentId.constData(),
                             failed.message.toUtf8().constData());
      self->sendMessage(failed);
    };
    if (document->dataBaseLoadingInProgress())
      document->runWhenLoaded(std::move(failIfNeeded));
    else
      document->runWhenRootDecided(std::move(failIfNeeded));
  }

  bool ServerDocumentHandler::checkDocumentSharing(const std::shared_ptr<ServerDocument>& document, QString& warning)
  {
    const auto server = m_d->connection->storageServer();
    if (!server || !document)
      return false;
    const uint32_t id = m_d->connection->connectionId();
    if (!document->permitDocumentConnection(*m_d->connection, server, warning))
    {
      Torvik::Trace::warning("Client %u requested document %s, but this could not be shared. %s", id,
                             document->documentId().constData(), warning.toUtf8().constData());
      return false;
    }
    if (!warning.isEmpty())
      Torvik::Trace::warning("Client %u requested document %s, sharing with warning: %s", id,
                             document->documentId().constData(), warning.toUtf8().constData());
    return true;
  }

  // Unsubscribe and list

  void ServerDocumentHandler::processDocumentUnsubscribe(const MessageDocumentUnsubscribe& message)
  {
    const auto syncHandler = m_d->syncHandler.lock();
    if (!syncHandler)
      throw std::invalid_argument("ServerDocumentHandler::processDocumentUnsubscribe # Sync handler is gone");
    syncHandler->removeDocumentConnection(message.wireId);
  }

  void ServerDocumentHandler::processDocumentRequestListAll()
  {
    const auto server = m_d->connection->storageServer();
    if (!server || !server->documents())
      return;
    // The list still on its way answers this request too (the pushes after
    // it keep the client's view current): a client that does not read
    // cannot make the server queue list after list. So does a list queued
    // for an earlier request of the same bundle: the client sent both before
    // it could have seen any answer. That holds however the bundle is sliced
    // and however soon the transport sends in between.
    if (m_d->listRateExceeded || m_d->listBundle == m_d->bundleSerial || m_d->listUnsent())
      return;
    // Each list filters every document by the user's rights: a client that
    // reads each list and asks again at once would keep the server busy
    // without ever meeting the bound above. It is refused as a flush beyond
    // its rate is, by stopping the connection with the reason; that is
    // logged once, the requests still in the same bundle are dropped.
    const int rate = server->settings().maxDocumentListsPerSecond();
    if (rate > 0 && !m_d->listRate.take(rate))
    {
      m_d->listRateExceeded = true;
      throw std::length_error("ServerDocumentHandler::processDocumentRequestListAll # Too many document lists per "
                              "second");
    }
    m_d->listBundle = m_d->bundleSerial;
    server->documents()->sendDocumentList(shared_from_this());
  }

  // Pushes

  void ServerDocumentHandler::sendDocumentInfoList()
  {
    const auto server = m_d->connection->storageServer();
    if (!server || !server->documents())
      return;
    const bool filtered = server->permissionManager() != nullptr;
    MessageDocumentInfoList list;
    list.complete = true;
    for (const std::shared_ptr<ServerDocument>& document : server->documents()->documentList())
    {
      if (!document->isActive())
        continue;
      if (filtered && !isAllowed(DocumentActionViewSettings, *document))
      {
        m_d->hiddenDocumentIds.insert(document->documentId());
        continue;
      }
      list.entries.append(infoRecord(*document));
    }
    if (!sendMessage(list))
      return;
    m_d->listBacklog = m_d->connection->transport()->bytesInWriteStream(DocumentStream);
    m_d->messagesSinceList = 0;
    m_d->bytesSinceList = 0;
  }

  void ServerDocumentHandler::sendDocumentInfo(const std::shared_ptr<ServerDocument>& document)
  {
    if (!document)
      return;
    if (!isAllowed(DocumentActionViewSettings, *document))
    {
      m_d->hiddenDocumentIds.insert(document->documentId());
      return;
    }
    MessageDocumentInfoList list;
    list.complete = false;
    list.entries.append(infoRecord(*document));
    sendMessage(list);
  }

  void ServerDocumentHandler::sendDocumentInfoUpdate(const ServerDocument& document)
  {
    if (!isAllowed(DocumentActionViewSettings, document))
      return;
    // One update reaches the document lists of every client at once (about
    // once a second while a document changes), and the handlers of one
    // protocol version would each encode the same bytes: they are encoded
    // once and shared. The cache holds every value it encoded and is used
    // only when all of them match, so it never sends another update's bytes.
    EncodedInfoUpdate& cached = lastEncodedInfoUpdate();
    const uint32_t version = m_d->writer.protocolVersion();
    const int64_t modified = document.modifiedTimestamp().value();
    if (cached.bytes.isEmpty() || cached.protocolVersion != version || cached.size != document.size() ||
        cached.modified != modified || cached.documentId != document.documentId())
    {
      MessageDocumentInfoUpdate update;
      update.documentId = document.documentId();
      update.size = document.size();
      update.modified = modified;
      Wendrel::BundleCore bundle;
      MessageWriter writer(bundle, nullptr, version);
      try
      {
        update.write(writer);
      }
      catch (const std::exception& error)
      {
        Torvik::Trace::error("ServerDocumentHandler::sendDocumentInfoUpdate # %u # %s", m_d->connection->connectionId(),
                             error.what());
        return;
      }
      cached.protocolVersion = version;
      cached.documentId = update.documentId;
      cached.size = update.size;
      cached.modified = modified;
      cached.bytes = bundle.packet();
    }
    if (MessageStatistics* statistics = m_d->writer.statistics())
      statistics->incrementSentMessageCount(MESSAGE_DOCUMENT_INFO_UPDATE);
    (void)sendEncoded(cached.bytes);
  }

  void ServerDocumentHandler::forgetDocument(const QByteArray& documentId)
  {
    m_d->hiddenDocumentIds.remove(documentId);
  }

  void ServerDocumentHandler::sendDocumentState(const std::shared_ptr<ServerDocument>& document)
  {
    // A client that may not see the document learns nothing of it, not even
    // its state.
    if (!document || !isAllowed(DocumentActionViewSettings, *document))
      return;
    MessageDocumentChangeState state;
    state.documentId = document->documentId();
    state.state = toStateString(document->documentState());
    sendMessage(state);
  }

  void ServerDocumentHandler::recheckPermissions()
  {
    const auto server = m_d->connection->storageServer();
    if (!server || !server->permissionManager() || !server->documents())
      return;
    const User& user = m_d->connection->actingUser().user;
    for (const std::shared_ptr<ServerDocument>& document : server->documents()->documentList())
    {
      if (!document->isActive())
        continue;
      const QByteArray& id = document->documentId();
      const auto item = m_d->connection->documents().itemByDocumentId(id);
      if (item && item->wireId != 0 && !isAllowed(DocumentActionViewContent, *document))
      {
        if (const auto syncHandler = m_d->syncHandler.lock())
        {
          Torvik::Trace::info("User %s (%d) no longer has permission to view %s \"%s\" %s, unsubscribing",
                              user.fullName.toUtf8().constData(), int(user.id), document->documentType().constData(),
                              document->documentName().toUtf8().constData(), id.constData());
          syncHandler->removeDocumentConnection(item->wireId);
        }
      }

      const bool maySeeSettings = isAllowed(DocumentActionViewSettings, *document);
      if (maySeeSettings && m_d->hiddenDocumentIds.contains(id))
      {
        m_d->hiddenDocumentIds.remove(id);
        sendDocumentInfo(document);
      }
      else if (!maySeeSettings && !m_d->hiddenDocumentIds.contains(id))
      {
        MessageDocumentChangeState state;
        state.documentId = id;
        state.state = toStateString(DocumentStateArchived);
        sendMessage(state);
        m_d->hiddenDocumentIds.insert(id);
      }
    }
  }

  std::shared_ptr<ServerDocumentConnection> ServerDocumentHandler::documentConnectionByWireId(uint32_t wireId) const
  {
    const auto syncHandler = m_d->syncHandler.lock();
    return syncHandler ? syncHandler->documentConnection(wireId) : nullptr;
  }

  // Helpers and accessors

  bool ServerDocumentHandler::sendMessage(const MessageObject& message)
  {
    const auto& transport = m_d->connection->transport();
    if (!transport)
      return false;
    m_d->writer.rewind();
    try
    {
      message.write(m_d->writer);
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("ServerDocumentHandler::sendMessage # %u # %s", m_d->connection->connectionId(),
                           error.what());
      m_d->writer.rewind();
      return false;
    }
    const QByteArray bytes = m_d->bundle.packet();
    m_d->writer.rewind();
    return sendEncoded(bytes);
  }

  bool ServerDocumentHandler::sendEncoded(const QByteArray& bytes)
  {
    const auto& transport = m_d->connection->transport();
    if (!transport || !transport->addDataToWriteStream(DocumentStream, bytes))
      return false;
    ++m_d->messagesSinceList;
    m_d->bytesSinceList += bytes.size();
    return true;
  }

  bool ServerDocumentHandler::isAllowed(DocumentAction action, const ServerDocument& document) const
  {
    const auto server = m_d->connection->storageServer();
    const PermissionManager* manager = server ? server->permissionManager() : nullptr;
    if (!manager)
      return true;
    return manager->isAllowed(m_d->connection->actingUser(), action, document);
  }

  ClientConnection& ServerDocumentHandler::connection() const { return *m_d->connection; }

  std::weak_ptr<StorageServer> ServerDocumentHandler::server() const { return m_d->connection->storageServer(); }

  std::shared_ptr<ServerNodeSyncHandler> ServerDocumentHandler::syncHandler() const { return m_d->syncHandler.lock(); }

  const QSet<QByteArray>& ServerDocumentHandler::hiddenDocumentIds() const { return m_d->hiddenDocumentIds; }

  const ServerDocumentActionFactory& ServerDocumentHandler::factory() const { return m_d->factory; }

  QSet<uint32_t>& ServerDocumentHandler::pendingNewWireIds() const { return m_d->pendingNewWireIds; }

  uint32_t ServerDocumentHandler::protocolVersion() const { return m_d->writer.protocolVersion(); }

  void ServerDocumentHandler::setProtocolVersion(uint32_t version) { m_d->writer.setProtocolVersion(version); }
} // namespace Tandel
