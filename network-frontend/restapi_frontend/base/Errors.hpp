// restapi_frontend/base/Errors.hpp - the error kinds of the REST front end.
//
// Every error that ends a request is one of these kinds: it carries its
// HTTP status and the complete body of the error answer, as a rule the JSON
// object {"msg": ...} that formatAndEscape writes. `Other` answers 500 with
// its own text as the body (not wrapped in JSON); `ObjectGone` writes
// nothing (a subscribed object disappeared).
#pragma once

#include <interop/ApiCall.hpp>
#include <interop/Format.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace interop
{
  class ClientLogger;
}

namespace restapi_frontend
{
  enum class ErrorKind
  {
    BadRequest,
    Unauthorized,
    Forbidden,
    NotFound,
    MethodNotAllowed,
    Conflict,
    PayloadTooLarge,
    /// Content the server understood as sent but cannot take (422).
    UnprocessableContent,
    /// The caller is to wait `retryAfterSeconds` (429 with Retry-After).
    TooManyRequests,
    /// No room for what the request must store (507).
    InsufficientStorage,
    InternalServerError,
    NotImplemented,
    /// The REST implementation is not there to take the request, or the
    /// work is busy and may succeed when asked again (503, with Retry-After
    /// when `retryAfterSeconds` is set).
    ServiceUnavailable,
    /// The request's body stopped coming (408).
    RequestTimeout,
    ObjectGone,
    Other
  };

  struct Error
  {
    ErrorKind kind = ErrorKind::Other;
    /// The answer's body (without the final newline).
    std::string body;
    /// With TooManyRequests, and with ServiceUnavailable when above 0: the
    /// seconds of the Retry-After header.
    int retryAfterSeconds = 0;

    /// 400, 401, 403, 404, 405, 409, 413, 422, 429, 500 (also for
    /// NotImplemented and Other), 503, 507; 0 for ObjectGone.
    [[nodiscard]] int httpStatus() const;

    bool operator==(const Error&) const = default;
  };

  /// The JSON text {"msg": message}, with "<", ">" and "&" written as
  /// \u003c, \u003e and \u0026.
  [[nodiscard]] std::string formatAndEscape(std::string_view message);

  /// An error of `kind` whose body is formatAndEscape(format(text, args...)).
  template <class... Args>
  [[nodiscard]] Error makeError(ErrorKind kind, std::string_view text, const Args&... args)
  {
    return Error{kind, formatAndEscape(interop::format(text, args...))};
  }

  /// Logs a refusal of the client's request (a 4xx answer) at INFO with its
  /// route: the method, the path as sent (without the query, which may hold
  /// a token) and the answer. Other answers, and 429 (whose rate logs its
  /// own episodes), log nothing here.
  void logRefusal(const interop::ClientLogger& log, std::string_view method, std::string_view target,
                  const Error& error);

  /// An `Other` error: status 500 with `text` itself as the body.
  [[nodiscard]] Error otherError(std::string text);

  /// No error for code 0; the kind of codes 1 to 7 with the message taken
  /// literally; for code 8 the seconds that lead the message (a decimal
  /// number and a space, at least 1) and the text after them, or else the
  /// message literally without a wait; for code 9 the seconds that lead the
  /// message (at least 1) and the text after them; InternalServerError
  /// {"msg":"Unknown API Status"} otherwise.
  [[nodiscard]] std::optional<Error> statusToError(const interop::Status& status);
}
