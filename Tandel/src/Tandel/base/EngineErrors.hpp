// Tandel/base/EngineErrors.hpp - the engine's error classes. A transaction
// response carries each of them as an error code of its own, so that the
// committing side can raise the same class again.
#pragma once

#include <stdexcept>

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
} // namespace Tandel
