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

    /// "The upload could not be stored: <reason>", answered by what the
    /// reason reports: 413 for a file over the store's size limit, 507 for a
    /// disk that is full or under the free-space reserve, 500 otherwise.
    [[nodiscard]] static RestapiError uploadNotStored(const QString& reason);

    /// The code of a file the readers refused: 413 for one over a limit of
    /// theirs (memory, time, pixels), 422 for one they cannot read as a
    /// picture or a PDF; 500 for a fault of the readers themselves.
    [[nodiscard]] static GoErrorCodeEnum readerRefusalCode(const QString& reason);

  private:
    GoErrorCodeEnum m_code;
  };
} // namespace Callory
