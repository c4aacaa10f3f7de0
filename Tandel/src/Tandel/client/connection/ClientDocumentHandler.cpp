// Tandel/client/connection/ClientDocumentHandler.cpp - document requests, their answers
// and the open documents of one client connection.
#include <Tandel/client/connection/ClientDocumentHandlerPrivate.hpp>

namespace Tandel
{
  namespace
  {
    /// The reason code of a failed subscribe answer.
    int subscribeReason(int32_t result)
    {
      // The result goes into the SubscribeException of a refused subscription. An unlisted result
      // gives 0, the code failRootlessSubscription also uses.
      switch (result)
      {
      case MessageDocumentSubscribeResponse::RESULT_NOT_FOUND:
        return 2;
      case MessageDocumentSubscribeResponse::RESULT_ARCHIVED:
        return 3;
      case MessageDocumentSubscribeResponse::RESULT_SERVER_FAILURE:
        return 4;
      case MessageDocumentSubscribeResponse::RESULT_DENIED:
        return 5;
      case MessageDocumentSubscribeResponse::RESULT_NOT_SHARED:
        return 6;
      default:
        return 0;
      }
    }

    /// A replica whose document ended without a root it could build (it
    /// fails for good then; a lost connection leaves it incomplete).
    bool endedWithoutRoot(const DocumentConnection& handle)
    {
      return handle.state() == ConnectionStateFailedPermanent && handle.isComplete() &&
             !handle.internal()->documentRoot();
    }

  } // namespace

  ClientDocumentHandler::ClientDocumentHandler(ClientToServerConnectionInternal* connection,
                                               std::shared_ptr<Brisko::TransportManager> transport,
                                               std::shared_ptr<Async::Executor> executor)
    : m_d(std::make_unique<D>())
  {
    // A plain pointer that clearConnection sets to null, which is why the methods below test it
    // before use and test it again after running callbacks.
    m_d->connection = connection;
    m_d->transport = std::move(transport);
    m_d->documents = connection->documents();
    m_d->executor = std::move(executor);
    // The transport must not be null here. It is given a plain pointer to this handler for stream
    // 8, which the destructor takes back.
    m_d->transport->setReceiver(8, this);
    m_d->timeoutTimer.setInterval(TIMEOUT_CHECK_MS);
    // The lambda can hold a plain this because the timer belongs to m_d: it is destroyed with the
    // handler, and the Qt connection ends with it.
    QObject::connect(&m_d->timeoutTimer, &QTimer::timeout, [this] { failTimedOutGenericRequests(); });
    m_d->timeoutTimer.start();
  }

  ClientDocumentHandler::~ClientDocumentHandler()
  {
    // Clears the stream only if this handler is still its receiver, so a handler that has since
    // taken over stream 8 is not cut off.
    if (m_d->transport && m_d->transport->receiver(8) == this)
      m_d->transport->setReceiver(8, nullptr);
  }

  ClientToServerConnectionInternal* ClientDocumentHandler::connection() const { return m_d->connection; }
  void ClientDocumentHandler::clearConnection() { m_d->connection = nullptr; }
  std::shared_ptr<Documents> ClientDocumentHandler::documents() const { return m_d->documents; }
  void ClientDocumentHandler::setDocuments(std::shared_ptr<Documents> documents)
  {
    m_d->documents = std::move(documents);
  }
  void ClientDocumentHandler::setGenericRequestTimeoutMs(int milliseconds)
  {
    m_d->genericTimeoutMs = milliseconds;
    // Checks four times per time-out, but no more often than every 10 ms and no less often than
    // TIMEOUT_CHECK_MS. A time-out of 200 ms gives 50 ms (or TIMEOUT_CHECK_MS if that is smaller);
    // 20 ms would give 5 and is raised to 10.
    m_d->timeoutTimer.setInterval(std::max(10, std::min(TIMEOUT_CHECK_MS, milliseconds / 4)));
  }
  int ClientDocumentHandler::pendingRequestCount() const
  {
    // An open request for the document list is not part of this sum.
    return int(m_d->genericRequests.size() + m_d->jsonRequests.size() + m_d->jsonImportRequests.size() +
               m_d->pendingSubscriptions.size() + m_d->newDocumentCallbacks.size());
  }

  Async::Future<std::shared_ptr<Documents>> ClientDocumentHandler::requestListOfAllDocuments()
  {
    // One promise serves all callers: while the list is on its way, and after it has come, further
    // calls share the same future and send nothing. The promise is stored after the send, so a
    // send that throws leaves the next call free to try again.
    if (!m_d->documentListPromise)
    {
      m_d->send(MessageDocumentRequestListAll());
      m_d->documentListPromise = std::make_shared<Async::SharedPromise<std::shared_ptr<Documents>>>();
    }
    return m_d->documentListPromise->getFuture();
  }

