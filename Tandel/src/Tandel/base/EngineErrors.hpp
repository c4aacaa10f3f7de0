// Tandel/base/EngineErrors.hpp - the engine's error classes. A transaction
// response carries each of them as an error code of its own, so that the
// committing side can raise the same class again.
#pragma once

#include <stdexcept>
#include <string_view>

namespace Tandel
{
  /// An entity (document, node, user, group) does not exist.
  class NotFoundError : public std::runtime_error
  {
  public:
    using std::runtime_error::runtime_error;
    ~NotFoundError() override;
  };

  /// A required value is absent.
  class MissingFieldError : public std::runtime_error
  {
  public:
    using std::runtime_error::runtime_error;
    ~MissingFieldError() override;
  };

  /// A name or key is already taken.
  class DuplicateError : public std::runtime_error
  {
  public:
    using std::runtime_error::runtime_error;
    ~DuplicateError() override;
  };

  /// The acting user may not do this.
  class PermissionDeniedError : public std::runtime_error
  {
  public:
    using std::runtime_error::runtime_error;
    ~PermissionDeniedError() override;
  };

  /// The user is blocked from signing in.
  class UserBlockedError : public PermissionDeniedError
  {
  public:
    using PermissionDeniedError::PermissionDeniedError;
    ~UserBlockedError() override;
  };

  /// The user's password has expired.
  class PasswordExpiredError : public PermissionDeniedError
  {
  public:
    using PermissionDeniedError::PermissionDeniedError;
    ~PasswordExpiredError() override;
  };

  /// Whether a server's answer text that carries no error code (a document
  /// import or JSON export) is the refusal of a right: "Permission denied",
  /// alone or followed by ": " and the reason. Such an answer is raised as a
  /// PermissionDeniedError, like the answers that carry the code.
  [[nodiscard]] bool isPermissionRefusalText(std::string_view text);
} // namespace Tandel
