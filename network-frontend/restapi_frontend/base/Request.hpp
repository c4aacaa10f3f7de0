// restapi_frontend/base/Request.hpp - one HTTP request as the route tables,
// parsers and handlers read it.
//
// The HTTP server fills it: the head as received, and the body as the
// request's handler asked for it (HttpRequestParser::bodyKind): read whole
// into `body`, or kept in a private file for a multipart upload. Tests
// build it directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace restapi_frontend
{
  struct Request
  {
    /// As received ("GET", "get", ...).
    std::string method;
    /// The request target as received ("/api/v1/x?y=1").
    std::string target;
    /// The target's path, percent-decoded.
    std::string path;
    /// The target's query text without "?", not decoded.
    std::string rawQuery;
    /// "HTTP/1.1" or "HTTP/1.0".
    std::string protocol = "HTTP/1.1";
    /// The peer's address with its port ("127.0.0.1:5000", "[::1]:5000").
    std::string remoteAddr;
    /// Every header line in the order received (name as sent, value
    /// without surrounding white space).
    std::vector<std::pair<std::string, std::string>> headers;
    /// The body, for a handler that reads it whole.
    std::string body;
    /// For a multipart upload: the raw body in a private file (open
    /// descriptor, read from offset 0) and its size; -1 otherwise. The
    /// server closes and removes it when the request ends.
    int bodyFd = -1;
    uint64_t bodySize = 0;

    /// Every value of the header `name` (matched without regard to case),
    /// in order.
    [[nodiscard]] std::vector<std::string_view> headerValues(std::string_view name) const;
    /// The first value of the header `name`, or nullopt.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    /// The value of the first cookie named exactly `name` of the "Cookie"
    /// headers (a value in double quotes loses them), or nullopt.
    [[nodiscard]] std::optional<std::string> cookie(std::string_view name) const;
  };
}