  Async::Future<std::shared_ptr<DocumentConnection>>
  ClientDocumentHandler::createNewDocument(const QString& name, const QString& password, const QByteArray& documentType,
                                           Element* root)
  {
    using Result = std::shared_ptr<DocumentConnection>;
    // A connection that is merely not connected yet passes this test; only a missing or
    // permanently failed one is refused. subscribeDocument is stricter.
    if (!m_d->connection || m_d->connection->state() == ConnectionStateFailedPermanent)
      return Async::makeFuture<Result>(std::runtime_error(CONNECTION_FAILED));
    auto info = std::make_shared<DocumentInfo>(this);
    info->setDocumentType(documentType);
    info->setDocumentName(name);
    // The client chooses the document's id, and the wire id is obtained for that id. The info
    // stays out of the document list until the server confirms the creation.
    info->allocateNewGuid();
    info->setPasswordStates(!password.isEmpty(), false);
    const uint32_t wireId = m_d->connection->documentWireId(info->documentId());

    MessageDocumentNew message;
    message.wireId = wireId;
    message.password = password;
    message.entry.name = info->documentName();
    message.entry.version = info->documentVersion();
    message.entry.type = info->documentType();
    message.entry.id = info->documentId();
    try
    {
      m_d->send(message);
    }
    catch (const std::exception& error)
    {
      // The document will not exist, so its wire id is given up; the refusal branch of the
      // callback below does the same.
      m_d->connection->forgetDocumentWireId(info->documentId());
      return Async::makeFuture<Result>(std::invalid_argument(error.what()));
    }
    auto promise = std::make_shared<Async::Promise<Result>>();
    std::weak_ptr<ClientDocumentHandler> weak = weak_from_this();
    // The callback is stored inside this handler, so it holds the handler weakly; a shared pointer
    // would keep the handler alive through its own member. root is kept as a plain pointer, so it
    // must stay valid until the answer arrives.
    m_d->newDocumentCallbacks[wireId] = [weak, info, root, wireId, promise](const MessageDocumentNewResponse& answer) {
      auto self = weak.lock();
      if (!self || !self->m_d->connection)
      {
        promise->setException(std::runtime_error(CONNECTION_LOST));
        return;
      }
      // Also the way out when the connection fails for good: connectionStateChanged calls the
      // callback with a made-up refusal.
      if (answer.result != MessageDocumentNewResponse::RESULT_CREATED)
      {
        self->m_d->connection->forgetDocumentWireId(info->documentId());
        promise->setException(std::runtime_error(answer.message.toStdString()));
        return;
      }
      // The name in the answer replaces the requested one before the info is listed, so the list
      // shows the name the server gave.
      info->setDocumentName(answer.documentName);
      self->m_d->documents->addDocumentInfo(info);
      // The server holds the new document empty and this client fills it:
      // a document made without a root gets one from its type's factory,
      // uploaded when the document connects.
      Element* documentRoot = root ? root : self->m_d->makeDocumentRoot(info->documentType()).release();
      auto handle = openDocumentConnection(self->m_d->connection->shared_from_this(), info, documentRoot);
      new ClientRootInfoNode(documentRoot, handle);
      // Registered before the state changes, so code that reacts to the connected state can
      // already find the handle by its wire id. The promise comes last, when the handle is fully
      // set up.
      self->addDocumentConnection(wireId, handle);
      handle->setState(ConnectionStateConnected);
      if (!answer.message.isEmpty())
        handle->internal()->addErrorMessage(answer.message, Torvik::Trace::WARNING);
      promise->setValue(handle);
    };
    return promise->getFuture();
  }

  Async::Future<Async::Unit> ClientDocumentHandler::changeDocumentName(DocumentInfo* info, const QString& name,
                                                                       const QString& password)
  {
    MessageDocumentChangeName message;
    message.documentId = info->documentId();
    message.newName = name;
    message.password = password;
    // The answer carries this id back, and processDocumentChangeResponse finds the waiting promise
    // by it.
    message.requestId = m_d->nextRequestId();
    return m_d->sendGeneric(message, message.documentId, message.requestId);
  }

  namespace
  {
    // Fills the four fields that the delete, load, save and verify requests share; M must have all
    // of them under these names. Requests with further fields are filled by hand.
    template <typename M>
    M passwordRequest(const QByteArray& documentId, const QString& password, DocumentPasswordType type,
                      int32_t requestId)
    {
      M message;
      message.documentId = documentId;
      message.password = password;
      message.passwordType = type;
      message.requestId = requestId;
      return message;
    }
  } // namespace

