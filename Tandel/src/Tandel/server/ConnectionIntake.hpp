// Tandel/server/ConnectionIntake.hpp - the queue of what the stream
// receivers of one client connection are delivered: bundles are handled in
// arrival order across the streams, in slices of bounded time, with the
// event loop given back between slices, so one peer's bundle never holds
// the main thread for long.
#pragma once

#include <Tandel/messages/SlicedReceiver.hpp>

#include <memory>

namespace Tandel
{
  class ServerToClientConnection;

  /// Owned by its connection (one per connection) and set as the queue of
  /// the connection's sliced receivers; main thread only.
  ///
  /// A bundle is handled at once while the main-thread time spent on this
  /// connection's bundles in the current turn of the event loop stays below
  /// SLICE_MS; what is left waits in the queue (and every bundle after it),
  /// which is drained one slice per turn of the event loop. The bytes
  /// waiting are reported to the transport
  /// (`Brisko::TransportManager::setReceiverHeldBytes`), which stops reading
  /// from the peer while they and its own backlog reach its pause mark, so a
  /// fast sender is held back in the carrier. Bytes waiting beyond the
  /// setting "connection/max-queued-input-bytes" (possible only when a
  /// single bundle is that large, or on a transport that cannot pause) stop
  /// the connection ("Too much received data waiting"). Once the connection stops, the bundle it
  /// stopped in is finished and what came after it is dropped.
  class ConnectionIntake : public SlicedReceiver::Queue, public std::enable_shared_from_this<ConnectionIntake>
  {
  public:
    /// The main-thread time one slice may take.
    static constexpr int SLICE_MS = 4;

    explicit ConnectionIntake(std::weak_ptr<ServerToClientConnection> connection);
    ~ConnectionIntake() override;

    ConnectionIntake(const ConnectionIntake&) = delete;
    ConnectionIntake& operator=(const ConnectionIntake&) = delete;

    // SlicedReceiver::Queue
    void deliver(SlicedReceiver& receiver, int stream, const QByteArray& data) override;
    void forget(const SlicedReceiver& receiver) override;

    /// Received bytes waiting for their turn.
    [[nodiscard]] qint64 queuedBytes() const;
    /// Drops what waits; with `keepCurrent`, the rest of the bundle being
    /// handled is still finished (a receiver stopped the connection during
    /// it, and the rest of that bundle runs, as it always did).
    void clear(bool keepCurrent);

  private:
    class D;
    std::unique_ptr<D> d;
  };
} // namespace Tandel
