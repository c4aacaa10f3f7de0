// NodeTestSupport.hpp - the engine's test node types (checked-in definition
// files under Tandel/tests/data/nodetypes) and recorders that write the
// hooks, document notifications and storage calls of server nodes into one
// ordered log.
#pragma once

#include "support/DocumentTestSupport.hpp"

#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeOperator.hpp>
#include <Tandel/documents/ServerDocumentOperator.hpp>
#include <Tandel/documents/ServerNodeOperator.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <memory>

namespace TandelTest
{
  /// The folder of the engine's test definition files: "node-test.sql" (the
  /// document type "node-test") and the "engine-test-base.inc" it includes.
  QString nodeTypesFolder();
  /// The node types of the "node-test" document type, parsed from the folder.
  std::shared_ptr<Tandel::ServerDocumentNodeTypes> engineTestNodeTypes();

  /// One log shared by every recorder of a test, so that the order across
  /// hooks, connections and storage shows.
  using OrderLog = std::shared_ptr<QStringList>;

  /// A storage that performs nothing and logs each call as "store <call> <what>".
  class RecordingStorage : public Tandel::DocumentStorage
  {
  public:
    explicit RecordingStorage(OrderLog log) : m_log(std::move(log)) {}

    Done clearStorage() override;
    Done addDocumentToStorage(DocumentPtr doc) override;
    Done updateDocumentState(DocumentPtr doc) override;
    Done updateDocumentMetadata(const Tandel::ServerDocument& doc) override;
    Done deleteDocument(DocumentPtr doc) override;
    Done addNodeToStorage(NodePtr node, NodePtr host) override;
    Done updateParent(NodePtr node) override;
    Done deleteNode(NodePtr node) override;
    Done setDocumentRootNode(DocumentPtr doc, NodePtr root) override;
    Done setAttribute(std::shared_ptr<Tandel::ServerAttribute> attribute) override;
    Done setAttributeSimple(Tandel::ServerAttributeSimple& attribute) override;
    Done setAttributeVector(Tandel::ServerAttributeVectorContainer& vector) override;
    Done attributeVectorElementInsert(Tandel::ServerAttributeVectorContainer& vector, int index) override;
    Done attributeVectorElementChange(Tandel::ServerAttributeVectorContainer& vector, int index) override;
    Done attributeVectorElementErase(Tandel::ServerAttributeVectorContainer& vector, int index) override;
    Done listAllDocumentsFromStorage(std::shared_ptr<Tandel::ServerDocuments> documents) override;
    void loadDocumentFromStorage(DocumentPtr doc) override;
    Done saveDocumentToStorage(DocumentPtr doc) override;
    Done saveDocumentPassword(DocumentPtr doc, Tandel::DocumentPasswordType type) override;
    Done saveDocumentName(DocumentPtr doc) override;
    Async::Future<QList<QByteArray>> documentsReferencingAsset(const QByteArray& hash) override;
    uint32_t addedDocumentsCount() const override { return 0; }
    uint32_t addedNodesCount() const override { return 0; }
    uint32_t loadedDocumentsCount() const override { return 0; }
    Async::Executor* storageExecutor() const override { return nullptr; }

  private:
    Done record(const QString& line);
    OrderLog m_log;
  };

  /// A recording connection that also writes "conn <call>" into the log.
  class OrderedConnection : public RecordingConnection
  {
  public:
    OrderedConnection(uint32_t id, OrderLog log) : RecordingConnection(id), m_log(std::move(log)) {}

