// SyncTestSupport.hpp - what the end-to-end sync tests share: a real engine
// server whose stored document of type "node-test" is open in several
// clients, the client messages they send, a replica of what each client
// receives (keyed by node guid and attribute name), and recorders of the
// order in which the server applies changes and hands them to its store.
#pragma once

#include "support/DocConnTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerDocumentSubscriber.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tandel
{
  class MessageObject;
  class ServerAttribute;
  class ServerDocument;
  class ServerDocumentConnection;
  class ServerNode;
}

namespace SyncTest
{
  /// Type ids of the "node-test" columns the tests use.
  constexpr uint32_t IntegerType = 9;
  constexpr uint32_t TextType = 35;
  constexpr uint32_t AssetType = 51;
  constexpr uint32_t IntegerVectorType = 0x1000009;

  /// Read ids a client gives its own new attributes start here, far from the
  /// write ids the server hands out, so the two never meet in one table.
  constexpr uint32_t OwnIdBase = 0x40000000;

  /// Texts as gtest can print them.
  inline std::string joined(const QStringList& lines) { return lines.join('\n').toStdString(); }
  inline std::string joined(const QString& text) { return text.toStdString(); }

  QByteArray intBytes(int32_t value);
  /// `values` as the elements of an integer vector.
  QByteArray intsBytes(const std::vector<int32_t>& values);
  /// A text value in its serialised form.
  QByteArray textBytes(const QString& text);

  /// One attribute value: simple bytes, or a vector's elements and count.
  struct Value
  {
    bool vector = false;
    uint32_t type = 0;
    uint32_t count = 0;
    QByteArray bytes;
    bool operator==(const Value&) const = default;
  };
  /// "guid/name" -> value.
  using Model = std::map<QString, Value>;
  QString describe(const Model& model);

  /// The persistent attributes of the document's tree (transient nodes left
  /// out), walked without recursion.
  Model snapshot(const Tandel::ServerDocument& document);

  // Canonical text of one applied change, the same whichever side saw it.
  QString setEvent(const QString& key, const QByteArray& bytes);
  QString vectorSetEvent(const QString& key, uint32_t count, const QByteArray& bytes);
  QString vectorInsertEvent(const QString& key, uint32_t index, const QByteArray& bytes);
  QString vectorChangeEvent(const QString& key, uint32_t index, const QByteArray& bytes);
  QString vectorEraseEvent(const QString& key, uint32_t index);
  QString keyOf(const Tandel::ServerAttribute& attribute);

  /// Client messages of stream 2, written with the engine's own message
  /// classes.
  class Bundle
  {
  public:
    Bundle();
    ~Bundle();
    Bundle& add(const Tandel::MessageObject& message);
    Bundle& begin(uint64_t id);
    Bundle& end(uint64_t id, bool reply);
    Bundle& introduce(uint32_t attributeId, uint32_t nodeId, uint32_t type, const QByteArray& name,
                      const QByteArray& value);
    Bundle& introduceOnlyId(uint32_t attributeId, uint32_t nodeId, uint32_t type, const QByteArray& name);
    Bundle& change(uint32_t attributeId, const QByteArray& value);
    Bundle& lock(uint32_t attributeId);
    Bundle& unlock(uint32_t attributeId);
    Bundle& vectorIntroduce(uint32_t nodeId, uint32_t attributeId, const QByteArray& name, uint32_t count,
                            const QByteArray& values);
    Bundle& vectorSet(uint32_t attributeId, uint32_t count, const QByteArray& values);
    Bundle& vectorInsert(uint32_t attributeId, uint32_t index, const QByteArray& value);
    Bundle& vectorChange(uint32_t attributeId, uint32_t index, const QByteArray& value);
    Bundle& vectorErase(uint32_t attributeId, uint32_t index);
    [[nodiscard]] QByteArray bytes() const;
    [[nodiscard]] bool isEmpty() const;

  private:
    Wendrel::BundleCore m_bundle;
  };