  Async::Future<Async::Unit> ClientDocumentHandler::deleteDocument(DocumentInfo* info, const QString& password,
                                                                   DocumentPasswordType type)
  {
    const auto message =
      passwordRequest<MessageDocumentDelete>(info->documentId(), password, type, m_d->nextRequestId());
    return m_d->sendGeneric(message, message.documentId, message.requestId);
  }

  Async::Future<Async::Unit> ClientDocumentHandler::changeDocumentState(DocumentInfo* info, int flags,
                                                                        const QString& password,
                                                                        DocumentPasswordType type)
  {
    MessageDocumentChangeState message;
    message.documentId = info->documentId();
    // The state this client currently knows goes along with the change flags. The local info is
    // not altered here; it changes when the server's state message reaches
    // processDocumentChangeState.
    message.state = toStateString(info->documentState());
    message.changeFlags = flags;
    message.password = password;
    message.passwordType = type;
    message.requestId = m_d->nextRequestId();
    return m_d->sendGeneric(message, message.documentId, message.requestId);
  }

  Async::Future<Async::Unit> ClientDocumentHandler::loadDocumentFromStorage(const QByteArray& documentId,
                                                                            const QString& password,
                                                                            DocumentPasswordType type)
  {
    // Works from the id alone, so the document need not be in the local document list.
    const auto message =
      passwordRequest<MessageDocumentLoadFromStorage>(documentId, password, type, m_d->nextRequestId());
    return m_d->sendGeneric(message, documentId, message.requestId);
  }

  Async::Future<Async::Unit> ClientDocumentHandler::saveDocumentToStorage(const QByteArray& documentId,
                                                                          const QString& password,
                                                                          DocumentPasswordType type)
  {
    const auto message =
      passwordRequest<MessageDocumentSaveToStorage>(documentId, password, type, m_d->nextRequestId());
    return m_d->sendGeneric(message, documentId, message.requestId);
  }

  Async::Future<Async::Unit> ClientDocumentHandler::changePassword(const QByteArray& documentId,
                                                                   const QString& currentPassword,
                                                                   const QString& newPassword,
                                                                   DocumentPasswordType type)
  {
    // The local password flags of the document stay as they are here; processDocumentInfo sets
    // them from what the server lists.
    MessageDocumentChangePassword message;
    message.documentId = documentId;
    message.currentPassword = currentPassword;
    message.newPassword = newPassword;
    message.passwordType = type;
    message.requestId = m_d->nextRequestId();
    return m_d->sendGeneric(message, documentId, message.requestId);
  }

  Async::Future<Async::Unit> ClientDocumentHandler::verifyPassword(const QByteArray& documentId,
                                                                   const QString& password, DocumentPasswordType type)
  {
    // A denied answer reaches the caller as PermissionDeniedError, so it can be told apart from a
    // time-out or a lost connection, which are plain runtime errors.
    const auto message =
      passwordRequest<MessageDocumentVerifyPassword>(documentId, password, type, m_d->nextRequestId());
    return m_d->sendGeneric(message, documentId, message.requestId);
  }

