/*
 * Serialises the video stream messages in two layers: the base handles the type word and the
 * common fields, and a concrete message adds its own fields behind them. Messages without further
 * fields use the base read and write as they are. An override therefore has to call the base first
 * when reading, and when writing before it appends anything itself.
 */
#include <Tandel/messages/EngineMessagesVideo.hpp>

#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <stdexcept>

namespace Tandel
{
  VideoStreamErrorSeverity videoStreamSeverityFromUint(uint32_t value)
  {
    switch (value)
    {
    case 0:
      return VideoStreamErrorSeverity::FrameError;
    case 1:
      return VideoStreamErrorSeverity::StreamError;
    default:
      // Thrown while the message is being read, so an unknown number leaves its severity unchanged
      // and the fields behind it unread.
      throw std::invalid_argument("VideoStreamException::uintToSeverity failed");
    }
  }

  void MessageVideoBasic::read(MessageReader& reader)
  {
    documentWireId = reader.readValue<uint32_t>();
    reader.readString(nodeId, VIDEO_NODE_ID_MAX_BYTES);
    frameId = reader.readValue<uint32_t>();
  }

  void MessageVideoBasic::write(MessageWriter& writer) const
  {
    // The only field that can fail is checked before the type word is
    // counted and appended, so that a refused message leaves no trace.
    if (uint64_t(nodeId.size()) > VIDEO_NODE_ID_MAX_BYTES)
      throw std::invalid_argument("Too long text field");
    // The virtual call supplies the number of the concrete class, which lets one function write
    // the header of every video message.
    writer.writeMessageType(messageType());
    writer.writeValue(documentWireId);
    writer.write(nodeId, VIDEO_NODE_ID_MAX_BYTES);
    writer.writeValue(frameId);
  }

  void MessageVideoStreamStart::read(MessageReader& reader)
  {
    MessageVideoBasic::read(reader);
    reader.readString(streamInfo, VIDEO_STREAM_INFO_MAX_BYTES);
  }

  void MessageVideoStreamStart::write(MessageWriter& writer) const
  {
    // Has to precede the base write, which appends the header. The base then tests the node id
    // before its first byte, so both length checks are over by the time the bundle grows.
    if (uint64_t(streamInfo.size()) > VIDEO_STREAM_INFO_MAX_BYTES)
      throw std::invalid_argument("Too long text field");
    MessageVideoBasic::write(writer);
    writer.write(streamInfo, VIDEO_STREAM_INFO_MAX_BYTES);
  }

  void MessageVideoStreamPacket::read(MessageReader& reader)
  {
    MessageVideoBasic::read(reader);
    // Binary, because an encoded frame may contain zero bytes.
    reader.readBinary(data, VIDEO_PACKET_MAX_BYTES);
  }

  void MessageVideoStreamPacket::write(MessageWriter& writer) const
  {
    if (uint64_t(data.size()) > VIDEO_PACKET_MAX_BYTES)
      throw std::invalid_argument("Too long text field");
    MessageVideoBasic::write(writer);
    writer.write(data, VIDEO_PACKET_MAX_BYTES);
  }

  void MessageVideoStreamException::read(MessageReader& reader)
  {
    MessageVideoBasic::read(reader);
    severity = videoStreamSeverityFromUint(reader.readValue<uint32_t>());
    errorFrameId = reader.readValue<uint32_t>();
    reader.readString(message, VIDEO_ERROR_TEXT_MAX_BYTES);
  }

  void MessageVideoStreamException::write(MessageWriter& writer) const
  {
    // No length check of its own is needed: the two numbers have a fixed size and the text is cut,
    // not refused.
    MessageVideoBasic::write(writer);
    writer.writeValue(uint32_t(severity));
    writer.writeValue(errorFrameId);
    writer.writeTruncated(message, VIDEO_ERROR_TEXT_MAX_BYTES);
  }
} // namespace Tandel
