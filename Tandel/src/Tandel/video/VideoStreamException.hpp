// Tandel/video/VideoStreamException.hpp - the error value of a failed video
// frame request or a failed video stream, on both ends of a connection.
#pragma once

#include <Tandel/messages/EngineMessagesVideo.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <exception>

namespace Tandel
{
  /// A failure of one frame request (`FrameError`, frameId names the request)
  /// or of a whole stream (`StreamError`, frameId 0). The standard text is
  /// left unset: the reason is read with `message`.
  class VideoStreamException : public std::exception
  {
  public:
    using ErrorSeverity = VideoStreamErrorSeverity;
    static constexpr ErrorSeverity FrameError = VideoStreamErrorSeverity::FrameError;
    static constexpr ErrorSeverity StreamError = VideoStreamErrorSeverity::StreamError;

    VideoStreamException(ErrorSeverity severity, QString message, uint32_t frameId);
    VideoStreamException(const VideoStreamException& other);
    VideoStreamException& operator=(const VideoStreamException& other);
    ~VideoStreamException() override;

    [[nodiscard]] ErrorSeverity severity() const { return m_severity; }
    [[nodiscard]] const QString& message() const { return m_message; }
    [[nodiscard]] uint32_t frameId() const { return m_frameId; }

    /// 0 gives `FrameError`, 1 `StreamError`; any other value throws
    /// std::invalid_argument "VideoStreamException::uintToSeverity failed".
    static ErrorSeverity uintToSeverity(uint32_t value);

    /// The error as its wire message (severity, errorFrameId, text); the
    /// common fields are left to the caller.
    [[nodiscard]] MessageVideoStreamException toMessage() const;
    /// The error that a received message carries; its common frameId is not used.
    static VideoStreamException fromMessage(const MessageVideoStreamException& message);

  private:
    ErrorSeverity m_severity;
    QString m_message;
    uint32_t m_frameId;
  };
} // namespace Tandel
