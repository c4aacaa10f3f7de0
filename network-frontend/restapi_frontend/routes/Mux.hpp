// restapi_frontend/routes/Mux.hpp - the route tables of the REST API under
// "/api/v1".
//
// route() is the table of the request's method (GET, POST, PATCH, DELETE;
// the server answers other methods 405 itself): it reads the token, checks
// the prefix and the token rule, and builds the request's handler, or gives
// the error that answers the request.
#pragma once

#include <restapi_frontend/base/Errors.hpp>

#include <expected>
#include <memory>

namespace interop
{
  class ClientLogger;
}

namespace restapi_frontend
{
  struct Request;
  class Handler;

  class Mux
  {
  public:
    /// The mux actions log their debug lines through `logger`, which
    /// outlives the Mux.
    explicit Mux(const interop::ClientLogger& logger);
    ~Mux();

    [[nodiscard]] std::expected<std::unique_ptr<Handler>, Error> route(const Request& request) const;

  private:
    const interop::ClientLogger& m_logger;
  };
}
