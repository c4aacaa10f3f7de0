// The three transaction actions of the node-sync stream.
#include <Tandel/sync/actions/ServerActionTransactionBegin.hpp>
#include <Tandel/sync/actions/ServerActionTransactionEnd.hpp>
#include <Tandel/sync/actions/ServerActionTransactionResponse.hpp>

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/sync/ForwardedTransaction.hpp>
#include <Tandel/sync/ServerDocumentConnectionBase.hpp>
#include <Tandel/sync/ServerTransaction.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>

#include <Torvik/log/Trace.hpp>

#include <stdexcept>

namespace Tandel
{
  // Opens, ends and settles transactions for one connection. Begin starts the connection's
  // transaction under the client's id, and End closes it with or without a reply. Response arrives
  // on the connection that was asked to validate a forwarded transaction: it looks up the
  // forwarded record, removes it, binds ids on acceptance and answers the original sender under
  // the sender's own transaction id.
  void ServerActionTransactionBegin::performDocumentSync(ServerDocumentConnection& connection)
  {
    ServerDocumentConnectionBase* base = ServerDocumentConnectionBase::of(connection);
    if (!base)
      throw std::logic_error("ServerActionTransactionBegin::performDocumentSync # Unknown document connection");
    base->transaction().begin(m_message.transactionId);
  }

  void ServerActionTransactionEnd::performTransactionAdd(ServerDocumentConnection&, ServerTransaction& transaction)
  {
    ServerDocumentConnectionBase* base = transaction.connection();
    // Without a connection there is no document, so only the message's own request can then choose
    // the validated end.
    const std::shared_ptr<ServerDocument> document = base ? base->document() : nullptr;
    if (m_message.requestResponse == 1 || (document && document->perNodePermissionChecking()))
      transaction.endWithReply(m_message.transactionId, m_message.passwords);
    else
      transaction.end(m_message.transactionId);
  }

  void ServerActionTransactionResponse::performTransactionAdd(ServerDocumentConnection&, ServerTransaction& transaction)
  {
    ServerDocumentConnectionBase* validating = transaction.connection();
    if (!validating)
      return;
    // This id belongs to the validating connection's table; the sender knows the transaction as
    // record->senderTransactionId.
    const uint64_t forwardedId = m_message.transactionId;
    // The record is held by value, so it stays usable after its entry is removed below.
    const std::optional<ForwardedTransaction> record = validating->forwardedTransaction(forwardedId);
    if (!record)
    {
      Torvik::Trace::error("ServerActionTransactionResponse::performTransactionAdd transaction %lu was not forwarded",
                           static_cast<unsigned long>(forwardedId));
      return;
    }
    if (!record->state)
    {
      Torvik::Trace::error("ServerActionTransactionResponse::performTransactionAdd Nullptr state");
      return;
    }
    // The record goes first, so that the sender's answer (and whatever it
    // causes) finds this connection without it.
    validating->removeForwardedTransaction(forwardedId);
    // Any verdict but applied goes back with the client's own message, and no ids are bound.
    if (m_message.result != MessageTransactionResponse::ResultApplied)
    {
      ServerTransaction::sendResponse(record->senderTransactionId, record->sender, m_message);
      return;
    }
    // Prepared as failed beforehand; the catching call below fills in the text if binding throws.
    MessageTransactionResponse failure;
    failure.result = MessageTransactionResponse::ResultFailed;
    const bool bound = invokeCatchingSyncErrors(failure, [&] {
      // A sender that has gone is skipped, but the validating side must still learn its ids.
      if (const std::shared_ptr<ServerDocumentConnectionBase> sender = record->sender.lock())
        record->state->applyReadIds(*sender);
      record->state->applyWriteIds(*validating);
    });
    if (!bound)
    {
      Torvik::Trace::error("ServerActionTransactionResponse::performTransactionAdd # Accepted transaction %lu could "
                           "not bind its ids: %s",
                           static_cast<unsigned long>(forwardedId), failure.text.toUtf8().constData());
      ServerTransaction::sendResponse(record->senderTransactionId, record->sender, failure);
      return;
    }
    ServerTransaction::sendSuccess(record->senderTransactionId, record->sender);
  }
} // namespace Tandel
