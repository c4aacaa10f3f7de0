// Tandel/docstream/ServerDocumentHandlerManage.cpp - the document management requests
// of the document stream: new document, rename, state change, delete, load,
// save, password check and password change.
//
// Every request but the new document runs through one procedure: find the
// document, check the user's right, test the password when the document
// has a main password, run the change, answer with a change response.
// Password tests and hashing run on the server's password executor; the
// work continues on the main thread holding the handler and the document
// only weakly, so a client that leaves meanwhile gets nothing and keeps
// nothing alive.
#include <Tandel/docstream/ServerDocumentHandler.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/DocumentQuota.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Async/Collect.hpp>
#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <functional>
#include <stdexcept>
#include <vector>

namespace Tandel
{
  namespace
  {
    const QByteArray ManageCanvasType = QByteArrayLiteral("zorv-tessary");
    const QByteArray ServerIndexType = QByteArrayLiteral("server-index");
    const QByteArray ClientStateType = QByteArrayLiteral("client-state");
    const QByteArray PersonalFolderType = QByteArrayLiteral("personal-folder");

    /// Only reading rights are checked against the password type the client
    /// names; every change needs the main password.
    bool takesRequestedPasswordType(DocumentAction action)
    {
      return action == DocumentActionCopy || action == DocumentActionViewContent ||
             action == DocumentActionViewSettings;
    }

    /// Any number outside the known flags asks for nothing besides the state.
    DocumentStateChangeFlags toChangeFlags(int32_t value)
    {
      switch (value)
      {
      case DocumentStateChangeSave:
        return DocumentStateChangeSave;
      case DocumentStateChangeReload:
        return DocumentStateChangeReload;
      default:
        return DocumentStateChangeNone;
      }
    }

    bool isAutosaveState(DocumentState state)
    {
      return state == DocumentStateActiveAutosave || state == DocumentStateDisabledAutosave;
    }

    using StoreWrite = Async::Future<Async::Unit>;
    /// One change of the common procedure. It raises to refuse (the answer
    /// is result 1 with the text) and returns the store's write of what it
    /// changed, or a ready future when nothing is written.
    using StoredChange = ServerDocumentHandler::StoredChange;

    StoreWrite nothingWritten() { return Async::makeFuture(); }

    /// Both writes; fails with the first failure.
    StoreWrite bothWritten(StoreWrite first, StoreWrite second)
    {
      std::vector<StoreWrite> writes;
      writes.push_back(std::move(first));
      writes.push_back(std::move(second));
      return Async::collectAll(std::move(writes)).thenValue([](std::vector<Async::Try<Async::Unit>>&& outcomes) {
        for (const auto& outcome : outcomes)
          outcome.throwUnlessValue();
      });
    }

    void answerWithOutcome(MessageDocumentChangeResponse& reply, const Async::Try<Async::Unit>& outcome)
    {
      if (!outcome.hasException())
        return;
      reply.result = 1;
      reply.message = QString::fromStdString(outcome.exception().what());
    }

    /// Runs the change and answers: at once when it raised or wrote nothing,
    /// otherwise once the store has the change, so that a write that did not
    /// reach the store is never reported as done.
    void runChangeAndAnswer(ServerDocumentHandler& handler, const StoredChange& change, StorageServer& server,
                            const std::shared_ptr<ServerDocument>& document, MessageDocumentChangeResponse reply)
    {
      StoreWrite written;
      try
      {
        written = change(server, document);
      }
      catch (const std::exception& e)
      {
        reply.result = 1;
        reply.message = QString::fromUtf8(e.what());
        handler.sendMessage(reply);
        return;
      }
      reply.result = 0;
      if (!written.valid())
      {
        handler.sendMessage(reply);
        return;
      }
      if (written.isReady())
      {
        answerWithOutcome(reply, written.result());
        handler.sendMessage(reply);
        return;
      }
      std::weak_ptr<ServerDocumentHandler> weakHandler = handler.weak_from_this();
      std::move(written)
        .via(server.mainThreadExecutor().get())
        .thenTry([weakHandler, reply](Async::Try<Async::Unit>&& outcome) mutable {
          const auto handler = weakHandler.lock();
          if (!handler)
            return;
          answerWithOutcome(reply, outcome);
          handler->sendMessage(reply);
        });
    }

