// Tandel/server/ServerFlushHandler.hpp - the receiver of stream 10 of one client
// connection: answers each flush request once all work queued before it on
// the server's executors, its database thread and its document store has
// run and the store reports those changes durable.
#pragma once

#include <Tandel/base/RateBucket.hpp>
#include <Tandel/messages/SlicedReceiver.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  class ServerToClientConnection;

  /// Owned by its connection, which outlives it. Main thread only.
  ///
  /// A connection may have at most the setting "connection/max-flushes-in-flight"
  /// requests started and not yet answered; the request beyond it stops the
  /// connection ("Problem in flush handler: ServerFlushHandler::receiveData #
  /// Too many flushes in flight"). Within any second it may send at most
  /// "connection/max-flushes-per-second" requests (one second's worth at
  /// once, then at that rate): a bundle of cheap requests would otherwise
  /// keep the server busy without reaching the bound in flight; the request
  /// beyond it stops the connection ("... # Too many flushes per second").
  ///
  /// A request whose changes the document store has not made durable within
  /// "connection/flush-durable-timeout-ms" stops the connection with that
  /// reason, as does one whose durable wait fails: the answer carries only
  /// the id, and the client must not wait for good.
  class ServerFlushHandler : public SlicedReceiver
  {
  public:
    /// Registers itself as the receiver of stream 10.
    ServerFlushHandler(ServerToClientConnection& connection, std::shared_ptr<Brisko::TransportManager> transport);
    ~ServerFlushHandler() override;

    ServerFlushHandler(const ServerFlushHandler&) = delete;
    ServerFlushHandler& operator=(const ServerFlushHandler&) = delete;

    // SlicedReceiver
    /// Reads the flush requests of a bundle from `offset` on until the
    /// budget runs out. A malformed bundle stops the connection after the
    /// error; requests read before the fault keep their answers. Never
    /// throws.
    qsizetype receiveSlice(int stream, const QByteArray& data, qsizetype offset, const Budget& budget) override;

    /// Starts the answer of one request; throws runtime_error
    /// "ServerFlushHandler::processFlush # Server not found" without server.
    void processFlush(uint32_t flushId);

    /// Requests started and not yet answered.
    [[nodiscard]] int flushesInFlight() const;

  private:
    qsizetype readBundle(int stream, const QByteArray& data, qsizetype offset, const Budget& budget);
    /// Stops the connection for the oldest request past its deadline, or
    /// waits for the next deadline.
    void checkDeadlines();
    class Deadlines;

    ServerToClientConnection& m_connection;
    std::shared_ptr<Brisko::TransportManager> m_transport;
    /// Shared with the answers under way, which count themselves off.
    std::shared_ptr<std::atomic<int>> m_inFlight = std::make_shared<std::atomic<int>>(0);
    /// Requests started so far: the next one's place in the answer order.
    uint64_t m_started = 0;
    /// Requests whose answer has gone (or whose answer step has ended);
    /// shared with the early answers, which go only once every request
    /// before theirs is counted here.
    std::shared_ptr<std::atomic<uint64_t>> m_answered = std::make_shared<std::atomic<uint64_t>>(0);
    /// The requests waiting for the store, oldest first, and the one timer
    /// that watches the oldest.
    std::unique_ptr<Deadlines> m_deadlines;
    /// The requests this connection may still send now, at
    /// "connection/max-flushes-per-second".
    RateBucket m_rate;
  };
} // namespace Tandel
