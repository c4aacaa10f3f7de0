// Tandel/client/connection/ClientDocumentHandlerPrivate.hpp - the state of the
// client's document handler (ClientDocumentHandler::D) and the request records
// it keeps, shared by the handler's sources: the document list, subscriptions
// and changes in ClientDocumentHandler.cpp, the export and import of whole
// documents in ClientDocumentTransfer.cpp.
#pragma once

#include <Tandel/client/connection/ClientDocumentHandler.hpp>

#include <Async/Collect.hpp>
#include <Async/Future.hpp>
#include <Async/Promise.hpp>
#include <Async/SharedPromise.hpp>
#include <Brisko/TransportManager.hpp>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <Tandel/assets/AssetReader.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/base/MemTracker.hpp>
#include <Tandel/base/ObjectFactoryT.hpp>
#include <Tandel/client/archive/ExportFile.hpp>
#include <Tandel/client/connection/ClientNodeSyncHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ConnectionManagerInternal.hpp>
#include <Tandel/client/replica/ClientActions.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/documents/DocumentJSON.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>
#include <Wendrel/BundleCore.hpp>
#include <list>
#include <stdexcept>
#include <vector>

namespace Tandel
{
  namespace ClientDocumentDetail
  {
    // Ties one message type to one handler method at compile time. Both are template arguments, so
    // each pairing is a distinct class that the factory can register by type, and no hand-written
    // action class is needed per message.
    template <typename Message, void (ClientDocumentHandler::*Step)(const Message&)>
    class DocumentStep : public ActionT<Message, ClientDocumentAction>
    {
    public:
      // The base class depends on Message, so m_message has to be reached through this->; a bare
      // name would not be looked up there.
      void performOnHandler(ClientDocumentHandler& handler) override { (handler.*Step)(this->m_message); }
    };

    using ClientActionDocumentInfoList =
      DocumentStep<MessageDocumentInfoList, &ClientDocumentHandler::processDocumentInfo>;
    using ClientActionDocumentInfoUpdate =
      DocumentStep<MessageDocumentInfoUpdate, &ClientDocumentHandler::processDocumentInfoUpdate>;
    using ClientActionDocumentNewResponse =
      DocumentStep<MessageDocumentNewResponse, &ClientDocumentHandler::processDocumentNewResponse>;
    using ClientActionDocumentSubscribeResponse =
      DocumentStep<MessageDocumentSubscribeResponse, &ClientDocumentHandler::processDocumentSubscribeResponse>;
    using ClientActionDocumentChangeState =
      DocumentStep<MessageDocumentChangeState, &ClientDocumentHandler::processDocumentChangeState>;
    using ClientActionDocumentChangeResponse =
      DocumentStep<MessageDocumentChangeResponse, &ClientDocumentHandler::processDocumentChangeResponse>;
    using ClientActionDocumentJSONResponse =
      DocumentStep<MessageDocumentJSONResponse, &ClientDocumentHandler::processDocumentJSONResponse>;
    using ClientActionDocumentJSONImportResponse =
      DocumentStep<MessageDocumentJSONImportResponse, &ClientDocumentHandler::processDocumentJSONImportResponse>;

    // Maps the wire's message type number to the action that handles it. A further server message
    // needs a process method on the handler, an alias above and a registration here.
    class DocumentActionFactory : public ObjectFactoryT<uint32_t, ClientDocumentAction>
    {
    public:
      DocumentActionFactory()
      {
        registerType<ClientActionDocumentInfoList>(MESSAGE_DOCUMENT_INFO_LIST);
        registerType<ClientActionDocumentInfoUpdate>(MESSAGE_DOCUMENT_INFO_UPDATE);
        registerType<ClientActionDocumentNewResponse>(MESSAGE_DOCUMENT_NEW_RESPONSE);
        registerType<ClientActionDocumentSubscribeResponse>(MESSAGE_DOCUMENT_SUBSCRIBE_RESPONSE);
        registerType<ClientActionDocumentChangeState>(MESSAGE_DOCUMENT_CHANGE_STATE);
        registerType<ClientActionDocumentChangeResponse>(MESSAGE_DOCUMENT_CHANGE_RESPONSE);
        registerType<ClientActionDocumentJSONResponse>(MESSAGE_DOCUMENT_JSON_RESPONSE);
        registerType<ClientActionDocumentJSONImportResponse>(MESSAGE_DOCUMENT_JSON_IMPORT_RESPONSE);
      }
    };

