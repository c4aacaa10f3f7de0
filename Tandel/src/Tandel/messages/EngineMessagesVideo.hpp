// Tandel/messages/EngineMessagesVideo.hpp - the live video stream messages
// (numbers 600 to 604) of transport stream 6.
//
// Each message names the document by its wire id on the connection and the
// canvas item by its node id. Start announces a stream with its stream
// information, Stop ends it, RequestFrame asks for the next frame under a
// frame id, Packet answers a request with one encoded frame and Exception
// reports a failed frame request or a failed stream. A message is a plain
// value, built afresh for each send.
//
// Wire form: the type word, then documentWireId, nodeId (a byte string of at
// most 100 bytes) and frameId, then the fields of the concrete message.
#pragma once

#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>

namespace Tandel
{
  /// How much of a video stream failed; the wire carries the number.
  enum class VideoStreamErrorSeverity : uint32_t
  {
    /// One frame request failed; the stream goes on.
    FrameError = 0,
    /// The stream of the item is broken and ends.
    StreamError = 1,
  };

  /// 0 and 1 give their severity; any other number throws
  /// std::invalid_argument "VideoStreamException::uintToSeverity failed".
  VideoStreamErrorSeverity videoStreamSeverityFromUint(uint32_t value);

  /// Field limits of the video messages, in bytes.
  constexpr unsigned int VIDEO_NODE_ID_MAX_BYTES = 100;
  constexpr unsigned int VIDEO_STREAM_INFO_MAX_BYTES = 100000000;
  constexpr unsigned int VIDEO_PACKET_MAX_BYTES = 50000000;
  constexpr unsigned int VIDEO_ERROR_TEXT_MAX_BYTES = 1000;

  /// The fields every video message has. Abstract: the concrete class names
  /// its type.
  class MessageVideoBasic : public MessageObject
  {
  public:
    /// Reads documentWireId, nodeId (no zero byte, at most 100 bytes) and frameId.
    void read(MessageReader& reader) override;
    /// Writes the type word and the three common fields; a node id over 100
    /// bytes throws std::invalid_argument before anything is appended.
    void write(MessageWriter& writer) const override;
    [[nodiscard]] virtual MessageType messageType() const = 0;

    /// The canvas item's node id as text.
    QByteArray nodeId;
    uint32_t documentWireId = 0;
    /// The frame request this message belongs to; 0 where there is none.
    uint32_t frameId = 0;
  };

  /// 600: a stream of the item starts; streamInfo is the streamer's own
  /// description, opaque to the engine (a byte string without zero bytes).
  class MessageVideoStreamStart : public MessageVideoBasic
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;
    [[nodiscard]] MessageType messageType() const override { return MESSAGE_VIDEO_STREAM_START; }

    QByteArray streamInfo;
  };

  /// 601: the stream of the item is over.
  class MessageVideoStreamStop : public MessageVideoBasic
  {
  public:
    [[nodiscard]] MessageType messageType() const override { return MESSAGE_VIDEO_STREAM_STOP; }
  };

  /// 602: one encoded frame answering the request frameId.
  class MessageVideoStreamPacket : public MessageVideoBasic
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;
    [[nodiscard]] MessageType messageType() const override { return MESSAGE_VIDEO_STREAM_PACKET; }

    QByteArray data;
  };

  /// 603: asks for the next frame of the item under frameId.
  class MessageVideoStreamRequestFrame : public MessageVideoBasic
  {
  public:
    [[nodiscard]] MessageType messageType() const override { return MESSAGE_VIDEO_STREAM_REQUEST_FRAME; }
  };

  /// 604: a failed frame request (errorFrameId) or a failed stream
  /// (errorFrameId 0). The text is cut to 1000 bytes on writing, never in the
  /// middle of a character.
  class MessageVideoStreamException : public MessageVideoBasic
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;
    [[nodiscard]] MessageType messageType() const override { return MESSAGE_VIDEO_STREAM_EXCEPTION; }

    VideoStreamErrorSeverity severity = VideoStreamErrorSeverity::FrameError;
    uint32_t errorFrameId = 0;
    QString message;
  };
} // namespace Tandel
