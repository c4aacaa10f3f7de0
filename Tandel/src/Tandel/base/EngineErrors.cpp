#include <Tandel/base/EngineErrors.hpp>

namespace Tandel
{
  // Out of line, so that each vtable and type id is emitted once, in this
  // library, and a catch in any library matches the same class.
  NotFoundError::~NotFoundError() = default;
  MissingFieldError::~MissingFieldError() = default;
  DuplicateError::~DuplicateError() = default;
  PermissionDeniedError::~PermissionDeniedError() = default;
  UserBlockedError::~UserBlockedError() = default;
  PasswordExpiredError::~PasswordExpiredError() = default;

  bool isPermissionRefusalText(std::string_view text)
  {
    constexpr std::string_view refusal = "Permission denied";
    return text == refusal || (text.starts_with(refusal) && text.substr(refusal.size()).starts_with(": "));
  }
} // namespace Tandel
