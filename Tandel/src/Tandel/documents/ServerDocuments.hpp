// Tandel/documents/ServerDocuments.hpp - the engine server's registry of documents:
// every document it knows (loaded or not), the document types, and the
// document handlers it pushes document information to.
#pragma once

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Attrix/Event.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <memory>

class QString;

namespace Tandel
{
  class DocumentHandlerInterface;
  class ServerDocument;
  class ServerDocumentTypes;
  class ServerIndex;
  class StorageServer;

  /// Used on the server's main thread only; its lists take no lock.
  class ServerDocuments
  {
  public:
    explicit ServerDocuments(std::weak_ptr<StorageServer> server);
    ~ServerDocuments();
    ServerDocuments(const ServerDocuments&) = delete;
    ServerDocuments& operator=(const ServerDocuments&) = delete;

    /// Raised by `deleteDocument` with (document id, document type).
    Attrix::Event<QByteArray, QByteArray> onDocumentDeleted;
    /// Raised by `addDocument` with the added document.
    Attrix::Event<std::shared_ptr<ServerDocument>> onDocumentAdded;

    /// Lists the document (false, logged, for an id already listed), gives
    /// it the node types of its type and, with `addToStorage`, stores it.
    bool addDocument(std::shared_ptr<ServerDocument> document, bool addToStorage);
    /// Archives the document, tells the handlers, raises `onDocumentDeleted`,
    /// unlists it and deletes it from the store.
    void deleteDocument(std::shared_ptr<ServerDocument> document);
    void addHandler(const std::shared_ptr<DocumentHandlerInterface>& handler);
    void distributeDocumentInfo(const std::shared_ptr<ServerDocument>& document);
    void distributeDocumentInfoUpdate(const ServerDocument& document);
    /// Answers at once, or once the store's listing has ended.
    void sendDocumentList(const std::shared_ptr<DocumentHandlerInterface>& handler);

    /// In any state; null when none.
    [[nodiscard]] std::shared_ptr<ServerDocument> findDocumentById(const QByteArray& id) const;
    /// Ignoring case, never an archived one; null when none.
    [[nodiscard]] std::shared_ptr<ServerDocument> findDocumentByName(const QString& name) const;

    /// Makes the built-in documents the server needs when the store has
    /// none (the marker-card action map) and creates, opens or merges the
    /// server index; the future completes when the index is ready.
    Async::Future<Async::Unit> init();
    /// The folder tree; null until `init` has made it, and on a server whose
    /// document types lack "server-index".
    [[nodiscard]] ServerIndex* serverIndex() const;

    bool loadDocumentTypes(const QString& folder);
    [[nodiscard]] ServerDocumentTypes& documentTypes();
    /// The same registry, shared with the stores.
    [[nodiscard]] std::shared_ptr<ServerDocumentTypes> sharedDocumentTypes() const;

    void setDbListingInProgress(bool inProgress);
    [[nodiscard]] bool dbListingInProgress() const;
    [[nodiscard]] int documentCount() const;
    [[nodiscard]] QList<std::shared_ptr<ServerDocument>> documentList() const;
    /// Listed documents whose tree is in memory.
    [[nodiscard]] int documentsInRAM() const;
    [[nodiscard]] int nodeCount() const;
    void debugDump() const;

  private:
    void createQuillonActionMapIfNecessary();
    Async::Future<Async::Unit> createServerIndexIfNecessary();
    template <typename F>
    void toHandlers(F&& call);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
