// reverse_proxy/native/ProxyTessary.hpp - forwarding native clients to the engine's
// port, and the registry through which the engine and its transport ask
// about them.
//
// A forward copies both ways byte for byte: the bytes classification already
// read (`head`) go first. Towards the client the bytes wait in the
// forwarder's own queue, counted in the client's ClientTransport; reading
// from the engine pauses while that queue holds forwardQueueLimit bytes or
// more, so a client that does not read slows the engine's sends instead of
// filling memory. The connection to the engine is bound to a local port
// and registered under it before it connects, so the engine finds the
// client's address as soon as it accepts.
#pragma once

#include <reverse_proxy/core/ProxyHTTP.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace reverse_proxy
{
  class ClientTransport;

  /// The parts of one accepted public-port connection that every stage
  /// carries unchanged: its transport (for the measurements) and the real
  /// client's address.
  struct tessaryTCPConn
  {
    std::shared_ptr<ClientTransport> transport;
    boost::asio::ip::tcp::endpoint remote;
  };

  /// Bytes towards a client above which reading from the engine pauses.
  inline constexpr int64_t forwardQueueLimit = 256 * 1024;

  /// The client's address as the engine records it: dotted IPv4 (also for
  /// an IPv4 client on an IPv6 socket), or IPv6 without brackets.
  [[nodiscard]] std::string clientAddressText(const boost::asio::ip::tcp::endpoint& remote);

  /// Forwards a plain native client; returns at once.
  void proxyTessary(tessaryTCPConn conn, boost::asio::ip::tcp::socket client, std::string head);
  /// Forwards a native client inside TLS (handshake done); returns at once.
  void proxyTessary(tessaryTCPConn conn, std::unique_ptr<TlsStream> client, std::string head);

  /// Registry writes (under connectionsMutex).
  void addConnection(const tessaryTCPConn& conn, uint16_t port);
  void removeConnection(uint16_t port);
}
