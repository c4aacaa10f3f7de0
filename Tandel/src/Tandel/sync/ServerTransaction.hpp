// Tandel/sync/ServerTransaction.hpp - the open transaction of one document
// connection: the node-sync actions a client sent between a transaction begin
// and its end, and what the end does with them.
//
// A plain end applies the collected actions one by one, as if each had
// arrived outside a transaction, between a begin and an end sent to the
// document's other clients, and answers nothing. A validated end (reply
// wanted, or a document that checks permissions per node) validates every
// action first, applies nothing when one fails, applies them all between a
// begin and an end sent to every client of the document, and always answers
// the sender with a transaction response (result, error code, text). A
// transaction whose changes the document's creator must approve is forwarded
// to the creator's connection instead; its verdict later becomes the
// sender's response.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Tandel
{
  class MessageTransactionResponse;
  class ServerDocumentConnection;
  class ServerDocumentConnectionBase;
  class ServerNodeSyncAction;
  class ServerTransactionState;

  /// Main thread only; one per document connection, owned by it.
  class ServerTransaction
  {
  public:
    /// The transaction-wide rules that run once after every action of a
    /// validated end passed `validate`; a broken rule throws.
    using Rules = std::function<void(ServerDocumentConnection& connection, ServerTransactionState& state)>;

    /// The default of `maxActions`.
    static constexpr int DefaultMaxActions = 1000000;

    /// `connection` owns the transaction and sent everything collected here.
    explicit ServerTransaction(ServerDocumentConnectionBase* connection);
    ~ServerTransaction();
    ServerTransaction(const ServerTransaction&) = delete;
    ServerTransaction& operator=(const ServerTransaction&) = delete;

    /// Opens a transaction. std::invalid_argument "ServerTransaction::begin #
    /// Already in transaction" while one is open, "ServerTransaction::begin #
    /// Empty ID" for 0.
    void begin(uint64_t id);
    /// Plain end: std::invalid_argument "ServerTransaction::end # Invalid ID"
    /// when `id` is not the open one (nothing changes then). Otherwise the
    /// collected actions run one by one (`performDocumentSync`) between
    /// `ServerDocument::transactionBegin` and `transactionEnd` with the sender
    /// as acting connection; an action that throws is logged and the next
    /// runs, so the end always reaches the other clients and the transaction
    /// always closes.
    void end(uint64_t id);
    /// Validated end; every way through it answers the sender, or leaves a
    /// forwarded record whose verdict later does.
    void endWithReply(uint64_t id, const QHash<QByteArray, QString>& endValues);
    /// Drops the collected actions and the state; no transaction is open.
    void reset();

    /// Appends a collected action. Past `maxActions` the transaction is
    /// marked overflowed: its actions are dropped at once (memory stays
    /// bounded), later ones are ignored, and its end applies nothing (a
    /// validated end answers result 1, code 6).
    void addAction(std::shared_ptr<ServerNodeSyncAction> action);

    /// 0 when no transaction is open.
    [[nodiscard]] uint64_t id() const;
    [[nodiscard]] bool isOpen() const { return id() != 0; }
    [[nodiscard]] bool hasOverflowed() const;
    [[nodiscard]] const std::vector<std::shared_ptr<ServerNodeSyncAction>>& actions() const;
    /// Made by a validated end, dropped by `reset`.
    [[nodiscard]] const std::shared_ptr<ServerTransactionState>& state() const;
    [[nodiscard]] ServerDocumentConnectionBase* connection() const;

    /// Sends a transaction response with `id` and the response's result,
    /// code and text to `target` when it still exists.
    static void sendResponse(uint64_t id, const std::weak_ptr<ServerDocumentConnectionBase>& target,
                             const MessageTransactionResponse& response);
    /// The same with result 0, code 0 and an empty text.
    static void sendSuccess(uint64_t id, const std::weak_ptr<ServerDocumentConnectionBase>& target);

    /// The most actions one open transaction collects; a client cannot grow
    /// the server's memory beyond it. Process-wide; the server sets it from
    /// its settings.
    [[nodiscard]] static int maxActions();
    /// Values below 1 restore the default.
    static void setMaxActions(int count);
    /// Installs the transaction-wide rules (none by default).
    static void setRules(Rules rules);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
