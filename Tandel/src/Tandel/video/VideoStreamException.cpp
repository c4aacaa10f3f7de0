/*
 * Carries a video failure's severity, text and frame id, and converts them to and from the wire
 * message. Raw severity numbers are checked by the messages' own conversion function.
 */
#include <Tandel/video/VideoStreamException.hpp>

#include <utility>

namespace Tandel
{
  VideoStreamException::VideoStreamException(ErrorSeverity severity, QString message, uint32_t frameId)
    : m_severity(severity), m_message(std::move(message)), m_frameId(frameId)
  {
  }

  VideoStreamException::VideoStreamException(const VideoStreamException& other) = default;
  VideoStreamException& VideoStreamException::operator=(const VideoStreamException& other) = default;
  VideoStreamException::~VideoStreamException() = default;

  VideoStreamException::ErrorSeverity VideoStreamException::uintToSeverity(uint32_t value)
  {
    return videoStreamSeverityFromUint(value);
  }

  MessageVideoStreamException VideoStreamException::toMessage() const
  {
    MessageVideoStreamException message;
    message.severity = m_severity;
    // The failed request's id travels in `errorFrameId`, apart from the common `frameId`: an error
    // for frame 7 is rebuilt by `fromMessage()` with 7, whatever the common field holds.
    message.errorFrameId = m_frameId;
    message.message = m_message;
    return message;
  }

  VideoStreamException VideoStreamException::fromMessage(const MessageVideoStreamException& message)
  {
    return VideoStreamException(message.severity, message.message, message.errorFrameId);
  }
} // namespace Tandel
