// Tandel/documents/DocumentStorage.hpp - where server documents outlive the process.
//
// Every write copies what it needs on the calling thread and runs later on
// the storage's own thread; its future fails when the write did not reach
// the store, so a failed write never looks like success.
#pragma once

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Tandel/base/EngineUtils.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Async
{
  class Executor;
}

namespace Tandel
{
  class ServerAttribute;
  class ServerAttributeSimple;
  class ServerAttributeVectorContainer;
  class ServerDocument;
  class ServerDocuments;
  class ServerNode;

  class DocumentStorage
  {
  public:
    using Done = Async::Future<Async::Unit>;
    using DocumentPtr = std::shared_ptr<ServerDocument>;
    using NodePtr = std::shared_ptr<ServerNode>;

    virtual ~DocumentStorage();
    virtual Done clearStorage() = 0;
    virtual Done addDocumentToStorage(DocumentPtr doc) = 0;
    virtual Done updateDocumentState(DocumentPtr doc) = 0;
    virtual Done updateDocumentMetadata(const ServerDocument& doc) = 0;
    virtual Done deleteDocument(DocumentPtr doc) = 0;
    virtual Done addNodeToStorage(NodePtr node, NodePtr host) = 0;
    virtual Done updateParent(NodePtr node) = 0;
    virtual Done deleteNode(NodePtr node) = 0;
    virtual Done setDocumentRootNode(DocumentPtr doc, NodePtr root) = 0;
    virtual Done setAttribute(std::shared_ptr<ServerAttribute> attribute) = 0;
    virtual Done setAttributeSimple(ServerAttributeSimple& attribute) = 0;
    virtual Done setAttributeVector(ServerAttributeVectorContainer& vector) = 0;
    virtual Done attributeVectorElementInsert(ServerAttributeVectorContainer& vector, int index) = 0;
    virtual Done attributeVectorElementChange(ServerAttributeVectorContainer& vector, int index) = 0;
    virtual Done attributeVectorElementErase(ServerAttributeVectorContainer& vector, int index) = 0;
    virtual Done listAllDocumentsFromStorage(std::shared_ptr<ServerDocuments> documents) = 0;
    /// Does nothing while the document is loading. Otherwise sets its
    /// loading flag at once, reads the tree on the storage's thread and, on
    /// the main thread, calls `setRootNode(loaded root)` and then
    /// `setDataBaseLoadingInProgress(false)`. A tree that cannot be read is
    /// reported with `ServerDocument::setLoadError` before the flag is
    /// cleared, so the document refuses clients instead of letting one write
    /// a new tree over the stored one.
    virtual void loadDocumentFromStorage(DocumentPtr doc) = 0;
    /// The whole node tree, as one transaction: on failure nothing changed.
    virtual Done saveDocumentToStorage(DocumentPtr doc) = 0;
    virtual Done saveDocumentPassword(DocumentPtr doc, DocumentPasswordType type) = 0;
    virtual Done saveDocumentName(DocumentPtr doc) = 0;
    /// The document's tree has been dropped from memory. Default: nothing.
    virtual void removeDocumentFromRAM(DocumentPtr doc);
    /// The assets (lower-case hexadecimal public hashes) the document refers
    /// to when it leaves memory. Default: nothing kept.
    virtual Done persistReferencedAssets(const QByteArray& documentId, const std::vector<QByteArray>& hexPublicHashes);
    virtual Async::Future<QList<QByteArray>> documentsReferencingAsset(const QByteArray& hash) = 0;
    /// Completes once everything changed through the store before the call
    /// is durably stored (written and flushed to disk), so that a flush
    /// answer means stored. While the store cannot write, the future stays
    /// pending and the store keeps trying. Default: once the work queued so
    /// far on `storageExecutor()` has run (a store whose writes are done
    /// when their task is).
    virtual Done whenDurable();
    /// Called before a new, still empty document is registered: the future
    /// fails when the document's files cannot be written, and the creation
    /// is then refused. Default: nothing to prepare.
    virtual Done reserveNewDocument(DocumentPtr doc);
    /// Process-wide counters.
    [[nodiscard]] virtual uint32_t addedDocumentsCount() const = 0;
    [[nodiscard]] virtual uint32_t addedNodesCount() const = 0;
    [[nodiscard]] virtual uint32_t loadedDocumentsCount() const = 0;
    /// The executor the store works on.
    [[nodiscard]] virtual Async::Executor* storageExecutor() const = 0;
    /// The executor whose thread runs the store's work: by default
    /// `storageExecutor()`; a store whose executor is a gate in front of
    /// another executor names that one.
    [[nodiscard]] virtual const Async::Executor* storageThread() const;
    /// True when a step through `storageExecutor()` runs only once every
    /// change made through the store before it is durable, so that after
    /// such a step, with no store work since, `whenDurable` adds nothing.
    /// Default: false.
    [[nodiscard]] virtual bool stepMeansDurable() const;
    /// How many results of its work the store has handed on so far (each
    /// counted once it is out, continuation started or queued, and only
    /// where a future or a continuation was there to take it); nothing for
    /// a store that does not count. Two equal counts mean that no store
    /// work handed anything to another thread, or ran a continuation, in
    /// between. Any thread. Default: nothing.
    [[nodiscard]] virtual std::optional<uint64_t> handedResults() const;

    /// The save rounds that could not write: how many so far, whether the
    /// last one failed for lack of space (its file system full) and its
    /// reason. For callers that answer a change themselves and cannot wait
    /// for the store's retries (the REST answers); `whenDurable` still waits.
    struct SaveFailures
    {
      uint64_t count = 0;
      bool noSpace = false;
      QString reason;
    };
    /// Any thread. Default: none.
    [[nodiscard]] virtual SaveFailures saveFailures() const;
  };
} // namespace Tandel
