// Callory/base/RestapiError.hpp - the REST core's error: a message and the
// status code (GoErrorCodeEnum) the request is to be answered with.
#pragma once

#include <interop/NetworkFrontend.h>

#include <QtCore/QString>

#include <stdexcept>

namespace Callory
{
  class RestapiError : public std::runtime_error
  {
  public:
    RestapiError(const QString& message, GoErrorCodeEnum code)
      : std::runtime_error(message.toUtf8().toStdString()), m_code(code)
    {
    }

    [[nodiscard]] GoErrorCodeEnum code() const { return m_code; }

  private:
    GoErrorCodeEnum m_code;
  };
} // namespace Callory
