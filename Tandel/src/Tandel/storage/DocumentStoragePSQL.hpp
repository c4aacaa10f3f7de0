// Tandel/storage/DocumentStoragePSQL.hpp - documents, nodes and attributes in PostgreSQL.
//
// Each operation copies what it needs on the calling thread and posts the
// SQL to the connection's database thread, in call order. Writes return a
// future that fails when the change did not reach the database. The thread
// sends writes ahead of their answers, and the writes it sends one after the
// other run as one transaction (see PsqlPipeline): a failing statement
// changes nothing of them and fails each of them.
//
// `storageExecutor` is where a flush or a save learns that the writes before
// it are stored: a step posted there runs after them, once the commits are
// durable (with asynchronous commits, one synchronous commit makes them so).
// After a write failed in the database no step runs there again, so nothing
// is answered as stored that is not.
#pragma once

#include <Tandel/documents/DocumentStorage.hpp>

#include <chrono>
#include <memory>

namespace Wendrel
{
  class TypeRegistry;
}

namespace Tandel
{
  class SqlConnection;
  class StorageServer;

  class DocumentStoragePSQL : public DocumentStorage, public std::enable_shared_from_this<DocumentStoragePSQL>
  {
  public:
    /// Registers the storage's own text codecs of the tuple and time-stamp
    /// types with `registry`, which must outlive the storage.
    DocumentStoragePSQL(std::shared_ptr<SqlConnection> connection, std::shared_ptr<Async::Executor> resultExecutor,
                        Wendrel::TypeRegistry* registry, std::weak_ptr<StorageServer> server);
    ~DocumentStoragePSQL() override;

    // DocumentStorage
    Done clearStorage() override;
    Done addDocumentToStorage(DocumentPtr doc) override;
    Done updateDocumentState(DocumentPtr doc) override;
    Done updateDocumentMetadata(const ServerDocument& doc) override;
    Done deleteDocument(DocumentPtr doc) override;
    Done addNodeToStorage(NodePtr node, NodePtr host) override;
    Done updateParent(NodePtr node) override;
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
    void removeDocumentFromRAM(DocumentPtr doc) override;
    Done persistReferencedAssets(const QByteArray& documentId, const std::vector<QByteArray>& hexPublicHashes) override;
    Async::Future<QList<QByteArray>> documentsReferencingAsset(const QByteArray& hash) override;
    [[nodiscard]] uint32_t addedDocumentsCount() const override;
    [[nodiscard]] uint32_t addedNodesCount() const override;
    [[nodiscard]] uint32_t loadedDocumentsCount() const override;
    [[nodiscard]] Async::Executor* storageExecutor() const override;
    /// The database thread: the executor is a gate in front of it.
    [[nodiscard]] const Async::Executor* storageThread() const override;
    /// True: a step passes the gate only after the commits before it are
    /// durable.
    [[nodiscard]] bool stepMeansDurable() const override;
    /// What the database thread queued on the main thread so far
    /// (SqlConnection::handedResults): the store's results and those of
    /// every other database work, which shares the thread.
    [[nodiscard]] std::optional<uint64_t> handedResults() const override;

    /// True once a write failed in the database (steps on `storageExecutor`
    /// no longer run).
    [[nodiscard]] bool hasFailedWrite() const;

    /// Deletes node rows that no document's tree reaches, and rows of the
    /// dependent tables whose document is gone.
    Done deleteUnreferencedNodes();
    /// Runs the asset collection once now and then whenever the database
    /// thread is idle (at most every 5 s), until the storage is destroyed.
    void startGc();
    /// The engine server's start: `deleteUnreferencedNodes` posted once to
    /// the database thread, not waited for.
    void scheduleUnreferencedNodeDeletion();
    /// The engine server's start: `startGc`, which makes the asset
    /// collection the connection's idle work.
    void installGarbageCollection();
    /// Assets younger than this are never collected: an upload is stored
    /// before the node that references it. One hour by default.
    void setAssetGracePeriod(std::chrono::seconds period);

    /// Node type name to table name ("canvas" -> "canvases", "item" -> "items").
    static QByteArray toDbTableName(const QByteArray& typeName);
    static QByteArray fromDbTableName(const QByteArray& tableName);
    /// "background-color" -> "background_color".
    static QByteArray toDbColumnName(const QByteArray& name);
    /// The column name as a quoted identifier, embedded quotes doubled.
    static QByteArray toDbFieldName(const QByteArray& name);
    /// The quoted identifier of a node type's table.
    static QByteArray tableNameForType(const QByteArray& typeName);

    /// A PostgreSQL array literal of the texts; quotes and backslashes escaped.
    static QByteArray toArrayLiteral(const QStringList& elements);
    /// The elements of a PostgreSQL array literal; empty when the text is not one.
    static std::optional<QStringList> parseArrayLiteral(const QString& text);

  private:
    class D;
    std::shared_ptr<D> m_d;
  };
} // namespace Tandel
