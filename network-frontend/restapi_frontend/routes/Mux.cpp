/*
 * Turns a request into the handler that will answer it, or into the error that does. The checks
 * run in a fixed order: token form, path prefix, token rule, then the table of the method.
 */
#include <restapi_frontend/routes/Mux.hpp>

#include <restapi_frontend/base/Request.hpp>
#include <restapi_frontend/parsing/HttpRequestParsers.hpp>
#include <restapi_frontend/routes/MuxDispatch.hpp>

#include <interop/ClientLogger.hpp>

namespace restapi_frontend
{
  Mux::Mux(const interop::ClientLogger& logger) : m_logger(logger) {}

  Mux::~Mux() = default;

  std::expected<std::unique_ptr<Handler>, Error> Mux::route(const Request& request) const
  {
    // Several Private-Token lines end every request, before the path is
    // looked at.
    const auto token = getAuthToken(request);
    if (!token && token.error().kind == ErrorKind::BadRequest)
      return std::unexpected(token.error());
    const Segments segments = splitPath(request.path);
    if (auto error = validateApiPrefix(segments))
      return std::unexpected(std::move(*error));
    // A missing token is held against the request only now, because the path decides whether one
    // is needed. Past this point the token may be empty.
    if (!token && authRequired(segments))
      return std::unexpected(token.error());

    const std::string tokenText = token.value_or(std::string());
    const MuxActions actions(m_logger, request);
    const RouteContext context{request, segments, actions, tokenText};
    std::optional<RouteResult> result;
    if (request.method == "GET")
      result = serveGetRequest(context);
    else if (request.method == "POST")
      result = servePostRequest(context);
    else if (request.method == "PATCH")
      result = servePatchRequest(context);
    else if (request.method == "DELETE")
      result = serveDeleteRequest(context);
    else
      return std::unexpected(makeError(ErrorKind::MethodNotAllowed, "Method %v is not supported", request.method));
    // An empty optional means that no route matched; a refusal from a matched route lies inside
    // the result and is passed on unchanged.
    if (!result)
      return std::unexpected(
        makeError(ErrorKind::BadRequest, "Wrong url %v for %v method", request.path, request.method));
    return std::move(*result);
  }
}
