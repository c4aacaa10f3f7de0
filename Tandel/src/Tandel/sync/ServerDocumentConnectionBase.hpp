// Tandel/sync/ServerDocumentConnectionBase.hpp - what node-sync dispatch and server
// transactions need of a document connection.
//
// `ServerDocumentConnection` (one client's open document) derives from this
// class and implements the pure operations; this class adds what is the same
// for every connection: the dispatch of incoming node-sync actions into the
// open transaction, the ids of forwarded transactions and the lookup from a
// `ServerDocumentConnection&` (what the action slots receive) back to this
// base. Keeping the transaction code on this base lets it be built and
// tested without the whole client connection.
//
// The concrete class is declared as
//   class ServerDocumentConnection : public ServerDocumentConnectionBase,
//                                    public std::enable_shared_from_this<ServerDocumentConnection>
// owns its `ServerTransaction` (constructed with `this`), its two id tables
// and its forwarded-transaction map, and hands each incoming node-sync action
// to `receiveAction` (or dispatches the same way itself). At its close it
// takes its pending forwarded records and passes them to
// `failForwardedTransactions`.
#pragma once

#include <Tandel/documents/ServerDocumentSubscriber.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Tandel
{
  class AttributeIdTable;
  class MessageObject;
  class NodeIdTable;
  class ServerDocument;
  class ServerDocumentConnection;
  class ServerNodeSyncAction;
  class ServerTransaction;
  struct ForwardedTransaction;

  /// Main thread only. Always owned by a shared pointer (`weakConnection`).
  class ServerDocumentConnectionBase : public ServerDocumentSubscriber
  {
  public:
    ServerDocumentConnectionBase();
    ~ServerDocumentConnectionBase() override;
    ServerDocumentConnectionBase(const ServerDocumentConnectionBase&) = delete;
    ServerDocumentConnectionBase& operator=(const ServerDocumentConnectionBase&) = delete;

    /// The base of the connection the action slots received; null when the
    /// object is not a live document connection. The connection class is the
    /// complete object (no class derives from it).
    [[nodiscard]] static ServerDocumentConnectionBase* of(ServerDocumentConnection& connection);
    /// The base of a document's connection entry; null for another subscriber.
    [[nodiscard]] static ServerDocumentConnectionBase* of(ServerDocumentSubscriber* subscriber);

    // What the concrete connection provides.
    /// This object as the connection the action slots take (`return *this;`).
    [[nodiscard]] virtual ServerDocumentConnection& documentConnection() = 0;
    /// A weak pointer to this object, from the shared pointer that owns it.
    [[nodiscard]] virtual std::weak_ptr<ServerDocumentConnectionBase> weakConnection() = 0;
    [[nodiscard]] virtual std::shared_ptr<ServerDocument> document() const = 0;
    /// The protocol version negotiated with the client (a.b.c as
    /// a * 10000 + b * 100 + c).
    [[nodiscard]] virtual uint32_t protocolVersion() const = 0;
    /// Sends one message to the client on the node-sync stream.
    virtual void sendMessage(const MessageObject& message) = 0;
    /// The client's open transaction; owned by the connection.
    [[nodiscard]] virtual ServerTransaction& transaction() = 0;
    [[nodiscard]] virtual AttributeIdTable& attributeIds() = 0;
    [[nodiscard]] virtual NodeIdTable& nodeIds() = 0;
    /// Towards the validating client of a forwarded transaction: the begin,
    /// and the end with the reply flag 1.
    virtual void transactionBegin(uint64_t id) = 0;
    virtual void transactionEnd(uint64_t id) = 0;
    /// Records a transaction forwarded to this validating connection; an id
    /// already present throws std::logic_error "ServerDocumentConnection
    /// already has forwarded transaction with the same ID".
    virtual void addForwardedTransaction(uint64_t forwardedId, const ForwardedTransaction& record) = 0;
    /// A copy of the record under the id, or nothing.
    [[nodiscard]] virtual std::optional<ForwardedTransaction> forwardedTransaction(uint64_t forwardedId) const = 0;
    virtual void removeForwardedTransaction(uint64_t forwardedId) = 0;
    /// True while at least one forwarded transaction waits for this client.
    [[nodiscard]] virtual bool hasForwardedTransactions() const = 0;
    /// True after a reload from the store dropped this client's ids of the
    /// tree it replaced, until `clearReplacedTree` (a transaction of the
    /// client passed its validation since); a connection whose tree is never
    /// replaced keeps false.
    [[nodiscard]] virtual bool hasReplacedTree() const { return false; }
    virtual void clearReplacedTree() {}

    // The same for every connection.
    /// Runs or collects one node-sync action: dropped for an archived
    /// document; with no transaction open and none forwarded to this
    /// connection, run at once (`performDocumentSync`) unless the document
    /// checks permissions per node and the action is not allowed outside a
    /// transaction (logged, dropped); otherwise `performTransactionAdd`.
    virtual void receiveAction(const std::shared_ptr<ServerNodeSyncAction>& action);
    /// A fresh id for a transaction that this connection's client sent and
    /// that is forwarded for validation: a random 64-bit base fixed per
    /// connection plus a counter, never 0. Unique per connection; unlike an
    /// address it does not tell anything about the server's memory.
    virtual uint64_t makeTransactionId();
    /// Answers every sender of a pending forwarded transaction with result 2,
    /// code 0 and "Transaction was forwarded, but validating connection has
    /// gone before reporting the result", and forgets the records; for the
    /// connection's close. `records` are the pending records (taken by the
    /// connection out of its map).
    static void failForwardedTransactions(const std::vector<ForwardedTransaction>& records);

  private:
    uint64_t m_transactionIdBase;
    uint64_t m_transactionIdCounter = 0;
  };
} // namespace Tandel
