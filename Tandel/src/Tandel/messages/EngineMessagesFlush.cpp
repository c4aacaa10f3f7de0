#include <Tandel/messages/EngineMessagesFlush.hpp>

#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

namespace Tandel
{
  void MessageFlush::read(MessageReader& reader) { flushId = reader.readValue<uint32_t>(); }

  void MessageFlush::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_FLUSH);
    writer.writeValue(flushId);
  }

  void MessageFlushResponse::read(MessageReader& reader) { flushId = reader.readValue<uint32_t>(); }

  void MessageFlushResponse::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_FLUSH_RESPONSE);
    writer.writeValue(flushId);
  }
} // namespace Tandel
