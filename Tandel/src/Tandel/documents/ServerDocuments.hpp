// Tandel/documents/ServerDocuments.hpp - the engine server's registry of documents:
// every document it knows (loaded or not) and the document types. It pushes
// document information to the clients through the server's one route to
// their document handlers, and starts the server's folder tree (through the
// starter the server installs) once the stored documents are listed.
#pragma once

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Attrix/Event.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <functional>
#include <memory>
#include <vector>

class QString;

namespace Tandel
{
  class DocumentHandlerInterface;
  class ServerDocument;
  class ServerDocumentTypes;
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
    /// The pushes of document information: through the server's route to
    /// the document handlers of its clients (`StorageServer::pushToDocumentHandlers`).
    void distributeDocumentInfo(const std::shared_ptr<ServerDocument>& document);
    void distributeDocumentInfoUpdate(const ServerDocument& document);
    /// Answers at once, or once the store's listing has ended.
    void sendDocumentList(const std::shared_ptr<DocumentHandlerInterface>& handler);

    /// In any state; null when none.
    [[nodiscard]] std::shared_ptr<ServerDocument> findDocumentById(const QByteArray& id) const;
    /// Ignoring case, never an archived one; null when none.
    [[nodiscard]] std::shared_ptr<ServerDocument> findDocumentByName(const QString& name) const;

    /// What a folder-tree starter gives back: the future of the tree's
    /// readiness, and the document of a tree made new (listed by the
    /// registry), null when the tree was opened or merged.
    struct FolderTreeStart
    {
      Async::Future<Async::Unit> ready = Async::makeFuture();
      std::shared_ptr<ServerDocument> newDocument;
    };
    /// Creates, opens or merges the folder tree from the listed unarchived
    /// "server-index" documents (none, one, or several); throws when it
    /// cannot.
    using FolderTreeStarter = std::function<FolderTreeStart(std::vector<std::shared_ptr<ServerDocument>> indexes)>;

    /// Makes the built-in documents the server needs when the store has
    /// none (the marker-card action map) and has the folder tree started
    /// (when a starter is installed and "server-index" is a document type);
    /// the future completes when the tree is ready.
    Async::Future<Async::Unit> init();
    /// The engine server installs the starter of its folder tree before the
    /// stored documents are listed; without one the registry has no tree.
    void setFolderTreeStarter(FolderTreeStarter starter);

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

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
