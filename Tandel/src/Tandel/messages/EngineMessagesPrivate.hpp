// Tandel/messages/EngineMessagesPrivate.hpp - field helpers shared by the sources of
// the engine message classes. Not part of the library's interface.
#pragma once

#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>

namespace Tandel::MessageFields
{
  /// A byte string of at most `maxLength` bytes without zero bytes.
  inline QByteArray readBytes(MessageReader& reader, unsigned int maxLength)
  {
    QByteArray out;
    reader.readString(out, maxLength);
    return out;
  }

  /// A UTF-8 text of at most `maxLength` bytes without zero bytes.
  inline QString readText(MessageReader& reader, unsigned int maxLength)
  {
    QString out;
    reader.readString(out, maxLength);
    return out;
  }

  /// A byte string without bound (only the bytes present limit it).
  inline QByteArray readUnboundedBytes(MessageReader& reader)
  {
    QByteArray out;
    reader.read(out);
    return out;
  }

  inline QString readUnboundedText(MessageReader& reader) { return QString::fromUtf8(readUnboundedBytes(reader)); }

  inline uint32_t readCount(MessageReader& reader) { return reader.readValue<uint32_t>(); }

  /// Writes a 32-bit element count. The largest bundle holds far fewer than
  /// 2^32 elements, so a container size always fits.
  inline void writeCount(MessageWriter& writer, qsizetype count) { writer.writeValue(uint32_t(count)); }

  /// Reads `count` entries with `readEntry(map)`. Entries are added as they
  /// are read, so a count from a peer never decides an allocation: a count
  /// beyond the bundle fails as soon as the bytes run out. `Map` is a map by
  /// value; a key met twice keeps its later value.
  template <typename Map, typename ReadEntry>
  Map readMap(MessageReader& reader, ReadEntry&& readEntry)
  {
    Map map;
    const uint32_t count = readCount(reader);
    for (uint32_t i = 0; i < count; ++i)
      readEntry(map);
    return map;
  }
} // namespace Tandel::MessageFields