    /// The refusal of a new-document request that the connection's state and
    /// the server's registries decide, in the order clients rely on; empty
    /// when the request may go on.
    QString newDocumentRefusal(StorageServer& server, ClientConnection& connection, const MessageDocumentNew& message)
    {
      const QByteArray& type = message.entry.type;
      if (connection.documents().contains(message.wireId))
        return QStringLiteral("Document wire id %1 already exists").arg(message.wireId);
      if (!server.documents()->documentTypes().documentType(type))
        return QStringLiteral("Document type \"%1\" is not known").arg(QString::fromUtf8(type));
      if (type == ServerIndexType)
        return QStringLiteral("Document type \"%1\" is prohibited to create").arg(QString::fromUtf8(type));
      if (type == ManageCanvasType)
        return QStringLiteral("Canvases must be created using server-index CanvasDocument");
      const bool passwordRequired = type == PersonalFolderType && server.settings().enforceQuillonFolderPassword();
      if (passwordRequired && message.password.isEmpty())
        return QStringLiteral("The server configuration forbids creating documents without a password");
      return QString();
    }

    /// The main-thread half of a new-document request, once the password is
    /// hashed: registers the document and opens its connection for the client.
    void finishDocumentNew(ServerDocumentHandler& handler, std::shared_ptr<ServerDocument> document,
                           Async::Try<ServerDocumentPassword>&& hashed, MessageDocumentNewResponse reply)
    {
      ClientConnection& connection = handler.connection();
      const auto server = handler.server().lock();
      if (!server)
      {
        reply.message = QStringLiteral("Server is shutting down");
        handler.sendMessage(reply);
        return;
      }
      if (hashed.hasException())
      {
        // A refusal (too many password requests on the connection) is the
        // client's doing and answered with its text; anything else is ours.
        if (const auto* refusal = hashed.exception().get_exception<std::runtime_error>())
          reply.message = QString::fromUtf8(refusal->what());
        else
        {
          Torvik::Trace::error("ServerDocumentHandler::processDocumentNew # %u # Could not hash the password of %s",
                               connection.connectionId(), document->documentId().constData());
          reply.message = QStringLiteral("Could not set the document password");
        }
        handler.sendMessage(reply);
        return;
      }
      // Another request of this client may have taken the wire id or the
      // document id while the password was hashed.
      if (connection.documents().contains(reply.wireId))
      {
        reply.message = QStringLiteral("Document wire id %1 already exists").arg(reply.wireId);
        handler.sendMessage(reply);
        return;
      }
      const auto documents = server->documents();
      if (documents->findDocumentById(document->documentId()))
      {
        reply.message = QStringLiteral("Could not add document to the collection");
        handler.sendMessage(reply);
        return;
      }
      document->passwords().setPassword(hashed.value(), DocumentPasswordMain);
      const bool clientState = document->documentType() == ClientStateType;
      // The client's previous state goes only once the new one can take its place.
      if (clientState)
      {
        if (const auto previous = connection.clientStateDocument())
        {
          connection.setClientStateDocument(nullptr);
          documents->deleteDocument(previous);
        }
      }
      if (!documents->addDocument(document, false))
      {
        reply.message = QStringLiteral("Could not add document to the collection");
        handler.sendMessage(reply);
        return;
      }
      (void)connection.documents().add(reply.wireId, document->documentId(), document);
      if (clientState)
        connection.setClientStateDocument(document);
      if (const auto syncHandler = handler.syncHandler())
      {
        try
        {
          // The document is empty and the client fills it: nothing is sent.
          syncHandler->addDocumentConnection(reply.wireId, false)->markDocumentWritten();
        }
        catch (const std::exception& e)
        {
          // Nothing of the refused request stays behind.
          Torvik::Trace::error("ServerDocumentHandler::processDocumentNew # %u # %s", connection.connectionId(),
                               e.what());
          connection.documents().remove(reply.wireId);
          if (clientState)
            connection.setClientStateDocument(nullptr);
          documents->deleteDocument(document);
          reply.message = QString::fromUtf8(e.what());
          handler.sendMessage(reply);
          return;
        }
      }
      reply.result = 1;
      handler.sendMessage(reply);
    }

