// Tandel/client/connection/ClientDocumentHandler.hpp - the client end of stream 8: one
// message per document request (list, create, rename, delete, state,
// passwords, storage, JSON, subscribe, unsubscribe), a future for each, the
// server's answers and notifications, and the registry of open documents by
// wire id. One per client connection; main thread only.
#pragma once

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>

#include <Brisko/TransportReceiver.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>
#include <map>
#include <memory>

namespace Async
{
  class Executor;
}

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  class ClientToServerConnectionInternal;
  class DocumentConnection;
  class DocumentConnectionInternal;
  class Element;
  class ExportFile;
  class MessageDocumentChangeResponse;
  class MessageDocumentChangeState;
  class MessageDocumentInfoList;
  class MessageDocumentInfoUpdate;
  class MessageDocumentJSONImportResponse;
  class MessageDocumentJSONResponse;
  class MessageDocumentNewResponse;
  class MessageDocumentSubscribeResponse;
  struct DocumentJSON;

  class ClientDocumentHandler : public Brisko::TransportReceiver,
                                public std::enable_shared_from_this<ClientDocumentHandler>
  {
  public:
    /// A generic request without an answer for this long fails "Request to
    /// server timed out".
    static constexpr int GENERIC_REQUEST_TIMEOUT_MS = 120000;
    /// How often the time-outs are checked.
    static constexpr int TIMEOUT_CHECK_MS = 5000;

    ClientDocumentHandler(ClientToServerConnectionInternal* connection,
                          std::shared_ptr<Brisko::TransportManager> transport,
                          std::shared_ptr<Async::Executor> executor);
    ~ClientDocumentHandler() override;

    // Outgoing.
    Async::Future<std::shared_ptr<Documents>> requestListOfAllDocuments();
    Async::Future<std::shared_ptr<DocumentConnection>> createNewDocument(const QString& name, const QString& password,
                                                                         const QByteArray& documentType, Element* root);
    Async::Future<Async::Unit> changeDocumentName(DocumentInfo* info, const QString& name, const QString& password);
    Async::Future<Async::Unit> deleteDocument(DocumentInfo* info, const QString& password, DocumentPasswordType type);
    /// `changeFlags`: a DocumentStateChangeFlags value (0, save 1, reload 2).
    Async::Future<Async::Unit> changeDocumentState(DocumentInfo* info, int changeFlags, const QString& password,
                                                   DocumentPasswordType type);
    Async::Future<Async::Unit> loadDocumentFromStorage(const QByteArray& documentId, const QString& password,
                                                       DocumentPasswordType type);
    Async::Future<Async::Unit> saveDocumentToStorage(const QByteArray& documentId, const QString& password,
                                                     DocumentPasswordType type);
    Async::Future<Async::Unit> changePassword(const QByteArray& documentId, const QString& currentPassword,
                                              const QString& newPassword, DocumentPasswordType type);
    Async::Future<Async::Unit> verifyPassword(const QByteArray& documentId, const QString& password,
                                              DocumentPasswordType type);
    Async::Future<DocumentJSON> requestDocumentAsJSON(std::shared_ptr<DocumentInfo> info, const QString& password,
                                                      DocumentPasswordType type);
    Async::Future<std::shared_ptr<DocumentConnection>> subscribeDocument(std::shared_ptr<DocumentInfo> info,
                                                                         const QString& password,
                                                                         DocumentPasswordType type,
                                                                         bool waitUntilComplete);
    Async::Future<std::shared_ptr<DocumentConnection>> subscribeCanvas(const QByteArray& documentId);
    /// Reads the archive on the manager's import/export thread (its assets
    /// into the manager's asset store, where a store that already holds some
    /// of their bytes only takes the rest), then imports it as a new
    /// document (`importDocumentJSON`) named `name` unless that is empty.
    /// The future carries the new document's id; an unreadable archive fails
    /// it with std::invalid_argument "Could not read file \"<path>\"".
    Async::Future<QByteArray> importDocument(const QString& path, const QByteArray& folderId, const QString& name,
                                             bool flag);
    /// Sends the archive's document under a new id (its metadata's "id"),
    /// into the folder `folderId`; the password keys of the metadata are
    /// kept only on an in-process connection. Once the server created the
    /// document, the assets it still lacks are uploaded from the offsets it
    /// names, and the future ends with the new id (a failed upload does not
    /// fail it). Without an answer the import fails as generic requests do:
    /// "Request to server timed out", and "Connection lost" when the
    /// connection fails for good before the uploads were handed on.
    Async::Future<QByteArray> importDocumentJSON(std::shared_ptr<ExportFile> archive, const QByteArray& folderId,
                                                 bool flag);
    /// Sends the unsubscribe of the replica's wire id and forgets the document.
    void closeDocumentConnection(DocumentConnectionInternal& replica);

    // Incoming.
    void receiveData(int stream, const QByteArray& data) override;
    void processDocumentInfo(const MessageDocumentInfoList& message);
    void processDocumentInfoUpdate(const MessageDocumentInfoUpdate& message);
    void processDocumentNewResponse(const MessageDocumentNewResponse& message);
    void processDocumentSubscribeResponse(const MessageDocumentSubscribeResponse& message);
    /// Fails the pending subscription of a replica whose document ended
    /// without a root, and ends it at the server.
    void failRootlessSubscription(std::shared_ptr<DocumentConnection> handle);
    void processDocumentChangeState(const MessageDocumentChangeState& message);
    void processDocumentChangeResponse(const MessageDocumentChangeResponse& message);
    void processDocumentJSONResponse(const MessageDocumentJSONResponse& message);
    void processDocumentJSONImportResponse(const MessageDocumentJSONImportResponse& message);

    // Registry of open documents.
    void addDocumentConnection(uint32_t wireId, const std::shared_ptr<DocumentConnection>& connection);
    [[nodiscard]] std::shared_ptr<DocumentConnection> findDocumentConnection(const QByteArray& documentId) const;
    [[nodiscard]] std::shared_ptr<DocumentConnection> documentConnectionByWireId(uint32_t wireId) const;
    [[nodiscard]] QList<std::shared_ptr<DocumentConnection>> documentConnections() const;

    /// Called by the connection after each state change; on a permanent
    /// failure every waiting request fails.
    void connectionStateChanged(ConnectionState state);
    void invalidateDocuments();
    void setDocuments(std::shared_ptr<Documents> documents);
    [[nodiscard]] std::shared_ptr<Documents> documents() const;
    [[nodiscard]] ClientToServerConnectionInternal* connection() const;
    void clearConnection();

    void failTimedOutGenericRequests();
    /// Tests shorten the generic request time-out.
    void setGenericRequestTimeoutMs(int milliseconds);
    [[nodiscard]] int pendingRequestCount() const;

  private:
    /// The uploads of an answered import ended: it ends with its new id.
    static void finishImport(const std::weak_ptr<ClientDocumentHandler>& weak, int32_t requestId);
    /// Makes the handle of a replica whose document travels over
    /// `connection`: the connection's manager gives the document type's
    /// factory (a warning when it has none), and the replica follows the
    /// connection's state.
    static std::shared_ptr<DocumentConnection>
    openDocumentConnection(const std::shared_ptr<ClientToServerConnectionInternal>& connection,
                           const std::shared_ptr<DocumentInfo>& info, Element* root);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