  /// What one client knows of the document, built only from the lines it
  /// received (DocConnTest's decoded form), plus the changes it applies
  /// itself where the server does not echo them.
  class Replica
  {
  public:
    /// Applies the lines from `from` on (remembered between calls).
    void take(const QStringList& lines);
    /// Applies a change the client made itself.
    void applyOwn(const QString& key, const Value& value);
    void applyOwnInsert(const QString& key, uint32_t index, const QByteArray& element);
    void applyOwnChange(const QString& key, uint32_t index, const QByteArray& element);
    void applyOwnErase(const QString& key, uint32_t index);

    [[nodiscard]] QString keyOfWriteId(uint32_t writeId) const { return attributeKeys.value(writeId); }

    Model model;
    /// The canonical change events in arrival order (introductions of the
    /// document's writing excluded).
    QStringList events;
    /// Transaction responses: "<id> <result> <code> <text>".
    QStringList responses;
    /// Broken brackets, unknown ids, elements out of range.
    QStringList faults;
    QMap<uint32_t, QByteArray> nodeGuids;
    QMap<uint32_t, QString> attributeKeys;
    /// guid/name -> the write id under which it came.
    QMap<QString, uint32_t> writeIds;
    bool documentWritten = false;
    int openTransactions = 0;
    uint64_t openTransactionId = 0;

  private:
    void line(const QString& text);
    int m_taken = 0;
    bool m_inDocument = false;
    /// Write ids of the transient root and the nodes below it.
    QSet<uint32_t> m_transientNodes;
  };

  /// Forwards every call to the server's store and writes the value changes
  /// it sees, in call order, as canonical events.
  class ObservedStorage : public Tandel::DocumentStorage
  {
  public:
    explicit ObservedStorage(std::shared_ptr<Tandel::DocumentStorage> inner) : m_inner(std::move(inner)) {}

    QStringList events;
    [[nodiscard]] const std::shared_ptr<Tandel::DocumentStorage>& inner() const { return m_inner; }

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
    void removeDocumentFromRAM(DocumentPtr doc) override;
    Done persistReferencedAssets(const QByteArray& documentId, const std::vector<QByteArray>& hashes) override;
    Async::Future<QList<QByteArray>> documentsReferencingAsset(const QByteArray& hash) override;
    uint32_t addedDocumentsCount() const override;
    uint32_t addedNodesCount() const override;
    uint32_t loadedDocumentsCount() const override;
    Async::Executor* storageExecutor() const override;

  private:
    std::shared_ptr<Tandel::DocumentStorage> m_inner;
  };

  /// A silent member of the document's connections: records every applied
  /// change as the document fans it out, with the client connection id of
  /// the acting connection (0 for none), which does not get it.
  class ApplyRecorder : public Tandel::ServerDocumentSubscriber
  {
  public:
    explicit ApplyRecorder(Tandel::ServerDocument& document);
    ~ApplyRecorder() override;

    struct Applied
    {
      QString event;
      uint32_t acting = 0;
    };
    std::vector<Applied> applied;
    int transactionBegins = 0;
    int transactionEnds = 0;
    /// The events that the client with `connectionId` should have received.
    [[nodiscard]] QStringList eventsFor(uint32_t connectionId) const;
    [[nodiscard]] QStringList allEvents() const;

    uint32_t connectionId() const override { return 0xfffffff0u; }
    const Tandel::ClientConnection* client() const override { return nullptr; }
    QByteArray peerAddress() const override { return "127.0.0.1"; }
    void attributeSimpleChanged(const std::shared_ptr<Tandel::ServerAttributeSimple>& a) override;
    void attributeVectorChanged(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c) override;
    void attributeVectorElementChanged(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c,
                                       int i) override;
    void attributeVectorElementErased(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c, int i) override;
    void attributeVectorElementInserted(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>& c,
                                        int i) override;
    void childAttributeAdded(const std::shared_ptr<Tandel::ServerNode>& node,
                             const std::shared_ptr<Tandel::ServerAttribute>& a) override;
    void childNodeAdded(const std::shared_ptr<Tandel::ServerNode>&, const std::shared_ptr<Tandel::ServerNode>&) override
    {
    }
    void parentChange(const std::shared_ptr<Tandel::ServerNode>&, const std::shared_ptr<Tandel::ServerNode>&) override
    {
    }
    void nodeDeleted(const std::shared_ptr<Tandel::ServerNode>&) override {}
    void attributeLocked(const std::shared_ptr<Tandel::ServerAttribute>&) override {}
    void attributeUnLocked(const std::shared_ptr<Tandel::ServerAttribute>&) override {}
    void deliverEventToNode(const std::shared_ptr<Tandel::ServerNode>&, const QByteArray&, const QByteArray&) override
    {
    }
    void sendTransactionBegin(uint64_t) override { ++transactionBegins; }
    void sendTransactionEnd(uint64_t) override { ++transactionEnds; }
    void forgetIntroducedNodeRecursive(const std::shared_ptr<Tandel::ServerNode>&) override {}
    void writeDocumentToClient(const std::shared_ptr<Tandel::ServerDocument>&) override {}
    void setWaitingForDocument(bool) override {}
    bool isDocumentWritten() const override { return true; }
    void documentLoadFailed(const QString&) override {}
    void addDeleteListener(Tandel::ServerDocument*, std::function<void()> callback) override
    {
      m_deleteListener = std::move(callback);
    }
    void removeDeleteListener(Tandel::ServerDocument*) override { m_deleteListener = nullptr; }