    /// Between the password and the registration: the store tries the new
    /// document's metadata file first, so a creation it cannot store (a full
    /// disk) is answered as failed and nothing is registered. An id that is taken already is left
    /// to `finishDocumentNew`, which refuses it without touching the store;
    /// a document that is never saved automatically (a client state) is
    /// never stored, so it needs nothing.
    /// Counts a new document in its user's quota, on the main thread just
    /// before the document is stored and registered, so that the creations
    /// of a burst (on any connections of the user) are counted one by one as
    /// they happen; the refusal when the quota is spent. A client state
    /// replaces the connection's previous one, so there is one per
    /// connection at most: it is not the user's to count.
    QString takeDocumentQuota(StorageServer& server, ClientConnection& connection, const ServerDocument& document)
    {
      DocumentQuota* quota = server.documentQuota();
      if (!quota || document.documentType() == ClientStateType)
        return QString();
      const int64_t userId = connection.actingUser().user.id;
      QString refusal = quota->refusal(userId, 0, nullptr);
      if (refusal.isEmpty())
        quota->record(userId);
      return refusal;
    }

    void reserveThenFinishDocumentNew(ServerDocumentHandler& handler, std::shared_ptr<ServerDocument> document,
                                      Async::Try<ServerDocumentPassword>&& hashed, MessageDocumentNewResponse reply)
    {
      const auto server = handler.server().lock();
      // A request refused for its password answers with that refusal.
      if (server && !hashed.hasException())
      {
        reply.message = takeDocumentQuota(*server, handler.connection(), *document);
        if (!reply.message.isEmpty())
        {
          handler.pendingNewWireIds().remove(reply.wireId);
          handler.sendMessage(reply);
          return;
        }
      }
      const auto storage = server ? server->db() : nullptr;
      if (!storage || hashed.hasException() || document->documentState() != DocumentStateActiveAutosave ||
          server->documents()->findDocumentById(document->documentId()))
      {
        handler.pendingNewWireIds().remove(reply.wireId);
        finishDocumentNew(handler, std::move(document), std::move(hashed), std::move(reply));
        return;
      }
      std::weak_ptr<ServerDocumentHandler> weakHandler = handler.weak_from_this();
      storage->reserveNewDocument(document)
        .via(server->mainThreadExecutor().get())
        .thenTry([weakHandler, document = std::move(document), hashed = std::move(hashed),
                  reply = std::move(reply)](Async::Try<Async::Unit>&& reserved) mutable {
          const auto handler = weakHandler.lock();
          if (!handler)
            return;
          handler->pendingNewWireIds().remove(reply.wireId);
          if (reserved.hasException())
          {
            Torvik::Trace::error("ServerDocumentHandler::processDocumentNew # %u # Could not store %s: %s",
                                 handler->connection().connectionId(), document->documentId().constData(),
                                 reserved.exception().what().c_str());
            reply.message = QStringLiteral("The document could not be stored");
            handler->sendMessage(reply);
            return;
          }
          finishDocumentNew(*handler, std::move(document), std::move(hashed), std::move(reply));
        });
    }
  } // namespace

