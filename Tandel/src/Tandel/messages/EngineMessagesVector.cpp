/*
 * Serialises the vector attribute messages, with each read taking the fields in the order its
 * write appends them. Elements stay serialised throughout: the code passes their bytes on and
 * holds them to a size limit, but never splits them. Reads and writes share a few helpers, so the
 * limits on count and bytes are the same in both directions. The two messages that carry a whole
 * vector test their count before the type word goes out.
 */
#include <Tandel/messages/EngineMessagesVector.hpp>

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
    using VectorLimits = AttributeMessageLimits;

    // Each text serves both directions of its message, so a refused write reports the name of the
    // read as well.
    const char* const INTRODUCE_TOO_BIG = "MessageAttributeVectorIntroduceFull::read # too big vector";
    const char* const CHANGE_TOO_BIG = "MessageAttributeVectorChanged::read # vector is too large";

    QByteArray readVectorValueBytes(MessageReader& reader)
    {
      // Read as binary and not as a string, since serialised elements may contain zero bytes,
      // which the string fields exclude.
      QByteArray out;
      reader.readBinary(out, VectorLimits::MAX_VALUE);
      return out;
    }

    uint32_t readVectorCount(MessageReader& reader, const char* tooBig)
    {
      const uint32_t count = reader.readValue<uint32_t>();
      // The limit itself is allowed; one more throws, and that happens before the caller reads the
      // element bytes behind the count.
      if (count > VectorLimits::MAX_VECTOR_COUNT)
        throw std::invalid_argument(tooBig);
      return count;
    }

    void writeVectorCount(MessageWriter& writer, uint32_t count, const char* tooBig)
    {
      // Both callers have tested the same count before writing the type word, so this does not
      // fire for them; it guards a caller that has not.
      if (count > VectorLimits::MAX_VECTOR_COUNT)
        throw std::invalid_argument(tooBig);
      writer.writeValue(count);
    }

    void writeVectorValueBytes(MessageWriter& writer, const QByteArray& value)
    {
      writer.write(value, VectorLimits::MAX_VALUE);
    }
  }

  void MessageAttributeVectorIntroduceFull::read(MessageReader& reader)
  {
    nodeId = reader.readValue<uint32_t>();
    attributeId = reader.readValue<uint32_t>();
    typeId = reader.readValue<uint32_t>();
    name = readBytes(reader, VectorLimits::MAX_NAME);
    // The count comes before the bytes on the wire, so an excessive one ends the read with ids and
    // name already replaced and values untouched.
    count = readVectorCount(reader, INTRODUCE_TOO_BIG);
    values = readVectorValueBytes(reader);
  }

  void MessageAttributeVectorIntroduceFull::write(MessageWriter& writer) const
  {
    // Checked before the first byte, so that a refused message leaves
    // nothing behind in the bundle.
    if (count > VectorLimits::MAX_VECTOR_COUNT)
      throw std::invalid_argument(INTRODUCE_TOO_BIG);
    // The limits are unsigned and size() is signed, so they are cast to compare like with like.
    // Zero bytes matter for the name alone, because the peer reads it as a string without them.
    if (name.size() > qsizetype(VectorLimits::MAX_NAME) || name.contains('\0') ||
        values.size() > qsizetype(VectorLimits::MAX_VALUE))
      throw std::invalid_argument("Too long text field");
    writer.writeMessageType(MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_FULL);
    writer.writeValue(nodeId);
    writer.writeValue(attributeId);
    writer.writeValue(typeId);
    writer.write(name, VectorLimits::MAX_NAME);
    writeVectorCount(writer, count, INTRODUCE_TOO_BIG);
    writeVectorValueBytes(writer, values);
  }

  void MessageAttributeVectorElementInsert::read(MessageReader& reader)
  {
    attributeId = reader.readValue<uint32_t>();
    // Taken as it comes: the message carries no element count to hold the index against, so the
    // range is for the code that applies it.
    index = reader.readValue<uint32_t>();
    value = readVectorValueBytes(reader);
  }

  void MessageAttributeVectorElementInsert::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_INSERT);
    writer.writeValue(attributeId);
    writer.writeValue(index);
    writeVectorValueBytes(writer, value);
  }

  // The body has the same layout as an insertion; only the type number tells the two apart.
  void MessageAttributeVectorElementChanged::read(MessageReader& reader)
  {
    attributeId = reader.readValue<uint32_t>();
    index = reader.readValue<uint32_t>();
    value = readVectorValueBytes(reader);
  }

  void MessageAttributeVectorElementChanged::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_CHANGED);
    writer.writeValue(attributeId);
    writer.writeValue(index);
    writeVectorValueBytes(writer, value);
  }

  void MessageAttributeVectorChanged::read(MessageReader& reader)
  {
    attributeId = reader.readValue<uint32_t>();
    count = readVectorCount(reader, CHANGE_TOO_BIG);
    values = readVectorValueBytes(reader);
  }

  void MessageAttributeVectorChanged::write(MessageWriter& writer) const
  {
    // Tested ahead of the type word, so that a refused count appends nothing.
    if (count > VectorLimits::MAX_VECTOR_COUNT)
      throw std::invalid_argument(CHANGE_TOO_BIG);
    writer.writeMessageType(MESSAGE_ATTRIBUTE_VECTOR_CHANGE);
    writer.writeValue(attributeId);
    writeVectorCount(writer, count, CHANGE_TOO_BIG);
    writeVectorValueBytes(writer, values);
  }

  // The body is two 32-bit numbers, 8 bytes behind the type word, since an erased element needs no
  // value.
  void MessageAttributeVectorElementErased::read(MessageReader& reader)
  {
    attributeId = reader.readValue<uint32_t>();
    index = reader.readValue<uint32_t>();
  }

  void MessageAttributeVectorElementErased::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_ERASED);
    writer.writeValue(attributeId);
    writer.writeValue(index);
  }
} // namespace Tandel