    // One request whose answer carries no result, only success or failure. addGenericRequest fills
    // the record, and the caller holds the matching future.
    struct GenericRequest
    {
      std::shared_ptr<Async::Promise<Async::Unit>> promise;
      QByteArray documentId;
      int32_t requestId = 0;
      // Started when the record is queued, so the time-out is measured per request.
      QElapsedTimer timer;
    };

    // Kept apart from GenericRequest because its future yields a DocumentJSON instead of a bare
    // Unit.
    struct JsonRequest
    {
      std::shared_ptr<Async::Promise<DocumentJSON>> promise;
      int32_t requestId = 0;
      QElapsedTimer timer;
    };

    /// One document import: sent, waiting for the server's answer, then
    /// for the uploads of the assets the server asked for.
    struct JsonImportRequest
    {
      std::shared_ptr<Async::SharedPromise<QByteArray>> promise;
      /// The id the new document gets.
      QByteArray documentId;
      int32_t requestId = 0;
      /// Passed on with the request; nothing reads it yet.
      bool flag = false;
      /// The archive's store items, in record order.
      std::vector<std::shared_ptr<AssetStorageItem>> assets;
      QElapsedTimer timer;
      /// The server answered; the uploads it asked for are under way.
      bool answered = false;
    };

    /// Metadata keys of the document's passwords: an import keeps them only
    /// on an in-process connection.
    const char* const PasswordKeys[] = {"main_password_hash",   "main_password_salt",   "main_password_scheme",
                                        "access_password_hash", "access_password_salt", "access_password_scheme"};

    struct PendingSubscription
    {
      std::shared_ptr<Async::SharedPromise<std::shared_ptr<DocumentConnection>>> promise;
      // A strong reference, unlike the weak ones in D::documentConnections: the record itself
      // keeps the handle alive while the subscription is pending.
      std::shared_ptr<DocumentConnection> connection;
      bool waitUntilComplete = true;
    };

    // The text for requests refused at once because the connection is null or has failed for good;
    // no record is queued for them.
    const char* const CONNECTION_FAILED = "Connection failed";
    const char* const CONNECTION_LOST = "Connection lost";
    const char* const TIMED_OUT = "Request to server timed out";
  } // namespace ClientDocumentDetail

  using namespace ClientDocumentDetail;

  // Besides the state, this holds the steps for a generic request: take an id from nextRequestId,
  // build the message, then pass both to sendGeneric, which sends first and records second.
  class ClientDocumentHandler::D
  {
  public:
    // Not owned and possibly null, so the methods below test it before each use.
    ClientToServerConnectionInternal* connection = nullptr;
    std::shared_ptr<Brisko::TransportManager> transport;
    std::shared_ptr<Documents> documents;
    DocumentActionFactory factory;
    // Weak entries, so the registry does not keep a document open. An entry can outlive its
    // document, and lock() then gives null.
    std::map<uint32_t, std::weak_ptr<DocumentConnection>> documentConnections;
    // Like the request lists below, a std::list: erasing one entry leaves iterators and references
    // to the others valid.
    std::list<PendingSubscription> pendingSubscriptions;
    std::list<GenericRequest> genericRequests;
    std::list<JsonRequest> jsonRequests;
    std::list<JsonImportRequest> jsonImportRequests;
    int32_t requestCounter = 0;
    QTimer timeoutTimer;
    // Starts at 120000 ms and can be shortened for tests. With a check every 5000 ms, an
    // unanswered request fails roughly 120 to 125 seconds after it was queued.
    int genericTimeoutMs = GENERIC_REQUEST_TIMEOUT_MS;
    std::shared_ptr<Async::Executor> executor;
    MemTracker tracker{"ClientDocumentHandler"};
    std::shared_ptr<Async::SharedPromise<std::shared_ptr<Documents>>> documentListPromise;
    std::map<uint32_t, std::function<void(const MessageDocumentNewResponse&)>> newDocumentCallbacks;

