// reverse_proxy/core/ProxyHTTP.hpp - the hand-over of classified connections to
// the proxy's HTTP server, and that server's task.
//
// The accept loop (plain HTTP on the public port and every connection of the
// redirect port) and TLS termination (HTTP inside TLS) hand their
// connections over here together with the bytes they already read from them
// to classify them; the HTTP server reads those bytes first. Both calls
// return at once and never block an I/O thread; the server owns the
// connection from then on and closes it when it cannot take it (no server
// running, shutdown begun).
#pragma once

#include <reverse_proxy/core/RunContext.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace reverse_proxy
{
  class TlsStream;

  /// A new queue listener for a run (StartReverseProxy stores it with
  /// setListener before the run's tasks start).
  [[nodiscard]] std::shared_ptr<QueueListener> newQueueListener();

  /// The HTTP serving task of a run: builds the server over
  /// currentListener(), serves until `ctx` is cancelled, shuts down and then
  /// raises `done`. Called on a thread of its own; it may return before
  /// `done` is raised. When the server cannot be built it logs why, closes
  /// the listener (so every later hand-over closes its connection) and
  /// raises `done`.
  void startHTTPProxy(std::shared_ptr<RunContext> ctx, std::shared_ptr<EndSignal> done);

  /// A plain connection: `head` holds the bytes already read from `socket`
  /// (usually 8; empty from the redirect port). Marked as plain HTTP.
  void proxyHTTP(boost::asio::ip::tcp::socket socket, std::string head);

  /// A decrypted TLS connection whose handshake is done: `head` holds the
  /// decrypted bytes already read from it. Marked as a TLS connection.
  void proxyHTTPS(std::unique_ptr<TlsStream> stream, std::string head);
}