  void ServerDocumentHandler::processDocumentChange(const QByteArray& documentId, int32_t requestId,
                                                    const QString& password, DocumentPasswordType passwordType,
                                                    DocumentAction action, StoredChange change)
  {
    MessageDocumentChangeResponse reply;
    reply.documentId = documentId;
    reply.requestId = requestId;
    reply.result = 0;
    const auto engine = server().lock();
    if (!engine)
    {
      reply.result = 1;
      reply.message = QStringLiteral("Server is shutting down");
      sendMessage(reply);
      return;
    }
    const auto document = engine->documents()->findDocumentById(documentId);
    if (!document)
    {
      reply.result = 1;
      reply.message = QStringLiteral("Document not found");
      sendMessage(reply);
      return;
    }
    if (!isAllowed(action, *document))
    {
      reply.result = 2;
      sendMessage(reply);
      return;
    }
    if (!document->passwords().password(DocumentPasswordMain).isDefined())
    {
      runChangeAndAnswer(*this, change, *engine, document, std::move(reply));
      return;
    }
    const DocumentPasswordType testedType = takesRequestedPasswordType(action) ? passwordType : DocumentPasswordMain;
    std::weak_ptr<ServerDocumentHandler> weakHandler = weak_from_this();
    std::weak_ptr<ServerDocument> weakDocument = document;
    std::weak_ptr<StorageServer> weakServer = engine;
    testDocumentPassword(*document, password, testedType)
      .via(engine->mainThreadExecutor().get())
      .thenTry(
        [weakHandler, weakDocument, weakServer, reply, change = std::move(change)](Async::Try<bool>&& matched) mutable {
          const auto handler = weakHandler.lock();
          if (!handler)
            return;
          const auto server = weakServer.lock();
          const auto document = weakDocument.lock();
          if (matched.hasException())
          {
            reply.result = 1;
            const auto* error = matched.exception().get_exception<std::runtime_error>();
            reply.message = error ? QString::fromUtf8(error->what()) : QStringLiteral("Could not check the password");
          }
          else if (!matched.value())
          {
            reply.result = 2;
            reply.message = QStringLiteral("Wrong password");
          }
          else if (!server)
          {
            reply.result = 1;
            reply.message = QStringLiteral("Server is shutting down");
          }
          else if (!document)
          {
            reply.result = 1;
            reply.message = QStringLiteral("Document not found");
          }
          else
          {
            runChangeAndAnswer(*handler, change, *server, document, std::move(reply));
            return;
          }
          handler->sendMessage(reply);
        });
  }

  void ServerDocumentHandler::processDocumentChangeName(const MessageDocumentChangeName& message)
  {
    const QString newName = message.newName;
    processDocumentChange(message.documentId, message.requestId, message.password, DocumentPasswordMain,
                          DocumentActionRename,
                          [newName](StorageServer& server, const std::shared_ptr<ServerDocument>& document) {
                            if (document->documentType() == ManageCanvasType)
                              throw std::runtime_error("Can't rename canvases with this API");
                            if (newName.isEmpty())
                              throw std::runtime_error("Empty name is not allowed");
                            if (newName == document->documentName())
                              return nothingWritten();
                            document->setDocumentName(newName);
                            server.documents()->distributeDocumentInfo(document);
                            // A document a client made for this session (a display
                            // client's state) is not in the store: its new name has
                            // nowhere to go, and the rename has succeeded.
                            const auto storage = document->documentStorage();
                            return storage ? storage->saveDocumentName(document) : nothingWritten();
                          });
  }

  void ServerDocumentHandler::processDocumentChangeState(const MessageDocumentChangeState& message)
  {
    bool known = false;
    const DocumentState state = toDocumentState(message.state, &known);
    const QByteArray stateName = message.state;
    const DocumentStateChangeFlags flags = toChangeFlags(message.changeFlags);
    const ActingUser user = connection().actingUser();
    const DocumentAction action =
      known && state == DocumentStateArchived ? DocumentActionDelete : DocumentActionEditSettings;
    processDocumentChange(
      message.documentId, message.requestId, message.password, message.passwordType, action,
      [known, state, stateName, flags, user](StorageServer& server, const std::shared_ptr<ServerDocument>& document) {
        // Only the server invalidates documents.
        if (!known || state == DocumentStateInvalidated)
          throw std::runtime_error("Invalid state '" + stateName.toStdString() + "'");
        if (document->documentType() == ServerIndexType)
          throw std::runtime_error("It's prohibited to change state of server-index document");
        document->changeDocumentState(state, flags);
        if (document->documentType() == ManageCanvasType && isAutosaveState(document->documentState()) &&
            isAutosaveState(state))
          server.auditCanvasDemoState(user, QString::fromUtf8(document->documentId()),
                                      state == DocumentStateDisabledAutosave);
        server.documents()->distributeDocumentInfo(document);
        return nothingWritten();
      });
  }