    void attributeSimpleChanged(const std::shared_ptr<Tandel::ServerAttributeSimple>& a) override;
    void attributeVectorChanged(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c) override;
    void attributeVectorElementChanged(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c,
                                       int i) override;
    void attributeVectorElementErased(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c, int i) override;
    void attributeVectorElementInserted(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c,
                                        int i) override;
    void childAttributeAdded(const std::shared_ptr<Tandel::ServerNode>& node,
                             const std::shared_ptr<Tandel::ServerAttribute>& a) override;
    void childNodeAdded(const std::shared_ptr<Tandel::ServerNode>& parent,
                        const std::shared_ptr<Tandel::ServerNode>& child) override;
    void parentChange(const std::shared_ptr<Tandel::ServerNode>& node,
                      const std::shared_ptr<Tandel::ServerNode>& parent) override;

  private:
    OrderLog m_log;
  };

  /// Logs "<tag> <hook> <what>" for each node, attribute and document hook.
  class OrderedOperator : public Tandel::ServerDocumentOperator,
                          public Tandel::ServerNodeOperator,
                          public Tandel::ServerAttributeOperator
  {
  public:
    OrderedOperator(QString tag, OrderLog log) : m_tag(std::move(tag)), m_log(std::move(log)) {}

    // Document hooks.
    void addedToDocument(std::shared_ptr<Tandel::ServerDocument> document) override;
    bool permitDocumentConnection(Tandel::ClientConnection& client, std::shared_ptr<Tandel::StorageServer> server,
                                  QString& reason) override;
    void connectionAdded(Tandel::ServerDocumentSubscriber* connection) override;
    void connectionRemoved(Tandel::ServerDocumentSubscriber* connection) override;
    void rootNodeUpdated() override;
    void childNodeAdded(const std::shared_ptr<Tandel::ServerNode>& parent,
                        const std::shared_ptr<Tandel::ServerNode>& child) override;
    void nodeParentChanged(const std::shared_ptr<Tandel::ServerNode>& newParent,
                           const std::shared_ptr<Tandel::ServerNode>& node) override;
    void nodeDeleted(const std::shared_ptr<Tandel::ServerNode>& node) override;
    void nodeGuidRecreated(const std::shared_ptr<Tandel::ServerNode>& node, const QByteArray& oldId) override;
    // Node hooks.
    void addedToNode(std::shared_ptr<Tandel::ServerNode> node) override;
    void childAttributeAdded(std::shared_ptr<Tandel::ServerAttribute> attribute) override;
    void childNodeAdded(std::shared_ptr<Tandel::ServerNode> child) override;
    void childNodeRemoved(std::shared_ptr<Tandel::ServerNode> child) override;
    // Attribute hooks.
    void addedToAttribute(std::shared_ptr<Tandel::ServerAttribute> attribute) override;
    void valueSetSimple(Tandel::ServerAttributeSimple& attribute) override;

    /// The answer of `permitDocumentConnection` and the reason it gives.
    bool permit = true;
    QString refusal;

  private:
    void record(const QString& line);
    QString m_tag;
    OrderLog m_log;
  };

  /// A document of type "node-test" with the engine's test node types, a
  /// root ("root", type test_root), a recording storage and one ordered
  /// connection (id 7), all writing into `log`.
  struct NodeFixture
  {
    OrderLog log = std::make_shared<QStringList>();
    std::shared_ptr<DocServer> server = std::make_shared<DocServer>();
    std::shared_ptr<RecordingStorage> storage = std::make_shared<RecordingStorage>(log);
    std::shared_ptr<Tandel::ServerDocument> doc;
    std::unique_ptr<OrderedConnection> connection;
    LogCapture trace;

    NodeFixture();
    ~NodeFixture();
    /// A detached node of the document.
    std::shared_ptr<Tandel::ServerNode> node(const QByteArray& guid, const QByteArray& type = "test_item");
    /// A node added below `parent` (the root when null) without recording.
    std::shared_ptr<Tandel::ServerNode> attach(const QByteArray& guid, const QByteArray& type = "test_item",
                                               std::shared_ptr<Tandel::ServerNode> parent = nullptr);
    QByteArray i32(int value) const;
    QByteArray text(const QString& value) const;
  };
} // namespace TandelTest