  Async::Future<std::shared_ptr<DocumentConnection>>
  ClientDocumentHandler::subscribeDocument(std::shared_ptr<DocumentInfo> info, const QString& password,
                                           DocumentPasswordType type, bool waitUntilComplete)
  {
    using Result = std::shared_ptr<DocumentConnection>;
    if (!info)
      return Async::makeFuture<Result>(std::invalid_argument("No document"));
    // Without a manager no replica can be built (a closed connection has
    // dropped it): fail before anything is sent, so the server opens nothing
    // for a subscriber that cannot take it.
    auto manager = m_d->connection ? m_d->connection->manager() : nullptr;
    if (!manager)
    {
      Torvik::Trace::error("Trying to subscribe a document, but ConnectionManager is null");
      return Async::makeFuture<Result>(std::runtime_error("ConnectionManager not found"));
    }
    if (m_d->connection->state() != ConnectionStateConnected)
      return Async::makeFuture<Result>(std::runtime_error("Connection is not ready"));
    // A replica that already has a root is handed out at once: nothing is sent, and the password
    // and waitUntilComplete arguments play no part. One without a root goes on to the search
    // below.
    if (auto open = findDocumentConnection(info->documentId()); open && open->internal()->documentRoot())
      return Async::makeFuture<Result>(std::move(open));
    // A second call for a document still being subscribed joins the first one: it gets the same
    // promise, its password is not sent, and the first call's waitUntilComplete stays in force,
    // with a log line if the two differ.
    for (auto& pending : m_d->pendingSubscriptions)
      if (pending.connection->documentInfo()->documentId() == info->documentId())
      {
        if (pending.waitUntilComplete != waitUntilComplete)
          Torvik::Trace::error("ClientDocumentHandler::subscribeDocument # Cannot change wait-complete behaviour");
        return pending.promise->getFuture();
      }
    const uint32_t wireId = m_d->connection->documentWireId(info->documentId());
    MessageDocumentSubscribe message;
    message.documentId = info->documentId();
    message.wireId = wireId;
    message.password = password;
    message.passwordType = type;
    try
    {
      m_d->send(message);
    }
    catch (const std::exception& error)
    {
      // Nothing has been registered yet, so there is no handle to take back. The wire id stays
      // assigned to the document for a next try.
      return Async::makeFuture<Result>(std::invalid_argument(error.what()));
    }
    auto handle = openDocumentConnection(m_d->connection->shared_from_this(), info, nullptr);
    // Set before the handle is registered with the node sync handler, so the factory for the
    // document's type is in place when elements arrive. The null root above means that the replica
    // gets its root from the server's data.
    handle->setElementFactory(manager->findElementFactory(info->documentType()));
    addDocumentConnection(wireId, handle);
    PendingSubscription pending;
    pending.promise = std::make_shared<Async::SharedPromise<Result>>();
    // This strong reference keeps the handle alive while the subscription is pending;
    // documentConnections holds it weakly.
    pending.connection = handle;
    pending.waitUntilComplete = waitUntilComplete;
    handle->internal()->setWaitUntilDocumentIsComplete(waitUntilComplete);
    // Taken before the entry is moved into the list, since the move leaves pending.promise empty.
    auto future = pending.promise->getFuture();
    m_d->pendingSubscriptions.push_back(std::move(pending));
    return future;
  }

  Async::Future<std::shared_ptr<DocumentConnection>>
  ClientDocumentHandler::subscribeCanvas(const QByteArray& documentId)
  {
    // A document missing from the list gets an info made on the spot, with a fixed type and the
    // given id. This method does not add it to the list. The subscription uses an empty main
    // password and waits for the complete document.
    std::shared_ptr<DocumentInfo> info = m_d->documents->findDocumentInfoById(documentId);
    if (!info)
    {
      info = std::make_shared<DocumentInfo>(this);
      info->setDocumentType("zorv-tessary");
      info->setDocumentId(documentId);
    }
    return subscribeDocument(info, QString(), DocumentPasswordMain, true);
  }

  void ClientDocumentHandler::closeDocumentConnection(DocumentConnectionInternal& replica)
  {
    MessageDocumentUnsubscribe message;
    message.wireId = replica.documentWireId();
    // Wire id 0 marks a replica without a subscription, such as one whose subscription was
    // refused, so there is nothing to end.
    if (message.wireId == 0)
      return;
    m_d->send(message);
    // The replica's own wire id is left as it is; failRootlessSubscription resets it after this
    // call. The info is tested for null before the id is forgotten.
    m_d->documentConnections.erase(message.wireId);
    if (m_d->connection)
    {
      if (auto info = replica.documentInfo())
        m_d->connection->forgetDocumentWireId(info->documentId());
      if (auto nodeSync = m_d->connection->nodeSyncHandler())
        nodeSync->removeDocumentConnection(message.wireId);
    }
  }

  void ClientDocumentHandler::receiveData(int stream, const QByteArray& data)
  {
    if (stream != 8)
      Torvik::Trace::fatal("ClientDocumentHandler::receiveData # Wrong stream index %d", stream);
    if (!m_d->connection)
      return;
    // Keeps the handler alive to the end of this method, as an action may run a continuation that
    // drops the last other reference.
    auto self = shared_from_this();
    // Read up front for the log lines, since the connection pointer may be cleared while the
    // actions run.
    const uint32_t connectionId = m_d->connection->connectionId();
    const Wendrel::BundleCore bundle(data);
    MessageReader reader(bundle, m_d->connection->statistics(), m_d->connection->protocolVersion());
    // The bundle is read completely before anything is performed. If reading fails, the connection
    // is told to stop, but the messages read so far are still performed: with an unknown type in
    // third place, the first two take effect and the rest is dropped.
    std::vector<std::unique_ptr<ClientDocumentAction>> actions;
    try
    {
      uint32_t previous = 0;
      while (!reader.atEnd())
      {
        const uint32_t type = reader.readMessageType();
        auto action = m_d->factory.create(type);
        if (!action)
        {
          Torvik::Trace::error("ActionFactory::addActionsToList # Missing factory %d (%s) at %u after %d (%d)",
                               int(type), messageTypeName(type), unsigned(reader.pos()), int(previous),
                               int(actions.size()));
          // The action is what reads a message's fields, so without one the reader cannot get past
          // this message and the rest of the bundle is given up.
          throw std::invalid_argument("ActionFactory::addActionsToList # Missing factory");
        }
        action->read(reader);
        actions.push_back(std::move(action));
        // Kept for the log line above, which names the type that came before an unknown one.
        previous = type;
      }
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("ClientDocumentHandler::receiveData # %u # Caught early exception %s", connectionId,
                           error.what());
      if (m_d->connection)
        m_d->connection->stopAfterError(QStringLiteral("Early problem in document handler: %1").arg(error.what()));
    }
    for (auto& action : actions)
    {
      // Each action has its own try block, so a failing one stops neither the loop nor the actions
      // after it.
      try
      {
        action->performOnHandler(*this);
      }
      catch (const std::exception& error)
      {
        Torvik::Trace::error("ClientDocumentHandler::receiveData # %u # Caught exception %s", connectionId,
                             error.what());
        // Tested again because the action just performed may have cleared the connection.
        if (m_d->connection)
          m_d->connection->stopAfterError(QStringLiteral("Problem in document handler: %1").arg(error.what()));
      }
    }
  }

