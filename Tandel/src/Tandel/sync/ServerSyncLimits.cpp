/*
 * Copies three limits from the settings into the static limits of ServerAttribute and
 * ServerTransaction, and logs them, when at least one differs from the value in force.
 */
#include <Tandel/sync/ServerSyncLimits.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/sync/ServerTransaction.hpp>

#include <Torvik/log/Trace.hpp>

namespace Tandel
{
  void ServerSyncLimits::apply(const Settings& settings)
  {
    // The getters bring every value into the range a peer can send.
    const uint32_t valueBytes = uint32_t(settings.syncMaxValueBytes());
    const uint32_t vectorElements = uint32_t(settings.syncMaxVectorElements());
    const int transactionActions = settings.syncMaxTransactionActions();
    // One differing value is enough to write all three again.
    if (ServerAttribute::maxValueBytes() == valueBytes && ServerAttribute::maxVectorElements() == vectorElements &&
        ServerTransaction::maxActions() == transactionActions)
      return;
    ServerAttribute::setMaxValueBytes(valueBytes);
    ServerAttribute::setMaxVectorElements(vectorElements);
    // A transaction that is already open is measured against the new count at its next addAction.
    ServerTransaction::setMaxActions(transactionActions);
    Torvik::Trace::info("ServerSyncLimits::apply # Values up to %u bytes, vectors up to %u elements, transactions up "
                        "to %d actions",
                        valueBytes, vectorElements, transactionActions);
  }
} // namespace Tandel
