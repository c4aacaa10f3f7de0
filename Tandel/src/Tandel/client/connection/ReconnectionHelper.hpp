// Tandel/client/connection/ReconnectionHelper.hpp - full reconnection: when the watched
// connection has failed for good, opens a new connection to the same server
// with the same credentials and, once it is connected, swaps it under the
// application's existing connection object.
#pragma once

#include <Attrix/Node.hpp>

#include <memory>

namespace Tandel
{
  class ClientToServerConnection;
  class ClientToServerConnectionInternal;
  class ConnectionManagerInternal;

  class ReconnectionHelper : public Attrix::Node, public std::enable_shared_from_this<ReconnectionHelper>
  {
  public:
    static constexpr int RETRY_DELAY_MS = 5000;

    explicit ReconnectionHelper(const std::shared_ptr<ClientToServerConnectionInternal>& watched);
    ~ReconnectionHelper() override;

    void connectionStateChanged();
    void attemptStateChanged();
    void startAttempt();
    /// The attempt under way; null when there is none.
    [[nodiscard]] std::shared_ptr<ClientToServerConnection> attempt() const;
    /// Settable by tests.
    void setRetryDelayMs(int milliseconds);

  private:
    std::weak_ptr<ClientToServerConnectionInternal> m_watched;
    std::shared_ptr<ClientToServerConnection> m_attempt;
    std::weak_ptr<ConnectionManagerInternal> m_manager;
    int m_retryDelayMs = RETRY_DELAY_MS;
    /// Set once the watched part has been swapped out: its closing starts
    /// nothing more.
    bool m_swapped = false;
  };
} // namespace Tandel
