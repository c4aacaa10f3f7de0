// Tandel/sync/ServerSyncLimits.hpp - the limits on what one client message may
// hold (value bytes, vector elements, actions of one transaction), taken
// from the server's settings.
#pragma once

namespace Tandel
{
  class Settings;

  /// The limits are process-wide, like the attributes and transactions that
  /// check them; main thread only.
  class ServerSyncLimits
  {
  public:
    /// Sets the attribute and transaction limits from "sync/max-value-bytes",
    /// "sync/max-vector-elements" and "sync/max-transaction-actions". The
    /// engine server calls it when it starts and after a settings update.
    static void apply(const Settings& settings);
  };
} // namespace Tandel
