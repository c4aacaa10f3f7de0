// Tandel/docstream/ServerDocumentHandler.hpp - the server end of a client's document
// stream (transport stream 8).
//
// It reads each bundle of the stream into document actions and performs them
// in arrival order: subscribing to and leaving documents, the document list,
// and the management requests (new, rename, state, delete, passwords, load
// and save, JSON export and import). It also pushes document information
// (list entries, updates, state changes) to its client on behalf of the
// document registry and the documents, filtered by what the client's user may
// see, and re-checks the open documents when permissions change. It sees
// its client connection as a `ClientConnection` and the engine as the
// engine services (`StorageServer`); the engine makes it for each
// connection (a receiver creator of stream 8).
//
// The sources are split by topic: ServerDocumentHandler.cpp (life cycle,
// receiving, subscribe, list, pushes, re-check), ServerDocumentHandlerManage.cpp
// (the management requests) and ServerDocumentHandlerJSON.cpp (JSON export and
// import).
#pragma once

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/docstream/DocumentAction.hpp>
#include <Tandel/documents/DocumentHandlerInterface.hpp>

#include <Tandel/messages/SlicedReceiver.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

namespace Async
{
  template <typename T>
  class Future;
  struct Unit;
}

namespace Tandel
{
  class JSONStorageDocument;
  class MessageDocumentChangeName;
  class MessageDocumentChangePassword;
  class MessageDocumentChangeState;
  class MessageDocumentDelete;
  class MessageDocumentJSONImport;
  class MessageDocumentJSONRequest;
  class MessageDocumentLoadFromStorage;
  class MessageDocumentNew;
  class MessageDocumentSaveToStorage;
  class MessageDocumentSubscribe;
  class MessageDocumentSubscribeResponse;
  class MessageDocumentUnsubscribe;
  class MessageDocumentVerifyPassword;
  class MessageObject;
  class ServerDocument;
  class ServerDocumentPassword;
  class ServerDocumentActionFactory;
  class ServerDocumentConnection;
  class ServerNode;
  class ServerNodeSyncHandler;
  class ClientConnection;
  class StorageServer;