  void ClientDocumentHandler::processDocumentInfo(const MessageDocumentInfoList& message)
  {
    for (const DocumentInfoRecord& entry : message.entries)
    {
      // A listed document is updated in place, so holders of its info see the new values. A new
      // info is added to the list only after all its fields are set.
      std::shared_ptr<DocumentInfo> info = m_d->documents->findDocumentInfoById(entry.id);
      const bool listed = bool(info);
      if (!info)
        info = std::make_shared<DocumentInfo>(this);
      bool ok = false;
      const DocumentState state = toDocumentState(entry.state, &ok);
      info->setDocumentName(entry.name);
      info->setDocumentVersion(entry.version);
      info->setDocumentType(entry.type);
      info->setDocumentId(entry.id);
      // An unreadable state ends the whole message: the entries after this one are not handled.
      // When this runs as an action of receiveData, the exception is caught there and the
      // connection is told to stop.
      if (!ok)
        throw std::invalid_argument("ClientDocumentHandler::processDocumentInfo # parsing failed");
      info->setDocumentState(state);
      info->setPasswordStates(entry.hasMainPassword, entry.hasAccessPassword);
      info->setSize(entry.size);
      info->setCreatedTimestamp(entry.created);
      info->setModifiedTimestamp(entry.modified);
      if (!listed)
        m_d->documents->addDocumentInfo(info);
    }
    // The list may be spread over several messages. Each one updates the documents at once, but
    // only the message marked complete goes on to the event and the promise.
    if (!message.complete)
      return;
    if (!m_d->documentListPromise)
    {
      Torvik::Trace::error("ClientDocumentHandler::processDocumentInfo # NULL promise(!)");
      return;
    }
    // The event goes out for each complete list, before the promise is set. A promise can be set
    // only once, so a later complete list raises the event and leaves the promise alone.
    m_d->documents->eventSend("documents-received");
    if (!m_d->documentListPromise->isFulfilled())
      m_d->documentListPromise->setValue(m_d->documents);
  }

  void ClientDocumentHandler::processDocumentInfoUpdate(const MessageDocumentInfoUpdate& message)
  {
    // An update for a document that is not listed is ignored.
    if (auto info = m_d->documents->findDocumentInfoById(message.documentId))
    {
      info->setSize(message.size);
      info->setModifiedTimestamp(message.modified);
    }
  }

  void ClientDocumentHandler::processDocumentNewResponse(const MessageDocumentNewResponse& message)
  {
    auto it = m_d->newDocumentCallbacks.find(message.wireId);
    if (it == m_d->newDocumentCallbacks.end())
    {
      Torvik::Trace::error("Received unexpected MessageDocumentNewResponse from the server");
      return;
    }
    // Taken out of the map before it runs: the callback ends a promise whose continuation may
    // create another document and so change the map. A repeated answer finds no entry and is
    // logged.
    auto callback = std::move(it->second);
    m_d->newDocumentCallbacks.erase(it);
    callback(message);
  }