  void ServerDocumentHandler::processDocumentDelete(const MessageDocumentDelete& message)
  {
    processDocumentChange(message.documentId, message.requestId, message.password, message.passwordType,
                          DocumentActionDelete,
                          [](StorageServer& server, const std::shared_ptr<ServerDocument>& document) {
                            const QByteArray& type = document->documentType();
                            if (type == ServerIndexType || type == ManageCanvasType)
                              throw std::runtime_error("This document can't be deleted");
                            server.documents()->deleteDocument(document);
                            return nothingWritten();
                          });
  }

  void ServerDocumentHandler::processDocumentLoadFromStorage(const MessageDocumentLoadFromStorage& message)
  {
    processDocumentChange(message.documentId, message.requestId, message.password, message.passwordType,
                          DocumentActionEditContent,
                          [](StorageServer& server, const std::shared_ptr<ServerDocument>& document) {
                            // With autosave on, the tree in memory already is what the store holds.
                            if (document->documentState() != DocumentStateDisabledAutosave)
                              return nothingWritten();
                            const auto storage = server.db();
                            if (!storage)
                              throw std::runtime_error("The server has no document store");
                            document->loadFromStorage(storage);
                            return nothingWritten();
                          });
  }

  void ServerDocumentHandler::processDocumentSaveToStorage(const MessageDocumentSaveToStorage& message)
  {
    processDocumentChange(message.documentId, message.requestId, message.password, message.passwordType,
                          DocumentActionEditContent,
                          [](StorageServer& server, const std::shared_ptr<ServerDocument>& document) {
                            const auto storage = server.db();
                            if (!storage)
                              throw std::runtime_error("The server has no document store");
                            // The answer waits for the write, so a save that did not
                            // reach the store is reported as failed.
                            document->setStorage(storage);
                            return storage->saveDocumentToStorage(document);
                          });
  }

  void ServerDocumentHandler::processDocumentVerifyPassword(const MessageDocumentVerifyPassword& message)
  {
    // Reaching the change at all means the password was right.
    processDocumentChange(message.documentId, message.requestId, message.password, message.passwordType,
                          DocumentActionViewContent,
                          [](StorageServer&, const std::shared_ptr<ServerDocument>&) { return nothingWritten(); });
  }

  namespace
  {
    /// The refusals of a password change that the document and the new
    /// password decide (`hashed`: the new password is not empty); raises
    /// the first.
    void refusePasswordChange(const StorageServer& server, const ServerDocument& document, DocumentPasswordType type,
                              bool hashed)
    {
      if (document.documentType() == ServerIndexType)
        throw std::runtime_error("It's prohibited to change server-index password");
      if (document.documentType() == ManageCanvasType && hashed && !server.useCanvasPasswords())
        throw std::runtime_error("Password-protected canvases are not allowed");
      if (type == DocumentPasswordAccess && hashed && !document.passwords().password(DocumentPasswordMain).isDefined())
        throw std::runtime_error("Can't have access password without owner password");
    }

    /// Puts the new record in place, tells the clients and stores it.
    StoreWrite applyPasswordChange(StorageServer& server, const std::shared_ptr<ServerDocument>& document,
                                   DocumentPasswordType type, const ServerDocumentPassword& record)
    {
      refusePasswordChange(server, *document, type, record.isDefined());
      ServerDocumentPasswords& passwords = document->passwords();
      const bool mainRemoved = type == DocumentPasswordMain && !record.isDefined();
      if (type == DocumentPasswordAccess)
        passwords.setPassword(record, DocumentPasswordAccess);
      else
      {
        passwords.setPassword(record, DocumentPasswordMain);
        // An access password alone would not protect anything.
        if (mainRemoved)
          passwords.setPassword(ServerDocumentPassword(), DocumentPasswordAccess);
      }
      server.documents()->distributeDocumentInfo(document);
      const auto storage = document->documentStorage();
      if (!storage)
        return nothingWritten();
      StoreWrite written = storage->saveDocumentPassword(document, type);
      if (!mainRemoved)
        return written;
      return bothWritten(std::move(written), storage->saveDocumentPassword(document, DocumentPasswordAccess));
    }
  } // namespace

