// Tandel/storage/DocumentStorageJSON.hpp - documents kept as folders of JSON files.
//
// Every stored document is a folder under the store root, named after its
// id, holding "document-info.json" and "document-nodes.json". Operations are
// called on the main thread: each copies what it needs from the live objects
// at once and queues the rest on the store's worker thread
// ("DocumentStorageJSON"), where all file work happens, in call order. The
// worker only reads and writes plain records; live documents and nodes are
// built on the main thread, through the result executor.
//
// Node and attribute changes change the records in memory and mark the
// document dirty (queued without waking the worker: the next operation that
// waits for something wakes it and finds them before it); the changes of dirty documents are saved every five
// seconds (a failed save is tried again at the next round), on explicit
// saves, on unloading and when the store goes away. A save appends the
// changed nodes to the document's journal (JSONStorageJournal.hpp); the node
// file is rewritten whole, and the journal cut, after a round in which the
// journal passed its size or age (beside the later rounds, which append to
// a second journal meanwhile), on unloading and when the store goes
// away. At start the journals left by a stopped or killed process are
// replayed into their node files. Metadata changes are written at once. A
// flush (`whenDurable`) brings the save of every document with unsaved
// changes forward; one save round serves every flush that asked before it
// ran, and a round that fails is tried again, sooner than the autosave, until
// it succeeds. At start the store removes the temporary files of saves that
// a killed process left behind.
#pragma once

#include <Tandel/documents/DocumentStorage.hpp>

#include <QtCore/QSet>
#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Wendrel
{
  class TypeRegistry;
}

namespace Tandel
{
  class StorageServer;

  class DocumentStorageJSON : public DocumentStorage, public std::enable_shared_from_this<DocumentStorageJSON>
  {
  public:
    /// Starts the worker, queues the migration of the stored folders and
    /// starts the autosave timer (on the calling thread's event loop).
    /// `registry` must outlive the store.
    DocumentStorageJSON(std::shared_ptr<Async::Executor> resultExecutor, Wendrel::TypeRegistry* registry,
                        std::weak_ptr<StorageServer> server, const QString& rootDir);
    /// Runs everything queued, then writes the dirty documents.
    ~DocumentStorageJSON() override;

    // DocumentStorage
    Done clearStorage() override;
    /// Refuses ids other than the engine's canonical UUID form.
    Done addDocumentToStorage(DocumentPtr doc) override;
    /// Tries the new document's metadata file in a new folder (removed
    /// again: the document is stored when its root arrives); fails when it
    /// cannot be written.
    Done reserveNewDocument(DocumentPtr doc) override;
    /// Completes once the documents that have unsaved changes now are
    /// written (every write flushed to disk); stays pending while they
    /// cannot be written, retrying with a growing delay.
    Done whenDurable() override;
    Done updateDocumentState(DocumentPtr doc) override;
    Done updateDocumentMetadata(const ServerDocument& doc) override;
    Done deleteDocument(DocumentPtr doc) override;
    Done addNodeToStorage(NodePtr node, NodePtr host) override;
    Done updateParent(NodePtr node) override;
    /// Removes the node with everything below it.
    Done deleteNode(NodePtr node) override;
    Done setDocumentRootNode(DocumentPtr doc, NodePtr root) override;
    Done setAttribute(std::shared_ptr<ServerAttribute> attribute) override;
    Done setAttributeSimple(ServerAttributeSimple& attribute) override;
    Done setAttributeVector(ServerAttributeVectorContainer& vector) override;
    Done attributeVectorElementInsert(ServerAttributeVectorContainer& vector, int index) override;
    Done attributeVectorElementChange(ServerAttributeVectorContainer& vector, int index) override;
    Done attributeVectorElementErase(ServerAttributeVectorContainer& vector, int index) override;
    Done listAllDocumentsFromStorage(std::shared_ptr<ServerDocuments> documents) override;
    void loadDocumentFromStorage(DocumentPtr doc) override;
    Done saveDocumentToStorage(DocumentPtr doc) override;
    Done saveDocumentPassword(DocumentPtr doc, DocumentPasswordType type) override;
    Done saveDocumentName(DocumentPtr doc) override;
    /// Writes the node file first (active_autosave only) and lets the node
    /// data go only when that succeeded. The asset references need no
    /// separate record: they are read from the node files.
    void removeDocumentFromRAM(DocumentPtr doc) override;
    Async::Future<QList<QByteArray>> documentsReferencingAsset(const QByteArray& hash) override;
    [[nodiscard]] uint32_t addedDocumentsCount() const override;
    [[nodiscard]] uint32_t addedNodesCount() const override;
    [[nodiscard]] uint32_t loadedDocumentsCount() const override;
    [[nodiscard]] Async::Executor* storageExecutor() const override;
    /// Counts the task results that a future or a continuation took, each
    /// once it was out, and the continuations run on the worker, each once
    /// it has run; the changes that nobody waits for are not counted.
    [[nodiscard]] std::optional<uint64_t> handedResults() const override;
    /// Counted at every save round (autosave or flush) in which a document
    /// could not be written; the reason names a full file system when the
    /// store's has no room left.
    [[nodiscard]] SaveFailures saveFailures() const override;

    /// The raw hashes of every asset that a stored document references.
    Async::Future<QSet<QByteArray>> allReferencedAssets();
    /// Queues the autosave round now (the timer does so every five seconds).
    void autosave();
    /// A journal of at least `bytes`, or whose first record is `seconds`
    /// old, is compacted after the next save round.
    void setJournalCompaction(int64_t bytes, int64_t seconds);
    static constexpr int64_t DefaultJournalCompactBytes = 8 * 1024 * 1024;
    static constexpr int64_t DefaultJournalCompactSeconds = 60;
    [[nodiscard]] const QString& rootDir() const;

    /// Removes every folder directly under `rootDir` whose name contains a
    /// UUID, and "users.db". Refuses an empty or relative root.
    static void clearJsonStorage(const QString& rootDir);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
