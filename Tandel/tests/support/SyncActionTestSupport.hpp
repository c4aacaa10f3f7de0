// SyncActionTestSupport.hpp - a document connection that stands in for the
// client side of node-sync dispatch and transactions: it records what the
// server sends (decoded with the real message readers), and scripted actions
// that change a real attribute of a real document.
#pragma once

#include "support/DocumentTestSupport.hpp"

#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sync/ForwardedTransaction.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerDocumentConnectionBase.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>
#include <Tandel/sync/ServerTransaction.hpp>

#include <QtCore/QHash>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace TandelTest
{
  /// A document connection without a client: what it is told to send is
  /// appended, as one line each, to its own list and to a log shared by the
  /// connections of a test ("<id> begin 5", "<id> response 5 0 0 text").
  class FakeDocumentConnection : public Tandel::ServerDocumentConnectionBase,
                                 public std::enable_shared_from_this<FakeDocumentConnection>
  {
  public:
    /// Added to the document's connections; removed again when destroyed.
    static std::shared_ptr<FakeDocumentConnection> create(const std::shared_ptr<Tandel::ServerDocument>& document,
                                                          uint32_t id, QStringList* sharedLog);
    ~FakeDocumentConnection() override;

    QStringList sent;
    std::vector<Tandel::MessageTransactionResponse> responses;
    uint32_t version = Tandel::ProtocolVersion_3_2_0;
    QHash<uint64_t, Tandel::ForwardedTransaction> forwarded;
    Tandel::AttributeIdTable attributes;
    Tandel::NodeIdTable nodes;

    /// The connection's close: every pending forwarded transaction is failed.
    void close();

    Tandel::ServerDocumentConnection& documentConnection() override;
    std::weak_ptr<Tandel::ServerDocumentConnectionBase> weakConnection() override;
    std::shared_ptr<Tandel::ServerDocument> document() const override { return m_document; }
    uint32_t protocolVersion() const override { return version; }
    void sendMessage(const Tandel::MessageObject& message) override;
    Tandel::ServerTransaction& transaction() override { return m_transaction; }
    Tandel::AttributeIdTable& attributeIds() override { return attributes; }
    Tandel::NodeIdTable& nodeIds() override { return nodes; }
    void transactionBegin(uint64_t id) override;
    void transactionEnd(uint64_t id) override;
    void addForwardedTransaction(uint64_t forwardedId, const Tandel::ForwardedTransaction& record) override;
    std::optional<Tandel::ForwardedTransaction> forwardedTransaction(uint64_t forwardedId) const override;
    void removeForwardedTransaction(uint64_t forwardedId) override;
    bool hasForwardedTransactions() const override { return !forwarded.isEmpty(); }

    uint32_t connectionId() const override { return m_id; }
    const Tandel::ClientConnection* client() const override { return nullptr; }
    QByteArray peerAddress() const override { return "127.0.0.1"; }
    void attributeSimpleChanged(const std::shared_ptr<Tandel::ServerAttributeSimple>& attribute) override;
    void attributeVectorChanged(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>&) override {}
    void attributeVectorElementChanged(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>&, int) override {}
    void attributeVectorElementErased(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>&, int) override {}
    void attributeVectorElementInserted(const std::shared_ptr<Tandel::ServerAttributeVectorContainer>&, int) override {}
    void childAttributeAdded(const std::shared_ptr<Tandel::ServerNode>&,
                             const std::shared_ptr<Tandel::ServerAttribute>&) override
    {
    }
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
    void sendTransactionBegin(uint64_t id) override;
    void sendTransactionEnd(uint64_t id) override;
    void forgetIntroducedNodeRecursive(const std::shared_ptr<Tandel::ServerNode>&) override {}
    void writeDocumentToClient(const std::shared_ptr<Tandel::ServerDocument>&) override {}
    void setWaitingForDocument(bool) override {}
    bool isDocumentWritten() const override { return true; }
    void documentLoadFailed(const QString&) override {}
    void addDeleteListener(Tandel::ServerDocument*, std::function<void()>) override {}
    void removeDeleteListener(Tandel::ServerDocument*) override {}

    /// The fake behind the connection an action slot received.
    static FakeDocumentConnection& from(Tandel::ServerDocumentConnection& connection);

    /// Encodes the message as a client would, reads it back through the
    /// node-sync factory and hands each action to `receiveAction`.
    void receive(const Tandel::MessageObject& message);

  private:
    FakeDocumentConnection(std::shared_ptr<Tandel::ServerDocument> document, uint32_t id, QStringList* sharedLog);
    void record(const QString& line);

    std::shared_ptr<Tandel::ServerDocument> m_document;
    uint32_t m_id;
    QStringList* m_log;
    Tandel::ServerTransaction m_transaction;
    uint64_t m_outgoingTransaction = 0;
  };

  /// Which slot of a `ScriptedAction` throws, and what.
  enum class Throw
  {
    Nothing,
    NotFound,
    MissingField,
    Duplicate,
    PermissionDenied,
    UserBlocked,
    InvalidArgument,
    LogicError,
    OutOfRange,
    RuntimeError,
    BadAlloc,
  };
  [[noreturn]] void throwKind(Throw kind, const QString& text);

  /// An action that writes `value` into the simple attribute `attribute` of
  /// the document's root; every slot it runs is logged as "<name> <slot>".
  class ScriptedAction : public Tandel::ServerNodeSyncAction
  {
  public:
    ScriptedAction(QString name, QStringList* log, QByteArray value);

    void read(Tandel::MessageReader&) override {}
    void write(Tandel::MessageWriter&) override {}
    void performDocumentSync(Tandel::ServerDocumentConnection& connection) override;
    void validate(Tandel::ServerDocumentConnection& connection, Tandel::ServerTransactionState& state) override;
    void performInTransaction(Tandel::ServerDocumentConnection& connection,
                              Tandel::ServerTransactionState& state) override;
    void validateForward(Tandel::ServerDocumentConnection& sending, Tandel::ServerDocumentConnection& validating,
                         Tandel::ServerTransactionState& state) override;
    void forward(Tandel::ServerDocumentConnection& sending, Tandel::ServerDocumentConnection& validating,
                 Tandel::ServerTransactionState& state) override;
    bool allowedOutsideTransaction() const override { return outside; }

    QString name;
    QStringList* log;
    QByteArray value;
    QByteArray attribute = "value";
    bool outside = false;
    /// Validation asks for forwarding to the creator.
    bool mustForward = false;
    /// Validation records this read id for the root in the state.
    uint32_t readIdOfRoot = 0;
    std::map<QString, Throw> throws;

  private:
    void apply(Tandel::ServerDocumentConnection& connection);
    void slot(const QString& slotName);
  };

  /// A document with a root that has a simple text attribute "value".
  std::shared_ptr<Tandel::ServerDocument> makeSyncDocument(const std::shared_ptr<DocServer>& server,
                                                           const QByteArray& type);
  /// The root's attribute as text; empty when it holds nothing.
  QString rootValue(const Tandel::ServerDocument& document, const QByteArray& attribute = "value");
} // namespace TandelTest