    // Increments before returning, so the first id is 1 and the 0 that a fresh record holds means
    // that no id was assigned yet.
    int32_t nextRequestId() { return ++requestCounter; }

    /// The root of a document this client makes without one: the document
    /// type's factory makes it (ElementFactory::createDocumentRoot), a bare
    /// Element when the manager is gone.
    std::unique_ptr<Element> makeDocumentRoot(const QByteArray& documentType) const
    {
      // Each lookup passes null on to the next, so a missing connection, manager or factory all
      // end in the fallback below.
      auto manager = connection ? connection->manager() : nullptr;
      auto factory = manager ? manager->findElementFactory(documentType) : nullptr;
      std::unique_ptr<Element> root = factory ? factory->createDocumentRoot() : nullptr;
      // Also covers a document type without a factory and a factory that returns null, so the
      // result is never null.
      if (!root)
        root = std::make_unique<Element>();
      // Set on both paths, so the root has this name whatever the factory called it.
      root->setName(QByteArrayLiteral("root"));
      return root;
    }

    void send(const MessageObject& message)
    {
      // Drops the message without telling the caller. A caller that has to report a lost
      // connection tests for it beforehand, as sendGeneric does.
      if (!transport || !connection)
        return;
      Wendrel::BundleCore bundle;
      MessageWriter writer(bundle, connection->statistics(), connection->protocolVersion());
      // Writing may throw. The bundle is local and reaches the transport only on the next line, so
      // a message that fails halfway puts nothing on the stream.
      message.write(writer);
      transport->addDataToWriteStream(8, bundle.packet());
    }

    Async::Future<Async::Unit> addGenericRequest(const QByteArray& documentId, int32_t requestId)
    {
      // A permanent failure fails the requests waiting at that moment; one queued afterwards would
      // miss that, so it is refused here. Other connection states let the request through.
      if (!connection || connection->state() == ConnectionStateFailedPermanent)
        return Async::makeFuture<Async::Unit>(std::runtime_error(CONNECTION_FAILED));
      GenericRequest request;
      request.promise = std::make_shared<Async::Promise<Async::Unit>>();
      request.documentId = documentId;
      request.requestId = requestId;
      request.timer.start();
      // Must come before the move below, which leaves request.promise empty.
      auto future = request.promise->getFuture();
      genericRequests.push_back(std::move(request));
      return future;
    }

    /// Sends a request that the server answers with a change response. A
    /// request whose fields do not fit fails alone, nothing is sent.
    Async::Future<Async::Unit> sendGeneric(const MessageObject& message, const QByteArray& documentId,
                                           int32_t requestId)
    {
      // Repeats the test in addGenericRequest because it has to hold before sending; otherwise a
      // message could go out whose request is then refused.
      if (!connection || connection->state() == ConnectionStateFailedPermanent)
        return Async::makeFuture<Async::Unit>(std::runtime_error(CONNECTION_FAILED));
      try
      {
        send(message);
      }
      catch (const std::exception& error)
      {
        // The caller gets the failure through the future, with the original text but as
        // std::invalid_argument, and needs no try block for std::exception errors.
        return Async::makeFuture<Async::Unit>(std::invalid_argument(error.what()));
      }
      // Reached only when send did not throw, so a message that could not be written leaves no
      // record behind to time out later.
      return addGenericRequest(documentId, requestId);
    }
  };
} // namespace Tandel
