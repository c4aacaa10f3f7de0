// restapi_frontend/routes/MuxDispatch.hpp - the route tables behind Mux::route
// (private to the library).
//
// The request's decoded path, with one trailing "/" removed, is split at
// every "/"; segment 0 is the empty text before the leading "/", then "api",
// "v1", the resource word and its ids and actions.
#pragma once

#include <restapi_frontend/routes/MuxActions.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace restapi_frontend
{
  using Segments = std::vector<std::string_view>;

  enum Segment : size_t
  {
    RootPrefix = 1,
    APIVersion = 2,
    DocType = 3,
    DocId = 4,
    ObjectTypeOrAction = 5,
    ObjectId = 6,
    ObjectProperty = 7,
    ObjectPropertyId = 8
  };

  /// The split path: views into `path`.
  [[nodiscard]] Segments splitPath(std::string_view path);

  /// Empty when the segments begin with "/api/v1/", else the bad request.
  [[nodiscard]] std::optional<Error> validateApiPrefix(const Segments& segments);
  /// False for the public paths, which reach the REST implementation without
  /// a token.
  [[nodiscard]] bool authRequired(const Segments& segments);

  struct RouteContext
  {
    const Request& request;
    const Segments& segments;
    const MuxActions& actions;
    /// The token the table read (empty when none could be read).
    const std::string& token;
  };

  /// The handler of a route, its refusal, or nullopt when no route matched.
  [[nodiscard]] std::optional<RouteResult> serveGetRequest(const RouteContext& context);
  [[nodiscard]] std::optional<RouteResult> servePostRequest(const RouteContext& context);
  [[nodiscard]] std::optional<RouteResult> servePatchRequest(const RouteContext& context);
  [[nodiscard]] std::optional<RouteResult> serveDeleteRequest(const RouteContext& context);
}
