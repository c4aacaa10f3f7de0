// Tandel/client/replica/ReplicaTransaction.hpp - the server transaction a replica is
// receiving, and the process-wide end-of-transaction callbacks.
//
// The server frames related node-sync actions with a transaction begin and
// end. The actions that arrive between the two are collected here and applied
// together when the end arrives, so a replica never shows half of a server
// transaction. An end that asks for a reply validates and applies the actions
// here and answers with a transaction response.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

namespace Tandel
{
  class AttributeMonitorSimple;
  class ClientNodeSyncAction;
  class DocumentConnectionInternal;

  class ClientTransaction
  {
  public:
    explicit ClientTransaction(DocumentConnectionInternal* replica);
    ~ClientTransaction();
    ClientTransaction(const ClientTransaction&) = delete;
    ClientTransaction& operator=(const ClientTransaction&) = delete;

    /// Starts collecting. std::invalid_argument when one runs already or the
    /// id is 0.
    void begin(uint64_t id);
    /// Appends a received action to the queue.
    void queue(std::shared_ptr<ClientNodeSyncAction> action);
    /// Applies the queue and returns to idle. An end for another id, and an
    /// action that throws, are traced as errors; the remaining actions are
    /// still applied, each on its own, so the replica keeps following the
    /// server.
    void end(uint64_t id);
    /// Validates and applies the queue and answers with a transaction
    /// response; always returns to idle.
    void endWithReply(uint64_t id);
    /// True when a queued action changes the attribute of that monitor.
    [[nodiscard]] bool affects(AttributeMonitorSimple* monitor) const;

    [[nodiscard]] uint64_t transactionId() const { return m_transactionId; }
    [[nodiscard]] bool isPerforming() const { return m_performing; }
    [[nodiscard]] int queuedActions() const { return int(m_queue.size()); }

    /// Runs the callback now when no transaction is being applied; otherwise
    /// keeps it (one per owner and key, the newest callback in the place of
    /// the first) until the outermost `end` has finished.
    static void onTransactionEnd(const void* owner, int key, std::function<void()> callback);
    [[nodiscard]] static bool hasTransaction(const void* owner, int key);
    static void clearTransactionEndCallback(const void* owner);
    static void clearTransactionEndCallback(const void* owner, int key);

  private:
    void performGuarded(const std::shared_ptr<ClientNodeSyncAction>& action);

    DocumentConnectionInternal* m_replica;
    std::list<std::shared_ptr<ClientNodeSyncAction>> m_queue;
    uint64_t m_transactionId = 0;
    bool m_performing = false;
  };
} // namespace Tandel
