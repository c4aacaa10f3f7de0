/*
 * Turns the single-value attribute messages into wire bytes and back. A write puts out the type
 * number and then the fields in a fixed order; the matching read takes the same fields in the same
 * order but not the type number, which must be consumed before read is called. Fields are told
 * apart by position alone, so both halves of a pair have to change together.
 */
#include <Tandel/messages/EngineMessagesAttribute.hpp>

#include <Tandel/messages/EngineMessagesPrivate.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <stdexcept>

namespace Tandel
{
  using namespace MessageFields;

  namespace
  {
    using Limits = AttributeMessageLimits;

    QByteArray readName(MessageReader& reader) { return readBytes(reader, Limits::MAX_NAME); }

    QByteArray readValueBytes(MessageReader& reader)
    {
      // The bytes land in a fresh array, so a throw from the reader leaves the message's earlier
      // value in place.
      QByteArray out;
      reader.readBinary(out, Limits::MAX_VALUE);
      return out;
    }

    void writeName(MessageWriter& writer, const QByteArray& name)
    {
      // A zero byte would make the peer's reader refuse the whole bundle.
      if (name.contains('\0'))
        throw std::invalid_argument("Attribute name holds a zero byte");
      writer.write(name, Limits::MAX_NAME);
    }

    // Unlike a name, a value may hold zero bytes, so only its length is limited.
    void writeValueBytes(MessageWriter& writer, const QByteArray& value) { writer.write(value, Limits::MAX_VALUE); }
  }

  void MessageAttributeSimpleIntroduce::read(MessageReader& reader)
  {
    attributeId = reader.readValue<uint32_t>();
    nodeId = reader.readValue<uint32_t>();
    typeId = reader.readValue<uint32_t>();
    name = readName(reader);
    value = readValueBytes(reader);
  }

  void MessageAttributeSimpleIntroduce::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE);
    writer.writeValue(attributeId);
    writer.writeValue(nodeId);
    writer.writeValue(typeId);
    writeName(writer, name);
    writeValueBytes(writer, value);
  }

  // The layout equals the simple introduce up to the name; only the trailing value is absent.
  void MessageAttributeIntroduceOnlyId::read(MessageReader& reader)
  {
    attributeId = reader.readValue<uint32_t>();
    nodeId = reader.readValue<uint32_t>();
    typeId = reader.readValue<uint32_t>();
    name = readName(reader);
  }

  void MessageAttributeIntroduceOnlyId::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID);
    writer.writeValue(attributeId);
    writer.writeValue(nodeId);
    writer.writeValue(typeId);
    writeName(writer, name);
  }

  // No type id travels here, so the receiver needs the one from the attribute's introduction to
  // interpret the bytes.
  void MessageAttributeSimpleChange::read(MessageReader& reader)
  {
    attributeId = reader.readValue<uint32_t>();
    value = readValueBytes(reader);
  }

  void MessageAttributeSimpleChange::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE);
    writer.writeValue(attributeId);
    writeValueBytes(writer, value);
  }

  void MessageAttributeLock::read(MessageReader& reader)
  {
    attributeId = reader.readValue<uint32_t>();
    lockHolder = reader.readValue<uint32_t>();
  }

  void MessageAttributeLock::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ATTRIBUTE_LOCK);
    writer.writeValue(attributeId);
    // Written in both directions: a client's request needs the field too, because read expects it
    // even where the server ignores its content.
    writer.writeValue(lockHolder);
  }

  void MessageAttributeUnlock::read(MessageReader& reader) { attributeId = reader.readValue<uint32_t>(); }

  void MessageAttributeUnlock::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ATTRIBUTE_UNLOCK);
    writer.writeValue(attributeId);
  }
} // namespace Tandel
