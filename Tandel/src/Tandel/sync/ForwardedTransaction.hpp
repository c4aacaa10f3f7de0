// Tandel/sync/ForwardedTransaction.hpp - a transaction that waits for the verdict
// of the client that validates the document's changes.
#pragma once

#include <cstdint>
#include <memory>

namespace Tandel
{
  class ServerDocumentConnectionBase;
  class ServerTransactionState;

  /// Kept by the validating document connection under the forwarded id until
  /// its client answers or the connection closes.
  struct ForwardedTransaction
  {
    /// The connection that sent the transaction; may be gone by the verdict.
    std::weak_ptr<ServerDocumentConnectionBase> sender;
    /// The sender's own id of the transaction, under which it is answered.
    uint64_t senderTransactionId = 0;
    /// What the validation recorded (the ids to bind on acceptance).
    std::shared_ptr<ServerTransactionState> state;
  };
} // namespace Tandel
