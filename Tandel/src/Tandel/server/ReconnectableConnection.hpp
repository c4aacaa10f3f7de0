// Tandel/server/ReconnectableConnection.hpp - what a reconnecting client's
// handshake needs of the connection it returns to: whether it may still be
// re-attached, its negotiated protocol, and the take-over of the new
// transport.
//
// The engine's ServerToClientConnection implements it.
#pragma once

#include <cstdint>
#include <memory>

class QByteArray;

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  /// Main thread only, like the connection it stands for.
  class ReconnectableConnection
  {
  public:
    ReconnectableConnection();
    virtual ~ReconnectableConnection();
    ReconnectableConnection(const ReconnectableConnection&) = delete;
    ReconnectableConnection& operator=(const ReconnectableConnection&) = delete;

    /// False once the connection's transport failed too long ago.
    [[nodiscard]] virtual bool canReconnect() const = 0;
    /// The negotiated protocol (a * 10000 + b * 100 + c), with which the
    /// reconnect answer is written.
    [[nodiscard]] virtual uint32_t protocolVersion() const = 0;
    /// Takes over the transport of the reconnecting client and sends
    /// `pendingData` (the encoded reconnect answer) over it; false when it
    /// cannot.
    virtual bool adoptTransport(std::shared_ptr<Brisko::TransportManager> transport, const QByteArray& pendingData) = 0;
  };
} // namespace Tandel
