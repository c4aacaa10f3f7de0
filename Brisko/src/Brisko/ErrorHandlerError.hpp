// Brisko/ErrorHandlerError.hpp - the failure of a TLS connection whose
// certificate errors the error handler refused.
#pragma once

#include <stdexcept>

namespace Brisko
{
  /// Raised inside the TLS socket when its error handler refused the
  /// certificate errors; the message is the text of the first error.
  class ErrorHandlerError : public std::runtime_error
  {
  public:
    using std::runtime_error::runtime_error;
  };
}
