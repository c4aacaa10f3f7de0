// Wendrel/ValueCodecsPrivate.hpp - not API: the wire forms of the registry's
// value types, shared by the type registry's sources.
//
// Fixed-size values are their memory image (a bool is one byte, 0 or 1),
// padded to 4 bytes. Variable-size values start with a 32-bit count of the
// bytes that follow: numeric blocks (count = elements x element size), texts
// (UTF-8 bytes), blocks of texts (the texts with their length words and
// padding) and byte grids (4 + width x height, then the width and the rows).
//
// The bytes come from peers and stored data. Every reader checks that the
// bytes it needs are present before it allocates: a count field never sizes a
// vector or a grid by itself.
#pragma once

#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>

#include <Attrix/AttributeGrid.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Wendrel::Codecs
{
  /// A fixed-size value: its memory image, padded.
  template <typename T>
  void writeRaw(BundleWriterCore& writer, const T& value)
  {
    if constexpr (std::is_same_v<T, bool>)
    {
      const uint8_t byte = value ? 1 : 0;
      writer.writeData(&byte, 1);
    }
    else
    {
      writer.writeValue(value);
    }
  }

  /// A bool needs only its one byte (the padding of a last field may be
  /// missing); any nonzero byte is true.
  template <typename T>
  T readRaw(BundleReaderCore& reader)
  {
    if constexpr (std::is_same_v<T, bool>)
      return *reader.read(1) != 0;
    else
      return reader.readValue<T>();
  }

  /// A numeric block: the byte count, then the elements' memory images.
  template <typename V>
  void writeBlock(BundleWriterCore& writer, const V& values)
  {
    using E = typename V::value_type;
    const uint64_t bytes = uint64_t(values.size()) * sizeof(E);
    if (bytes > BundleWriterCore::MAX_SIZE)
      throw std::length_error("BundleWriterCore::writeData # bundle too large");
    writer.writeValue(uint32_t(bytes));
    writer.writeData(values.data(), unsigned(bytes));
  }

  /// Reads a numeric block. n = count / element size elements are read; the
  /// bytes of a count that is not a whole number of elements are left for the
  /// next field. Missing elements fail with out_of_range before anything is
  /// allocated.
  template <typename V>
  V readBlock(BundleReaderCore& reader)
  {
    using E = typename V::value_type;
    static_assert(std::is_trivially_copyable_v<E> && sizeof(E) % 4 == 0, "block elements are whole words");
    const uint32_t length = reader.readValue<uint32_t>();
    const uint32_t count = length / uint32_t(sizeof(E));
    const char* data = reader.read(count * uint32_t(sizeof(E)));
    V values(count);
    if (count != 0)
      std::memcpy(static_cast<void*>(values.data()), data, size_t(count) * sizeof(E));
    return values;
  }

  inline void writeText(BundleWriterCore& writer, const QString& text) { writer.writeAll(text); }

  inline QString readText(BundleReaderCore& reader)
  {
    QByteArray bytes;
    reader.read(bytes);
    return QString::fromUtf8(bytes);
  }

  /// A block of texts: a byte count patched after the texts are written.
  template <typename List, typename WriteElement>
  void writeTextBlock(BundleWriterCore& writer, const List& texts, const WriteElement& writeElement)
  {
    const uint32_t at = writer.pos();
    writer.writeValue(uint32_t(0));
    for (const QString& text : texts)
      writeElement(text, writer);
    writer.writeDataAt(at, writer.pos() - at - 4);
  }

  /// Reads texts until the byte count is used up; a text that crosses the end
  /// of the block is still read whole. Each text needs at least its 4-byte
  /// length word, so the list can never outgrow the bytes present.
  template <typename List, typename ReadElement>
  List readTextBlock(BundleReaderCore& reader, const ReadElement& readElement)
  {
    const uint32_t length = reader.readValue<uint32_t>();
    const uint64_t end = uint64_t(reader.pos()) + length;
    List texts;
    while (uint64_t(reader.pos()) < end)
      texts.push_back(readElement(reader));
    return texts;
  }

  /// A grid: 4 + width x height, the width, the rows, padding (not counted).
  inline void writeGrid(BundleWriterCore& writer, const Attrix::MemGrid8u& grid)
  {
    const uint64_t bytes = grid.size();
    if (bytes + 4 > BundleWriterCore::MAX_SIZE)
      throw std::length_error("BundleWriterCore::writeData # bundle too large");
    writer.writeValue(uint32_t(bytes + 4));
    writer.writeValue(grid.width());
    writer.writeData(grid.data(), unsigned(bytes));
  }

  /// Reads a grid into `grid`. The height is the data length divided by the
  /// width (0 for width 0); data bytes beyond whole rows are skipped. The data
  /// must be present before the grid is resized, so the grid changes only when
  /// the whole value is there, and never grows beyond the bytes received.
  inline void readGrid(BundleReaderCore& reader, Attrix::MemGrid8u& grid)
  {
    const uint32_t length = reader.readValue<uint32_t>();
    if (length < 4)
      throw std::out_of_range("AttributeGrid deserialize # not enough data");
    const uint32_t width = reader.readValue<uint32_t>();
    const uint32_t dataLength = length - 4;
    const uint32_t height = width == 0 ? 0 : dataLength / width;
    const char* data = reader.read(dataLength);
    if (!grid.resize(width, height))
      throw std::invalid_argument("AttributeGrid deserialize # grid too large");
    if (const uint64_t bytes = uint64_t(width) * height)
      std::memcpy(grid.data(), data, bytes);
  }

  /// The value a QVariant holds as T: taken directly when it holds the meta
  /// type, converted otherwise, `fallback` when the conversion fails. A
  /// variant that cannot convert at all throws invalid_argument "Given
  /// QVariant can't be converted to <name>" before anything is written.
  template <typename T>
  T variantValue(const QVariant& variant, int metaType, const char* name, const T& fallback)
  {
    if (!variant.canConvert(metaType))
      throw std::invalid_argument(std::string("Given QVariant can't be converted to ") + name);
    if (variant.userType() == metaType)
      return variant.value<T>();
    QVariant copy(variant);
    if (!copy.convert(metaType))
      return fallback;
    return copy.value<T>();
  }
}
