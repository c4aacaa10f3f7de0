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

    /// "Too many requests": the caller is to wait `waitMs` (whole seconds,
    /// at least one, lead the message as the front end expects them).
    [[nodiscard]] static RestapiError retryLater(int waitMs, const QString& message)
    {
      const int seconds = waitMs > 999 ? (waitMs + 999) / 1000 : 1;
      return RestapiError(QString::number(seconds) + QLatin1Char(' ') + message, ERR_CODE_TOO_MANY_REQUESTS);
    }

  private:
    GoErrorCodeEnum m_code;
  };
} // namespace Callory
