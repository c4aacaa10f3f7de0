/*
 * Converts a document description to and from its wire form. The fields carry no tags, so the
 * reader and the writer must go through them in the same order with the same widths and limits; a
 * change to one needs the same change in the other.
 */
#include <Tandel/messages/DocumentInfoRecord.hpp>

#include <Tandel/messages/EngineMessagesPrivate.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>

namespace Tandel
{
  using namespace MessageFields;

  namespace
  {
    // Limits in encoded bytes, not characters: a name of 300 two-byte characters takes 600 bytes
    // and is cut.
    constexpr unsigned int NAME_MAX_BYTES = 500;
    constexpr unsigned int FIELD_MAX = 100;
    constexpr unsigned int STATE_MAX = 50;
  }

  void readDocumentInfoRecord(MessageReader& reader, DocumentInfoRecord& record)
  {
    record.name = readText(reader, NAME_MAX_BYTES);
    // QByteArray::toInt parses in the C locale and gives 0 for no number.
    record.version = readBytes(reader, FIELD_MAX).toInt();
    record.type = readBytes(reader, FIELD_MAX);
    record.id = readBytes(reader, FIELD_MAX);
    record.state = readBytes(reader, STATE_MAX);
    // The flags travel as 32-bit integers. Any value but 0 reads as true, so a received 2 would be
    // written again as 1.
    record.hasMainPassword = reader.readValue<int32_t>() != 0;
    record.hasAccessPassword = reader.readValue<int32_t>() != 0;
    record.created = reader.readValue<int64_t>();
    record.size = reader.readValue<uint64_t>();
    record.modified = reader.readValue<int64_t>();
  }

  void writeDocumentInfoRecord(MessageWriter& writer, const DocumentInfoRecord& record)
  {
    // The name is the only field that is shortened to fit; the fields written with `write` are
    // refused when too long.
    writer.writeTruncated(record.name, NAME_MAX_BYTES);
    writer.write(QByteArray::number(record.version), FIELD_MAX);
    writer.write(record.type, FIELD_MAX);
    writer.write(record.id, FIELD_MAX);
    writer.write(record.state, STATE_MAX);
    writer.writeValue(int32_t(record.hasMainPassword ? 1 : 0));
    writer.writeValue(int32_t(record.hasAccessPassword ? 1 : 0));
    writer.writeValue(record.created);
    writer.writeValue(record.size);
    writer.writeValue(record.modified);
  }
} // namespace Tandel
