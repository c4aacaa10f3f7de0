/*
 * Turns the status answers of the REST implementation into errors that carry a kind, a JSON body
 * and, for rate limits, a wait in seconds, and maps each kind to its HTTP status. Message texts
 * pass through one escaping function on the way, except those given to otherError.
 */
#include <restapi_frontend/Errors.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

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
    case ErrorKind::TooManyRequests:
      return 429;
    case ErrorKind::InsufficientStorage:
      return 507;
    case ErrorKind::ServiceUnavailable:
      return 503;
    // This kind has no HTTP status, and 0 tells the caller so.
    case ErrorKind::ObjectGone:
      return 0;
    // These kinds all answer 500, NotImplemented included. They are listed instead of using a
    // default, so a compiler can warn when a new kind is not handled.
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
    /// "<seconds> <text>": a wait that does not parse, or is below one
    /// second, is one second; a longer one is kept within a day.
    Error tooManyRequests(std::string_view message)
    {
      // Without a space the whole message is taken as the number and the text is empty.
      const size_t space = message.find(' ');
      const std::string_view number = message.substr(0, space);
      const std::string_view text = space == std::string_view::npos ? std::string_view() : message.substr(space + 1);
      int seconds = 0;
      const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
      // from_chars stops at the first character that is not a digit, so the end is checked too:
      // "30s" counts as unparsable, not as 30. A number too large for int also ends up as one
      // second, while 999999 parses and is cut to 86400.
      if (error != std::errc() || end != number.data() + number.size())
        seconds = 0;
      seconds = std::clamp(seconds, 1, 86400);
      return Error{ErrorKind::TooManyRequests, formatAndEscape(text), seconds};
    }
  } // namespace

  // The text is stored as given, neither wrapped in JSON nor escaped.
  Error otherError(std::string text) { return Error{ErrorKind::Other, std::move(text)}; }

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
      kind = ErrorKind::ServiceUnavailable;
      break;
    case 9:
      // Returns directly because this message starts with the wait, which has to be split off
      // before the text is escaped.
      return tooManyRequests(status.message);
    case 10:
      kind = ErrorKind::InsufficientStorage;
      break;
    default:
      // The message of an unknown code is dropped in favour of a fixed text.
      return Error{ErrorKind::InternalServerError, formatAndEscape("Unknown API Status")};
    }
    // The message is taken literally: a "%d" in it stays as it is.
    return Error{kind, formatAndEscape(status.message)};
  }
}