  private:
    void record(const QString& event);
    Tandel::ServerDocument& m_document;
    std::function<void()> m_deleteListener;
  };

  /// One client of the world: a DocConnTest client with its document
  /// connection, its replica and the read ids it uses.
  struct SyncClient
  {
    std::unique_ptr<DocConnTest::Client> client;
    std::shared_ptr<Tandel::ServerDocumentConnection> connection;
    Replica replica;
    /// guid/name -> the read id this client uses for the attribute.
    QMap<QString, uint32_t> readIds;
    uint32_t nextOwnId = OwnIdBase;

    [[nodiscard]] uint32_t id() const;
    void send(const Bundle& bundle) const;
    /// The client's id of an attribute: its own read id, else the write id
    /// it received.
    [[nodiscard]] uint32_t idOf(const QString& key) const;
    [[nodiscard]] uint32_t nodeIdOf(const QByteArray& guid) const;
  };

  /// A started engine server in file mode with a stored "node-test" document.
  class World
  {
  public:
    World();
    ~World();
    [[nodiscard]] bool started() const { return m_started; }
    [[nodiscard]] Tandel::TandelServer& server() const;

    /// Makes and stores the document (root "<guid>" of type test_root); the
    /// store is observed from then on.
    std::shared_ptr<Tandel::ServerDocument> makeDocument(const QByteArray& id);
    /// A stored child node of the root.
    std::shared_ptr<Tandel::ServerNode> addNode(const QByteArray& guid, const QByteArray& name, const QByteArray& type);
    std::shared_ptr<Tandel::ServerAttribute> addSimple(const std::shared_ptr<Tandel::ServerNode>& node,
                                                       const QByteArray& name, uint32_t type, const QByteArray& value);
    std::shared_ptr<Tandel::ServerAttribute> addVector(const std::shared_ptr<Tandel::ServerNode>& node,
                                                       const QByteArray& name, const std::vector<int32_t>& values);
    /// A client that has the document open under wire id 1, with its
    /// replica filled from the written document.
    SyncClient& addClient(bool viewOnly = false);
    /// Runs events until every client's received lines stop growing and
    /// the store's worker has caught up; binds the write ids the clients
    /// received as their read ids (what a client replica does with ids the
    /// server gave it) and feeds the replicas.
    void settle();
    /// Drops the clients and the document, restarts the server on the same
    /// store and loads the document again; null when that fails.
    std::shared_ptr<Tandel::ServerDocument> reloadDocument(QString& failure);

    std::unique_ptr<TandelTest::ServerFixture> fixture;
    std::shared_ptr<Tandel::ServerDocument> document;
    std::shared_ptr<ObservedStorage> storage;
    std::unique_ptr<ApplyRecorder> recorder;
    std::vector<std::unique_ptr<SyncClient>> clients;

  private:
    void bindReadIds(SyncClient& client);
    bool m_started = false;
    int m_users = 0;
  };
} // namespace SyncTest

/// Compares texts or lists of lines, printing them readably on failure.
#define EXPECT_LINES(a, b) EXPECT_EQ(SyncTest::joined(a), SyncTest::joined(b))
