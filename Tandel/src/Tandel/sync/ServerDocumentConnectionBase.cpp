/*
 * Keeps a main-thread registry of live connection bases, so that the connection reference an
 * action slot receives can be traced back to its base. Construction adds an object to the
 * registry, and destruction takes it and its cached lookups out again. Incoming node-sync actions
 * are run at once or added to the transaction, depending on whether a transaction is open or
 * forwarded ones are pending. The code also makes ids for forwarded transactions and tells their
 * senders when the validating connection has gone.
 */
#include <Tandel/sync/ServerDocumentConnectionBase.hpp>

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/sync/ForwardedTransaction.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>
#include <Tandel/sync/ServerTransaction.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QHash>
#include <QtCore/QRandomGenerator>

#include <algorithm>
#include <vector>

namespace Tandel
{
  namespace
  {
    /// Every live base, and the concrete connections found for them so far.
    /// Main thread only, like the connections.
    struct Registry
    {
      std::vector<ServerDocumentConnectionBase*> live;
      QHash<const void*, ServerDocumentConnectionBase*> byConnection;
    };

    Registry& registry()
    {
      static Registry instance;
      return instance;
    }
  }

  ServerDocumentConnectionBase::ServerDocumentConnectionBase()
    : m_transactionIdBase(QRandomGenerator::system()->generate64())
  {
    registry().live.push_back(this);
  }

  ServerDocumentConnectionBase::~ServerDocumentConnectionBase()
  {
    Registry& r = registry();
    r.live.erase(std::remove(r.live.begin(), r.live.end(), this), r.live.end());
    // Searched by value, since the key cannot be worked out here: once the derived part is
    // destroyed, dynamic_cast to void yields the address of this base itself. An entry left behind
    // would hand out a dead pointer if a new connection got the same address.
    for (auto it = r.byConnection.begin(); it != r.byConnection.end();)
    {
      if (it.value() == this)
        it = r.byConnection.erase(it);
      else
        ++it;
    }
  }

  ServerDocumentConnectionBase* ServerDocumentConnectionBase::of(ServerDocumentConnection& connection)
  {
    Registry& r = registry();
    const void* key = &connection;
    if (ServerDocumentConnectionBase* found = r.byConnection.value(key))
      return found;
    // The concrete connection is the complete object. dynamic_cast gives its
    // address without a virtual call, so a connection still being
    // constructed (whose own part does not exist yet) is safely passed over.
    for (ServerDocumentConnectionBase* base : r.live)
    {
      if (dynamic_cast<const void*>(base) == key)
      {
        // Hits alone are cached. A miss may come from a connection still under construction, which
        // a later call has to be able to find.
        r.byConnection.insert(key, base);
        return base;
      }
    }
    return nullptr;
  }

  ServerDocumentConnectionBase* ServerDocumentConnectionBase::of(ServerDocumentSubscriber* subscriber)
  {
    return dynamic_cast<ServerDocumentConnectionBase*>(subscriber);
  }

  void ServerDocumentConnectionBase::receiveAction(const std::shared_ptr<ServerNodeSyncAction>& action)
  {
    if (!action)
      return;
    const std::shared_ptr<ServerDocument> doc = document();
    if (!doc || doc->isArchived())
      return;
    ServerTransaction& open = transaction();
    if (!open.isOpen() && !hasForwardedTransactions())
    {
      if (doc->perNodePermissionChecking() && !action->allowedOutsideTransaction())
      {
        Torvik::Trace::error("ServerDocumentConnection::receiveAction # Ignoring %s to %s outside a transaction",
                             action->className().constData(), doc->documentType().constData());
        return;
      }
      action->performDocumentSync(documentConnection());
      return;
    }
    // Also reached while forwarded transactions are pending and the client has none of its own
    // open, so `open` may be a transaction that is not open.
    action->performTransactionAdd(documentConnection(), open);
  }

  uint64_t ServerDocumentConnectionBase::makeTransactionId()
  {
    uint64_t id = 0;
    // Unsigned addition wraps: with a base of 2^64 - 1 the first sum is 0 and is skipped, and the
    // second is 1.
    while (id == 0)
      id = m_transactionIdBase + ++m_transactionIdCounter;
    return id;
  }

  void ServerDocumentConnectionBase::failForwardedTransactions(const std::vector<ForwardedTransaction>& records)
  {
    for (const ForwardedTransaction& record : records)
    {
      MessageTransactionResponse response;
      response.result = MessageTransactionResponse::ResultFailed;
      response.errorCode = 0;
      response.text =
        QStringLiteral("Transaction was forwarded, but validating connection has gone before reporting the result");
      ServerTransaction::sendResponse(record.senderTransactionId, record.sender, response);
    }
  }
} // namespace Tandel