  void ClientDocumentHandler::processDocumentSubscribeResponse(const MessageDocumentSubscribeResponse& message)
  {
    // Answers are matched by document id. subscribeDocument keeps at most one pending entry per
    // document, so the first match is the right one.
    auto matches = [&](const PendingSubscription& pending) {
      return pending.connection->documentInfo()->documentId() == message.documentId;
    };
    if (message.result == MessageDocumentSubscribeResponse::RESULT_SUBSCRIBED)
    {
      // Acceptance alone does not end the subscription: the future is fulfilled when the replica
      // reaches the connected state, which can happen before or after this answer.
      auto it = std::find_if(m_d->pendingSubscriptions.begin(), m_d->pendingSubscriptions.end(), matches);
      if (it == m_d->pendingSubscriptions.end())
        return;
      std::shared_ptr<DocumentConnection> handle = it->connection;
      handle->setViewOnly((message.flags & MessageDocumentSubscribeResponse::FLAG_VIEW_ONLY) != 0);
      if (!message.message.isEmpty())
        handle->internal()->addErrorMessage(message.message, Torvik::Trace::WARNING);
      if (it->promise->isFulfilled())
        return;
      // The replica connected before the answer came, so no further state change may follow to
      // trigger the listener below; the promise is fulfilled here.
      if (handle->state() == ConnectionStateConnected)
      {
        it->promise->setValue(handle);
        m_d->pendingSubscriptions.erase(it);
        return;
      }
      // The same early case for a replica that has already ended without a root.
      if (endedWithoutRoot(*handle))
      {
        failRootlessSubscription(handle);
        return;
      }
      std::weak_ptr<ClientDocumentHandler> weak = weak_from_this();
      // The listener is attached to the handle itself, so it keeps a plain pointer; a shared one
      // would make the handle keep itself alive. The handler is held weakly for the case that it
      // goes first.
      DocumentConnection* raw = handle.get();
      handle->eventAddListener("state-changed", handle.get(), [weak, raw] {
        auto self = weak.lock();
        if (!self)
          return;
        // Tested before the connected state, because such a replica has failed for good and would
        // otherwise leave the promise waiting.
        if (endedWithoutRoot(*raw))
        {
          for (const auto& pending : self->m_d->pendingSubscriptions)
            if (pending.connection.get() == raw)
            {
              self->failRootlessSubscription(pending.connection);
              return;
            }
          return;
        }
        if (raw->state() != ConnectionStateConnected)
          return;
        // The listener is not removed after its work. Later state changes find no pending entry
        // for this handle and do nothing.
        auto& list = self->m_d->pendingSubscriptions;
        for (auto pending = list.begin(); pending != list.end(); ++pending)
          if (pending->connection.get() == raw)
          {
            // Both pointers are copied because erase destroys the entry. The promise is set last:
            // its continuation may subscribe again and change the list, so the loop is left
            // straight afterwards.
            auto promise = pending->promise;
            auto connection = pending->connection;
            list.erase(pending);
            if (!promise->isFulfilled())
              promise->setValue(connection);
            return;
          }
      });
      return;
    }
    // From here on the subscription was refused. The handle leaves the map first, so that
    // findDocumentConnection no longer returns it; the loop must end after the erase, which
    // invalidates its iterator.
    for (auto entry = m_d->documentConnections.begin(); entry != m_d->documentConnections.end(); ++entry)
    {
      auto handle = entry->second.lock();
      if (handle && handle->documentInfo()->documentId() == message.documentId)
      {
        m_d->documentConnections.erase(entry);
        break;
      }
    }
    auto it = std::find_if(m_d->pendingSubscriptions.begin(), m_d->pendingSubscriptions.end(), matches);
    if (it == m_d->pendingSubscriptions.end())
    {
      Torvik::Trace::error("ClientDocumentHandler::processDocumentSubscribeResponse # No subscription for %s",
                           message.documentId.constData());
      return;
    }
    auto promise = it->promise;
    auto handle = it->connection;
    m_d->pendingSubscriptions.erase(it);
    // Must come before the wire id is set to 0 below, since the node sync handler finds the
    // replica by that id.
    if (auto nodeSync = m_d->connection ? m_d->connection->nodeSyncHandler() : nullptr)
      nodeSync->removeDocumentConnection(handle->internal()->documentWireId());
    // Nothing to unsubscribe; the document keeps its wire id for a next try.
    handle->internal()->setDocumentWireId(0);
    // The exception carries both the reason code and the server's text: RESULT_DENIED, for
    // example, arrives as code 5.
    if (!promise->isFulfilled())
      promise->setException(
        ClientToServerConnection::SubscribeException(subscribeReason(message.result), message.message));
  }

