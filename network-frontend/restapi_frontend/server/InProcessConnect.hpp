// restapi_frontend/server/InProcessConnect.hpp - a connection to an HTTP server of
// this process without a loopback TCP hop.
//
// The reverse proxy of the public port and the REST front end run in one
// process; the proxy reaches the front end at the loopback address and port
// its settings name. Where an HTTP server of this process is the one
// listening there, a Unix-domain stream pair made in the process carries the
// same bytes: the server serves its end as it serves an accepted
// connection (the same limits, time-outs and answers), and nothing listens
// for it that another process could reach.
#pragma once

#include <cstdint>
#include <string_view>

namespace restapi_frontend
{
  /// A connected stream socket (close-on-exec) whose other end an HTTP
  /// server of this process serves, when one is listening on `port` at the
  /// loopback address `host` (an address text; a server on the unspecified
  /// address of the same family counts, as it takes loopback connections
  /// too). -1 when none is, or the pair cannot be made. The caller owns the
  /// descriptor.
  [[nodiscard]] int connectInProcess(std::string_view host, uint16_t port);
}
