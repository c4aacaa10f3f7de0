// Tandel/client/replica/ReplicaTransaction.cpp - applying server transactions on a
// replica and answering them.
#include <Tandel/client/replica/ReplicaTransaction.hpp>

#include <Tandel/client/replica/ClientActions.hpp>
#include <Tandel/client/replica/ClientNodeSyncAction.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>

#include <Torvik/log/Trace.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <typeinfo>
#include <vector>

namespace Tandel
{
  namespace
  {
    // One callback waiting for the outermost `end`. Owner and key together identify it; the owner
    // pointer is only compared, never dereferenced.
    struct EndCallback
    {
      const void* owner;
      int key;
      std::function<void()> callback;
    };

    // Process-wide, like the replicas' processing: everything that touches
    // them runs on the thread that drives the connection manager.
    std::vector<EndCallback>& endCallbacks()
    {
      static std::vector<EndCallback> callbacks;
      return callbacks;
    }
    // Counts the `end` calls in progress across all replicas. If applying an action on one replica
    // makes another replica's `end` run, depth goes 1, 2, 1, and the callbacks wait until the
    // first `end` brings it to 0.
    int depth = 0;

    /// The action's class name for traces.
    QByteArray className(const ClientNodeSyncAction& action)
    {
      int status = 0;
      // The demangled name is allocated with malloc, so it has to be freed here. On failure it is
      // null, which free accepts, and the mangled name is returned instead.
      char* name = abi::__cxa_demangle(typeid(action).name(), nullptr, nullptr, &status);
      QByteArray text = status == 0 && name ? QByteArray(name) : QByteArray(typeid(action).name());
      std::free(name);
      return text;
    }

    void runEndCallbacks()
    {
      std::vector<EndCallback> callbacks;
      // Taking the whole list first leaves the shared one empty, so a callback can register or
      // clear entries without disturbing this loop. Clearing an entry from inside a callback
      // therefore no longer stops one that was already taken.
      callbacks.swap(endCallbacks());
      for (EndCallback& entry : callbacks)
        entry.callback();
    }
  } // namespace

  // The replica is kept as a plain pointer and dereferenced unchecked, so it must be non-null and
  // outlive the use of this object.
  ClientTransaction::ClientTransaction(DocumentConnectionInternal* replica) : m_replica(replica) {}

  ClientTransaction::~ClientTransaction() = default;

  void ClientTransaction::begin(uint64_t id)
  {
    if (m_transactionId != 0)
      throw std::invalid_argument("ClientTransaction::begin # Already in transaction");
    if (id == 0)
      throw std::invalid_argument("ClientTransaction::begin # Empty ID");
    m_transactionId = id;
  }

  // No check for a running transaction: an action queued outside one stays until the next `end` or
  // `endWithReply`.
  void ClientTransaction::queue(std::shared_ptr<ClientNodeSyncAction> action) { m_queue.push_back(std::move(action)); }

  void ClientTransaction::performGuarded(const std::shared_ptr<ClientNodeSyncAction>& action)
  {
    try
    {
      action->performDocumentSync(*m_replica);
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("ClientTransaction::end # %s: %s", className(*action).constData(), error.what());
    }
  }

  void ClientTransaction::end(uint64_t id)
  {
    if (id == 0 || id != m_transactionId)
    {
      // The server's end names another transaction. Waiting for an end that
      // never comes would leave the replica deaf to every later change, so
      // the collected actions are applied as they are.
      Torvik::Trace::error("ClientTransaction::end # Invalid ID %llu (running %llu)", (unsigned long long)id,
                           (unsigned long long)m_transactionId);
    }
    m_performing = true;
    ++depth;
    // The queue is read afresh on each pass, so actions queued while another is performed are
    // applied in the same run.
    while (!m_queue.empty())
    {
      std::shared_ptr<ClientNodeSyncAction> action = std::move(m_queue.front());
      m_queue.pop_front();
      performGuarded(action);
    }
    // Cleared before the callbacks run, so that a callback may already call `begin` without
    // hitting its exception.
    m_transactionId = 0;
    if (--depth == 0)
      runEndCallbacks();
    m_performing = false;
  }

  void ClientTransaction::endWithReply(uint64_t id)
  {
    auto response = std::make_shared<MessageTransactionResponse>();
    // The reply names the running transaction, not the requested one: with 7 running and an end
    // for 8, it refuses 7.
    response->transactionId = m_transactionId;
    const uint64_t running = m_transactionId;
    m_transactionId = 0;
    if (running == 0 || running != id)
    {
      response->result = MessageTransactionResponse::ResultRefused;
      response->errorCode = 1;
      response->text = QStringLiteral("Invalid transaction ID");
    }
    else
    {
      bool valid = true;
      // Every action is validated before the first is performed, so a refusal means none was
      // applied. An empty queue passes both loops and counts as applied.
      for (const auto& action : m_queue)
      {
        valid = invokeCatchingSyncErrors(*response, [&] { action->validate(*m_replica); });
        if (!valid)
          break;
      }
      if (!valid)
        response->result = MessageTransactionResponse::ResultRefused;
      else
      {
        bool applied = true;
        // Stops at the first failure without undoing earlier actions: if the third fails, the
        // first two stay performed and the rest are dropped.
        for (const auto& action : m_queue)
        {
          applied = invokeCatchingSyncErrors(*response, [&] { action->performInTransaction(*m_replica); });
          if (!applied)
            break;
        }
        response->result =
          applied ? MessageTransactionResponse::ResultApplied : MessageTransactionResponse::ResultFailed;
      }
    }
    m_replica->sendMessageImpl(response);
    // Emptied on every outcome, so a mismatched id discards the actions here, whereas `end`
    // applies them.
    m_queue.clear();
  }

  bool ClientTransaction::affects(AttributeMonitorSimple* monitor) const
  {
    // Sees only actions still waiting; `end` removes an action from the queue before performing
    // it.
    for (const auto& action : m_queue)
      if (action->affectsAttribute(*m_replica, monitor))
        return true;
    return false;
  }

  void ClientTransaction::onTransactionEnd(const void* owner, int key, std::function<void()> callback)
  {
    if (depth == 0)
    {
      callback();
      return;
    }
    for (EndCallback& entry : endCallbacks())
      if (entry.owner == owner && entry.key == key)
      {
        // Replaced in place, so repeated requests during one transaction cost a single call, at
        // the position of the first.
        entry.callback = std::move(callback);
        return;
      }
    endCallbacks().push_back(EndCallback{owner, key, std::move(callback)});
  }

  // Tells whether a callback is pending for this owner and key, not whether a transaction is
  // running.
  bool ClientTransaction::hasTransaction(const void* owner, int key)
  {
    for (const EndCallback& entry : endCallbacks())
      if (entry.owner == owner && entry.key == key)
        return true;
    return false;
  }

  // An owner whose callbacks refer to it must call this before it is destroyed, or they would
  // still run at the end of the transaction.
  void ClientTransaction::clearTransactionEndCallback(const void* owner)
  {
    auto& callbacks = endCallbacks();
    for (auto it = callbacks.begin(); it != callbacks.end();)
      it = it->owner == owner ? callbacks.erase(it) : std::next(it);
  }

  void ClientTransaction::clearTransactionEndCallback(const void* owner, int key)
  {
    auto& callbacks = endCallbacks();
    for (auto it = callbacks.begin(); it != callbacks.end();)
      it = it->owner == owner && it->key == key ? callbacks.erase(it) : std::next(it);
  }
} // namespace Tandel