  void ServerDocumentHandler::processDocumentChangePassword(const MessageDocumentChangePassword& message)
  {
    const auto server = this->server().lock();
    if (!server)
      return;
    // The new password is hashed last, once the document is found, the user
    // may change it, the current password matched and the change is
    // allowed, so that a request that is refused anyway costs no hash.
    std::weak_ptr<ServerDocumentHandler> weakHandler = weak_from_this();
    const QByteArray documentId = message.documentId;
    const QString newPassword = message.newPassword;
    const DocumentPasswordType type = message.passwordType;
    processDocumentChange(
      documentId, message.requestId, message.currentPassword, DocumentPasswordMain, DocumentActionEditSettings,
      [weakHandler, documentId, newPassword, type](StorageServer& server,
                                                   const std::shared_ptr<ServerDocument>& document) -> StoreWrite {
        refusePasswordChange(server, *document, type, !newPassword.isEmpty());
        const auto handler = weakHandler.lock();
        if (!handler)
          throw std::runtime_error("Server is shutting down");
        std::weak_ptr<ServerDocument> weakDocument = document;
        std::weak_ptr<StorageServer> weakServer = handler->server();
        return handler->hashDocumentPassword(newPassword)
          .via(server.mainThreadExecutor().get())
          .thenTry(
            [weakDocument, weakServer, documentId, type](Async::Try<ServerDocumentPassword>&& hashed) -> StoreWrite {
              if (hashed.hasException())
              {
                const auto* error = hashed.exception().get_exception<std::runtime_error>();
                if (!error)
                  Torvik::Trace::error("ServerDocumentHandler::processDocumentChangePassword # Could not hash the new "
                                       "password of %s",
                                       documentId.constData());
                throw std::runtime_error(error ? error->what() : "Could not set the document password");
              }
              const auto server = weakServer.lock();
              if (!server)
                throw std::runtime_error("Server is shutting down");
              const auto document = weakDocument.lock();
              if (!document)
                throw std::runtime_error("Document not found");
              // The document may have changed while the password was hashed:
              // the refusals are decided again on what it is now.
              return applyPasswordChange(*server, document, type, hashed.value());
            });
      });
  }

  void ServerDocumentHandler::processDocumentNew(const MessageDocumentNew& message)
  {
    MessageDocumentNewResponse reply;
    reply.wireId = message.wireId;
    reply.result = 2;
    reply.documentName = message.entry.name;
    const auto server = this->server().lock();
    if (!server || !server->typeRegistry())
    {
      reply.message = QStringLiteral("Server is shutting down");
      sendMessage(reply);
      return;
    }
    reply.message = pendingNewWireIds().contains(message.wireId)
                      ? QStringLiteral("Document wire id %1 already exists").arg(message.wireId)
                      : newDocumentRefusal(*server, connection(), message);
    if (!reply.message.isEmpty())
    {
      sendMessage(reply);
      return;
    }
    const QByteArray& type = message.entry.type;
    auto document = ServerDocument::create(*server->typeRegistry(), server);
    document->setDocumentName(message.entry.name);
    document->setDocumentId(message.entry.id);
    document->setDocumentType(type);
    document->setDocumentVersion(JSONStorageDocument::currentJSONVersion(type));
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    document->setCreatedTimestamp(now);
    document->setModifiedTimestamp(now);
    // Client states are never saved automatically.
    if (type == ClientStateType)
      document->setDocumentState(DocumentStateDisabledAutosave);
    if (!document->permitDocumentConnection(connection(), server, reply.message))
    {
      sendMessage(reply);
      return;
    }
    // Only a request the operators let through costs a bcrypt run, and that
    // run never blocks the main thread.
    std::weak_ptr<ServerDocumentHandler> weakHandler = weak_from_this();
    pendingNewWireIds().insert(message.wireId);
    hashDocumentPassword(message.password)
      .via(server->mainThreadExecutor().get())
      .thenTry(
        [weakHandler, document = std::move(document), reply](Async::Try<ServerDocumentPassword>&& hashed) mutable {
          // Runs on the main thread, so the new document is released there too.
          if (const auto handler = weakHandler.lock())
            reserveThenFinishDocumentNew(*handler, std::move(document), std::move(hashed), std::move(reply));
        });
  }
} // namespace Tandel
