#include <Tandel/EngineMessagesFlush.hpp>

#include <Tandel/MessageReader.hpp>
#include <Tandel/MessageTypes.hpp>
#include <Tandel/MessageWriter.hpp>

namespace Tandel
{
  void MessageFlush::read(MessageReader& reader)
  {
    flushId = reader.readValue<uint32_t>();
  }

  void MessageFlush::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_FLUSH);
    writer.writeValue(flushId);
  }

  void MessageFlushResponse::read(MessageReader& reader)
  {
    flushId = reader.readValue<uint32_t>();
  }

  void MessageFlushResponse::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_FLUSH_RESPONSE);
    writer.writeValue(flushId);
  }
} // namespace Tandel
