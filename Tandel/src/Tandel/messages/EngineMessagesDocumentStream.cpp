#include <Tandel/messages/EngineMessagesDocumentStream.hpp>

#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

namespace Tandel
{
  void MessageDocumentConnectionActive::read(MessageReader& reader) { wireId = reader.readValue<uint32_t>(); }

  void MessageDocumentConnectionActive::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_CONNECTION_ACTIVE);
    writer.writeValue(wireId);
  }

  void MessageDocumentBegin::read(MessageReader&) {}

  void MessageDocumentBegin::write(MessageWriter& writer) const { writer.writeMessageType(MESSAGE_DOCUMENT_BEGIN); }

  void MessageDocumentEnd::read(MessageReader&) {}

  void MessageDocumentEnd::write(MessageWriter& writer) const { writer.writeMessageType(MESSAGE_DOCUMENT_END); }
} // namespace Tandel
