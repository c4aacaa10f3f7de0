// reverse_proxy/core/ProxyTCP.hpp - one connection of the public port, from its
// accept to the stage that serves it.
#pragma once

#include <reverse_proxy/core/RunContext.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace reverse_proxy
{
  /// The zero-terminated text a native client gets when it comes without TLS
  /// while TLS is required.
  inline constexpr std::string_view unencryptedRefusal =
    std::string_view("Error:This Tessary Connect server doesn't support unencrypted TCP connections\0", 79);

  /// How long a refused connection is read from before it is closed.
  inline constexpr std::chrono::seconds refusalDrainTime{5};

  /// Writes `text` (a refusal), then reads and drops what the client still
  /// sends until it closes or refusalDrainTime passed, and closes.
  void refuseAndClose(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::string_view text);

  /// The remote address as the log writes it ("1.2.3.4:5", "[::1]:5").
  [[nodiscard]] std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

  /// Classifies an accepted socket and hands it on: native to the engine
  /// (refused while TLS is required), HTTP to the HTTP server, anything else
  /// to TLS termination. Returns at once. A socket that its admission
  /// refuses (ConnectionAdmission) is closed at once with a reset; so is one
  /// that sends no first bytes within the deadline or is shed from the full
  /// queue of waiters. Such closes are logged once per episode.
  void proxyTCP(const std::shared_ptr<RunContext>& ctx, boost::asio::ip::tcp::socket socket);
}
