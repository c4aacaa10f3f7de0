// reverse_proxy/backends/BackendHttp2.hpp - one request to a backend over HTTP/2, on
// a TLS connection whose handshake chose "h2".
//
// Each request has a client session of its own on its own connection: the
// session opens one stream, sends the request head and streams the body
// as the client gives it (within the backend's flow-control window),
// passes the answer's head and body to the client as they arrive (the
// backend's window is opened only as far as the client took the bytes),
// and ends with GOAWAY. An early end of the request (its deadline, the end
// of the run, the client leaving) and the response-head time-out reset the
// stream (RST_STREAM CANCEL).
#pragma once

#include <reverse_proxy/core/ProxyExchange.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace reverse_proxy
{
  class BackendStream;

  /// The request as the backend is to see it.
  struct BackendHttp2Request
  {
    std::string method;
    /// ":authority": the Host the client sent (or the backend's).
    std::string authority;
    /// The path and query on the backend.
    std::string path;
    /// End-to-end headers (Host, hop-by-hop and framing headers are left
    /// out here).
    http::fields headers;
    bool hasBody = false;
    /// The body waits a second at most for a "100 Continue" (the client sent
    /// "Expect: 100-continue", which the backend is given).
    bool expectContinue = false;
    /// The response-head time-out, counted from the end of the request.
    std::optional<std::chrono::steady_clock::duration> responseHeader;
  };

  struct BackendHttp2Result
  {
    /// Empty: the answer reached the client whole.
    std::string failure;
    /// No answer head came within the response-head time-out.
    bool headTimedOut = false;
    /// The backend refused the stream before it processed it (GOAWAY
    /// naming an earlier stream, or REFUSED_STREAM): the request may be
    /// sent again.
    bool refused = false;
    /// The client's body failed (the client is gone).
    bool bodyFailed = false;
    /// The backend answered for good before it took the whole body.
    bool early = false;
  };

  /// Serves `request` over `socket`, which speaks HTTP/2; the connection
  /// then ends (its last bytes drained for a second at most, in the
  /// background). The exchange's context hook is set for the time of
  /// the call (and cleared at its end).
  boost::asio::awaitable<BackendHttp2Result> exchangeHttp2(std::shared_ptr<BackendStream> socket,
                                                           const BackendHttp2Request& request, Exchange& exchange);
}