  /// Made for its connection (normal mode only) after the connection's node
  /// sync handler, and held by shared pointer: the connection owns it (its
  /// receiver of stream 8), every asynchronous step holds it weakly. Main
  /// thread only; no locks.
  class ServerDocumentHandler : public SlicedReceiver,
                                public DocumentHandlerInterface,
                                public std::enable_shared_from_this<ServerDocumentHandler>
  {
  public:
    /// The stream this handler serves; every message it sends goes there.
    static constexpr int DocumentStream = 8;

    /// Makes the handler, binds it to stream 8 of the connection's transport
    /// and follows the connection's protocol version. `connection` must
    /// outlive the handler and its server must exist.
    [[nodiscard]] static std::shared_ptr<ServerDocumentHandler>
    create(ClientConnection& connection, const std::shared_ptr<ServerNodeSyncHandler>& syncHandler);
    /// Unbinds stream 8 when it is still bound to this handler.
    ~ServerDocumentHandler() override;
    ServerDocumentHandler(const ServerDocumentHandler&) = delete;
    ServerDocumentHandler& operator=(const ServerDocumentHandler&) = delete;

    // SlicedReceiver

    /// The messages of one bundle of stream 8 from `offset` on, each read and
    /// run in turn until the budget runs out (`receiveData` takes the whole
    /// bundle). Nothing escapes: a bundle on another stream, a bundle that
    /// does not read or a type without an action stops the client
    /// connection ("Early error in server documenthandler: <reason>"), after
    /// the actions read before the failure have run; an action that fails
    /// stops it with "Error in server documenthandler: <reason>" and the next
    /// action runs.
    qsizetype receiveSlice(int stream, const QByteArray& data, qsizetype offset, const Budget& budget) override;

    // Subscribing, leaving and listing (ServerDocumentHandler.cpp)

    /// Answers with MessageDocumentSubscribeResponse: 1 subscribed (and the
    /// document follows on stream 2), 2 not found or lost, 3 refused by a
    /// document operator, 4 archived, 5 server-side failure (no server index,
    /// wire id in use), 6 permission denied or wrong password. Nothing is
    /// answered when the server or this handler is gone.
    void processDocumentSubscribe(const MessageDocumentSubscribe& message);
    /// Closes the document connection of the wire id; no answer. Throws
    /// std::invalid_argument "ServerDocumentHandler::processDocumentUnsubscribe
    /// # Sync handler is gone" without a node sync handler.
    void processDocumentUnsubscribe(const MessageDocumentUnsubscribe& message);
    /// The document list, now or once the store's listing has ended.
    /// Nothing while some of the last full list is still unsent on the
    /// stream: that list (and the pushes after it) answers this request too.
    void processDocumentRequestListAll();

    // Document management (ServerDocumentHandlerManage.cpp)

    void processDocumentNew(const MessageDocumentNew& message);
    void processDocumentChangeState(const MessageDocumentChangeState& message);
    void processDocumentLoadFromStorage(const MessageDocumentLoadFromStorage& message);
    void processDocumentSaveToStorage(const MessageDocumentSaveToStorage& message);
    void processDocumentChangePassword(const MessageDocumentChangePassword& message);
    void processDocumentVerifyPassword(const MessageDocumentVerifyPassword& message);
    void processDocumentChangeName(const MessageDocumentChangeName& message);
    void processDocumentDelete(const MessageDocumentDelete& message);
    /// One change of processDocumentChange: it raises to refuse (answered
    /// as result 1 with the text) and returns the store's write of what it
    /// changed, or a ready future when it wrote nothing.
    using StoredChange =
      std::function<Async::Future<Async::Unit>(StorageServer& server, const std::shared_ptr<ServerDocument>& document)>;
    /// The procedure every change request shares: find the document, check
    /// the user's right `action`, test the password when the document has a
    /// main password, run `change`, answer with MessageDocumentChangeResponse
    /// (once the store has the change, when it wrote one).
    void processDocumentChange(const QByteArray& documentId, int32_t requestId, const QString& password,
                               DocumentPasswordType passwordType, DocumentAction action, StoredChange change);

    // JSON export and import (ServerDocumentHandlerJSON.cpp)

    void processDocumentJSONRequest(const MessageDocumentJSONRequest& message);
    void processDocumentJSONImport(const MessageDocumentJSONImport& message);
    /// Main thread, after the conversion of an import: builds the live tree
    /// of `converted` into `document`, registers it and answers the import.
    /// `preview` is the document's preview image as the conversion gave it.
    void finishJSONImport(const std::shared_ptr<ServerDocument>& document,
                          const std::shared_ptr<JSONStorageDocument>& converted,
                          const MessageDocumentJSONImport& request, const QByteArray& preview);
    /// Main thread, once the assets that the imported tree names have been
    /// checked: registers the document, books the listed assets and answers.
    void registerJSONImport(const std::shared_ptr<ServerDocument>& document, const MessageDocumentJSONImport& request,
                            const QByteArray& preview);
    /// Registers and stores an imported document (with its canvas entry in
    /// the folder tree for a canvas). The canvas entry made, null when none;
    /// or the text of the failure.
    std::expected<std::shared_ptr<ServerNode>, QString>
    addImportedDocument(const std::shared_ptr<ServerDocument>& document, const QByteArray& folderId);

    // DocumentHandlerInterface (pushes to the client)

    /// Every active document the user may see, with the complete flag.
    void sendDocumentInfoList() override;
    /// The one entry, or the document is hidden from this client.
    void sendDocumentInfo(const std::shared_ptr<ServerDocument>& document) override;
    void sendDocumentInfoUpdate(const ServerDocument& document) override;
    void forgetDocument(const QByteArray& documentId) override;
    /// The document's new state, to a client that may see the document.
    void sendDocumentState(const std::shared_ptr<ServerDocument>& document) override;

    /// After a permission change: closes the subscriptions the user may no
    /// longer view, hides documents whose settings the user may no longer
    /// view (announcing them once as archived) and shows them again when the
    /// right returns. Does nothing without a permission manager.
    void recheckPermissions();
    /// Empty when the client has no document connection under the wire id.
    [[nodiscard]] std::shared_ptr<ServerDocumentConnection> documentConnectionByWireId(uint32_t wireId) const;

    // What the request bodies need of the handler

    /// Writes the message into the handler's reply bundle and queues it on
    /// stream 8; false (logged) when it cannot be written or the connection
    /// has no transport.
    bool sendMessage(const MessageObject& message);
    /// Queues bytes already encoded for this handler's protocol version on
    /// stream 8; false when the connection has no transport or refused them.
    bool sendEncoded(const QByteArray& bytes);
    /// True without a permission manager; otherwise the permission manager's
    /// answer for the connection's user.
    [[nodiscard]] bool isAllowed(DocumentAction action, const ServerDocument& document) const;
    /// Tests a password of the document on the password executor, as one of
    /// this connection's password requests: they run one at a time, a test
    /// after the wait the server's refusal throttle asks for under the
    /// connection's address and the document, and a wrong password counts
    /// there. True when the password of `type` matches, at once for a
    /// document without a main password (nothing is hashed then). Settles
    /// on the main thread; fails when the server is gone or, at once, when
    /// the connection already has as many password requests waiting or
    /// running as the setting "connection/max-password-requests" allows
    /// ("Too many password requests are waiting on this connection, try
    /// again later").
    [[nodiscard]] Async::Future<bool> testDocumentPassword(const ServerDocument& document, const QString& password,
                                                           DocumentPasswordType type);
    /// Hashes a new document password on the password executor, as one of
    /// this connection's password requests (not throttled: it guesses
    /// nothing) and under the same bound. An empty password gives the
    /// empty record at once. Settles on the main thread.
    [[nodiscard]] Async::Future<ServerDocumentPassword> hashDocumentPassword(const QString& password);
    /// Asks the document's operators whether the client may have it; a
    /// warning or refusal text lands in `warning`. False when the server is
    /// gone.
    bool checkDocumentSharing(const std::shared_ptr<ServerDocument>& document, QString& warning);

    [[nodiscard]] ClientConnection& connection() const;
    [[nodiscard]] std::weak_ptr<StorageServer> server() const;
    /// Null once the connection's node sync handler is gone.
    [[nodiscard]] std::shared_ptr<ServerNodeSyncHandler> syncHandler() const;
    /// Ids of documents hidden from this client.
    [[nodiscard]] const QSet<QByteArray>& hiddenDocumentIds() const;
    [[nodiscard]] const ServerDocumentActionFactory& factory() const;
    /// Wire ids taken by new-document requests whose password is still being
    /// hashed: a later request of the bundle must not take them first.
    [[nodiscard]] QSet<uint32_t>& pendingNewWireIds() const;
    /// The protocol version of the handler's reader and writer.
    [[nodiscard]] uint32_t protocolVersion() const;
    void setProtocolVersion(uint32_t version);

  private:
    ServerDocumentHandler(ClientConnection* connection, const std::shared_ptr<ServerNodeSyncHandler>& syncHandler);
    void init();
    /// The subscribe's continuation on the main thread, after the password
    /// check; `document` is null when it is gone.
    void finishSubscribe(const std::shared_ptr<ServerDocument>& document, MessageDocumentSubscribeResponse& reply,
                         uint32_t wireId, bool viewOnly);
    /// Enters the document in the connection's map and opens its document
    /// connection; on failure `reply` says why and nothing stays behind.
    void openDocumentConnection(const std::shared_ptr<ServerDocument>& document,
                                MessageDocumentSubscribeResponse& reply, uint32_t wireId, bool viewOnly);
    /// Once the document has loaded (or, without a root, once its first
    /// root is taken or refused): when the load failed or the root was
    /// refused, answers the subscription under `wireId` again, as failed
    /// with the reason, and drops it (unless the client left it meanwhile).
    void failSubscriptionIfNoTreeComes(const std::shared_ptr<ServerDocument>& document,
                                       const std::shared_ptr<ServerDocumentConnection>& documentConnection,
                                       uint32_t wireId);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