  // The handle is taken by value because the state listener passes the list entry's own member,
  // which the erase below destroys.
  void ClientDocumentHandler::failRootlessSubscription(std::shared_ptr<DocumentConnection> handle)
  {
    auto& list = m_d->pendingSubscriptions;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const PendingSubscription& pending) { return pending.connection == handle; });
    // No entry means that the subscription has already been settled, so a repeated call does
    // nothing.
    if (it == list.end())
      return;
    auto promise = it->promise;
    list.erase(it);
    // The server holds a subscription that this client cannot use: it ends,
    // and the document keeps no wire id, as after a refused subscription.
    DocumentConnectionInternal& replica = *handle->internal();
    // The order matters: closing reads the wire id to tell the server and to clear the maps, and
    // with the id already at 0 it would return without doing either.
    closeDocumentConnection(replica);
    replica.setDocumentWireId(0);
    if (!promise->isFulfilled())
      promise->setException(ClientToServerConnection::SubscribeException(
        0, QString::fromLatin1(DocumentConnectionInternal::NoReadableRootText)));
  }

  void ClientDocumentHandler::processDocumentChangeState(const MessageDocumentChangeState& message)
  {
    bool ok = false;
    const DocumentState state = toDocumentState(message.state, &ok);
    // A state that cannot be read is logged and the message dropped, while processDocumentInfo
    // throws in the same case.
    if (!ok)
    {
      Torvik::Trace::error("ClientDocumentHandler::processDocumentChangeState # Bad state %s",
                           message.state.constData());
      return;
    }
    if (auto info = m_d->documents->findDocumentInfoById(message.documentId))
      info->setDocumentState(state);
    // The other states only update the info; these two also close the open replicas of the
    // document.
    if (state != DocumentStateArchived && state != DocumentStateInvalidated)
      return;
    // The handles are collected first because closing one can lead back to
    // closeDocumentConnection, which erases from the map being walked. The shared pointers also
    // keep the handles alive until the second loop is done.
    std::vector<std::shared_ptr<DocumentConnection>> toClose;
    for (const auto& entry : m_d->documentConnections)
      if (auto handle = entry.second.lock(); handle && handle->documentInfo()->documentId() == message.documentId)
        toClose.push_back(handle);
    for (const auto& handle : toClose)
      handle->close();
  }

  void ClientDocumentHandler::processDocumentChangeResponse(const MessageDocumentChangeResponse& message)
  {
    auto it = std::find_if(m_d->genericRequests.begin(), m_d->genericRequests.end(),
                           [&](const GenericRequest& request) { return request.requestId == message.requestId; });
    // An answer without a waiting request is dropped silently, for instance one that arrives after
    // failTimedOutGenericRequests gave the request up.
    if (it == m_d->genericRequests.end())
      return;
    auto promise = it->promise;
    m_d->genericRequests.erase(it);
    // A denial gets its own exception type and any other failure a runtime error. Both carry the
    // server's text, or a fixed one when that text is empty.
    if (message.result == MessageDocumentChangeResponse::RESULT_DONE)
      promise->setValue(Async::Unit());
    else if (message.result == MessageDocumentChangeResponse::RESULT_DENIED)
      promise->setException(PermissionDeniedError(message.message.isEmpty() ? std::string("Permission denied")
                                                                            : message.message.toStdString()));
    else
      promise->setException(std::runtime_error(message.message.isEmpty() ? std::string("Operation failed")
                                                                         : message.message.toStdString()));
  }

  void ClientDocumentHandler::addDocumentConnection(uint32_t wireId,
                                                    const std::shared_ptr<DocumentConnection>& connection)
  {
    // Stored weakly, so the map does not keep a replica open; the lookups below have to allow for
    // expired entries. An earlier entry under the same wire id is replaced.
    m_d->documentConnections[wireId] = connection;
    if (m_d->connection)
      if (auto nodeSync = m_d->connection->nodeSyncHandler())
        nodeSync->addDocumentConnection(wireId, connection->internalPtr());
  }

  std::shared_ptr<DocumentConnection> ClientDocumentHandler::findDocumentConnection(const QByteArray& documentId) const
  {
    // The map is keyed by wire id, so a search by document id walks all entries, skipping expired
    // handles and those without an info.
    for (const auto& entry : m_d->documentConnections)
      if (auto handle = entry.second.lock();
          handle && handle->documentInfo() && handle->documentInfo()->documentId() == documentId)
        return handle;
    return nullptr;
  }

  std::shared_ptr<DocumentConnection> ClientDocumentHandler::documentConnectionByWireId(uint32_t wireId) const
  {
    auto it = m_d->documentConnections.find(wireId);
    // Null stands both for an unknown wire id and for a handle that is gone.
    return it == m_d->documentConnections.end() ? nullptr : it->second.lock();
  }

  QList<std::shared_ptr<DocumentConnection>> ClientDocumentHandler::documentConnections() const
  {
    QList<std::shared_ptr<DocumentConnection>> out;
    // Expired entries are left out of the result but stay in the map.
    for (const auto& entry : m_d->documentConnections)
      if (auto handle = entry.second.lock())
        out.append(handle);
    return out;
  }

  void ClientDocumentHandler::connectionStateChanged(ConnectionState state)
  {
    // Other states leave the requests waiting, so they can still be answered after a temporary
    // loss, unless they time out first.
    if (state != ConnectionStateFailedPermanent)
      return;
    // Everything waiting fails: taken out first, a continuation may ask again.
    auto generic = std::move(m_d->genericRequests);
    // A moved-from container is valid but has no promised content; clearing it makes sure that new
    // requests start from an empty list. The same holds for the four below.
    m_d->genericRequests.clear();
    auto json = std::move(m_d->jsonRequests);
    m_d->jsonRequests.clear();
    auto imports = std::move(m_d->jsonImportRequests);
    m_d->jsonImportRequests.clear();
    auto subscriptions = std::move(m_d->pendingSubscriptions);
    m_d->pendingSubscriptions.clear();
    auto creations = std::move(m_d->newDocumentCallbacks);
    m_d->newDocumentCallbacks.clear();
    for (auto& request : generic)
      request.promise->setException(std::runtime_error(CONNECTION_LOST));
    for (auto& request : json)
      request.promise->setException(std::runtime_error(CONNECTION_LOST));
    // The import, subscription and list promises are tested first, because one that has already
    // been fulfilled must not be set again.
    for (auto& request : imports)
      if (!request.promise->isFulfilled())
        request.promise->setException(std::runtime_error(CONNECTION_LOST));
    for (auto& pending : subscriptions)
      if (!pending.promise->isFulfilled())
        pending.promise->setException(std::runtime_error(CONNECTION_FAILED));
    // A made-up refusal ends the waiting creations through their normal failure path, which also
    // gives up the wire id of each while the connection is still set.
    MessageDocumentNewResponse lost;
    lost.result = MessageDocumentNewResponse::RESULT_REFUSED;
    lost.message = QString::fromLatin1(CONNECTION_LOST);
    for (auto& entry : creations)
      entry.second(lost);
    if (m_d->documentListPromise && !m_d->documentListPromise->isFulfilled())
      m_d->documentListPromise->setException(std::runtime_error(CONNECTION_LOST));
  }

  void ClientDocumentHandler::invalidateDocuments()
  {
    // Marks the listed infos only: unlike processDocumentChangeState, this loop closes no open
    // replica itself.
    for (const auto& info : m_d->documents->documents())
      info->setDocumentState(DocumentStateInvalidated);
  }

  void ClientDocumentHandler::failTimedOutGenericRequests()
  {
    const int limit = m_d->genericTimeoutMs;
    for (auto it = m_d->genericRequests.begin(); it != m_d->genericRequests.end();)
    {
      // The test runs on the timer, so a request fails up to about one interval late: with a
      // time-out of 200 ms and checks every 50 ms, somewhere between 200 and 250 ms.
      if (it->timer.elapsed() > limit)
      {
        // The time is logged in whole seconds, rounded down: a limit of 1500 ms shows as 1 s.
        Torvik::Trace::error("ClientDocumentHandler::failTimedOutGenericRequests # Request %d for document %s got no "
                             "server reply in %d s, "
                             "failing it",
                             it->requestId, it->documentId.constData(), limit / 1000);
        // The promise is copied because erase destroys the entry that holds it; erase also returns
        // the next position, so this branch does not advance the iterator itself.
        auto promise = it->promise;
        it = m_d->genericRequests.erase(it);
        promise->setException(std::runtime_error(TIMED_OUT));
      }
      else
        ++it;
    }
    // Imports that wait for the server's answer, and document-as-JSON
    // requests, fail the same way.
    for (auto it = m_d->jsonImportRequests.begin(); it != m_d->jsonImportRequests.end();)
    {
      // An import that has been answered is exempt however long it stays in the list: the limit
      // applies to the wait for the server's reply alone.
      if (!it->answered && it->timer.elapsed() > limit)
      {
        Torvik::Trace::error("ClientDocumentHandler::failTimedOutGenericRequests # Import %d of document %s got no "
                             "server reply in %d s, failing it",
                             it->requestId, it->documentId.constData(), limit / 1000);
        auto promise = it->promise;
        it = m_d->jsonImportRequests.erase(it);
        promise->setException(std::runtime_error(TIMED_OUT));
      }
      else
        ++it;
    }
    // The same limit and the same error as above, but without a log line.
    for (auto it = m_d->jsonRequests.begin(); it != m_d->jsonRequests.end();)
    {
      if (it->timer.elapsed() > limit)
      {
        auto promise = it->promise;
        it = m_d->jsonRequests.erase(it);
        promise->setException(std::runtime_error(TIMED_OUT));
      }
      else
        ++it;
    }
  }
} // namespace Tandel
