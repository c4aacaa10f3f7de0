#include <restapi_frontend/base/Errors.hpp>

#include <interop/ClientLogger.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace restapi_frontend
{
  int Error::httpStatus() const
  {
    switch (kind)
    {
    case ErrorKind::BadRequest:
      return 400;
    case ErrorKind::Unauthorized:
      return 401;
    case ErrorKind::Forbidden:
      return 403;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::MethodNotAllowed:
      return 405;
    case ErrorKind::Conflict:
      return 409;
    case ErrorKind::PayloadTooLarge:
      return 413;
    case ErrorKind::UnprocessableContent:
      return 422;
    case ErrorKind::TooManyRequests:
      return 429;
    case ErrorKind::InsufficientStorage:
      return 507;
    case ErrorKind::ServiceUnavailable:
      return 503;
    case ErrorKind::RequestTimeout:
      return 408;
    case ErrorKind::ObjectGone:
      return 0;
    case ErrorKind::InternalServerError:
    case ErrorKind::NotImplemented:
    case ErrorKind::Other:
      break;
    }
    return 500;
  }

  std::string formatAndEscape(std::string_view message)
  {
    // Invalid UTF-8 is replaced rather than thrown on: the message may hold
    // a client's bytes.
    const std::string json =
      nlohmann::json{{"msg", std::string(message)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string escaped;
    escaped.reserve(json.size());
    for (const char c : json)
    {
      if (c == '<')
        escaped += "\\u003c";
      else if (c == '>')
        escaped += "\\u003e";
      else if (c == '&')
        escaped += "\\u0026";
      else
        escaped += c;
    }
    return escaped;
  }

  namespace
  {
    /// The seconds that lead "<seconds> <text>", or nothing when the message
    /// does not start with a decimal number and a space.
    std::optional<int> leadingSeconds(std::string_view message)
    {
      const size_t space = message.find(' ');
      const std::string_view number = message.substr(0, space);
      int seconds = 0;
      const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
      if (space == std::string_view::npos || number.empty() || error != std::errc() ||
          end != number.data() + number.size())
        return std::nullopt;
      return seconds;
    }

    std::string_view textAfterSeconds(std::string_view message)
    {
      const size_t space = message.find(' ');
      return space == std::string_view::npos ? std::string_view() : message.substr(space + 1);
    }

    /// "<seconds> <text>": a wait that does not parse, or is below one
    /// second, is one second; a longer one is kept within a day.
    Error tooManyRequests(std::string_view message)
    {
      const int seconds = std::clamp(leadingSeconds(message).value_or(0), 1, 86400);
      return Error{ErrorKind::TooManyRequests, formatAndEscape(textAfterSeconds(message)), seconds};
    }

    /// A busy answer: "<seconds> <text>" asks the caller to wait that long
    /// (Retry-After, within a day, at least one second); any other message
    /// is the text as it stands, without a wait.
    Error serviceUnavailable(std::string_view message)
    {
      if (const auto seconds = leadingSeconds(message))
        return Error{ErrorKind::ServiceUnavailable, formatAndEscape(textAfterSeconds(message)),
                     std::clamp(*seconds, 1, 86400)};
      return Error{ErrorKind::ServiceUnavailable, formatAndEscape(message)};
    }
  } // namespace

  Error otherError(std::string text) { return Error{ErrorKind::Other, std::move(text)}; }

  void logRefusal(const interop::ClientLogger& log, std::string_view method, std::string_view target,
                  const Error& error)
  {
    const int status = error.httpStatus();
    // A request refused by a rate (429) is counted in its rate's own
    // episode line instead: a line each would let a flood grow the log.
    if (status < 400 || status >= 500 || status == 429)
      return;
    // A path of a head at its size bound is cut: the line names the route.
    constexpr size_t pathShown = 512;
    log.logInfo("%v %v answered %v: %v", method, target.substr(0, std::min(target.find('?'), pathShown)), status,
                error.body);
  }

  std::optional<Error> statusToError(const interop::Status& status)
  {
    ErrorKind kind;
    switch (status.code)
    {
    case 0:
      return std::nullopt;
    case 1:
      kind = ErrorKind::InternalServerError;
      break;
    case 2:
      kind = ErrorKind::NotImplemented;
      break;
    case 3:
      kind = ErrorKind::NotFound;
      break;
    case 4:
      kind = ErrorKind::BadRequest;
      break;
    case 5:
      kind = ErrorKind::Conflict;
      break;
    case 6:
      kind = ErrorKind::Forbidden;
      break;
    case 7:
      kind = ErrorKind::Unauthorized;
      break;
    case 8:
      return serviceUnavailable(status.message);
    case 9:
      return tooManyRequests(status.message);
    case 10:
      kind = ErrorKind::PayloadTooLarge;
      break;
    case 11:
      kind = ErrorKind::UnprocessableContent;
      break;
    case 12:
      kind = ErrorKind::InsufficientStorage;
      break;
    default:
      return Error{ErrorKind::InternalServerError, formatAndEscape("Unknown API Status")};
    }
    // The message is taken literally: a "%d" in it stays as it is.
    return Error{kind, formatAndEscape(status.message)};
  }
}
