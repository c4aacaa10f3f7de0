/*
 * Stores an image as a length, a tagged header and one block of pixels. Both ping and read parse
 * the header with readHeader and turn its numbers into a pixel format only after hasKnownFormat
 * accepts them. Reading then checks the claimed size against the pixel budget, the file's length
 * and the best possible compression ratio before it allocates, and unpacks raw, zlib or LZ4 data.
 * Writing produces LZ4 only and fills in the payload size once it is known.
 */
#include <Glimra/image/ImageCodecBW.hpp>

#include <Glimra/image/Image.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QString>

#include <lz4.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace Glimra
{
  namespace
  {
    const char MAGIC[] = "brimwork img";
    constexpr int VERSION = 1;
    constexpr int COMPRESSION_RAW = 0;
    constexpr int COMPRESSION_ZLIB = 1;
    constexpr int COMPRESSION_LZ4 = 2;
    /// Far above the 92 bytes written; a larger length is not a header of ours.
    constexpr int MAX_HEADER = 4096;

    // Holds the numbers as the file gives them, unchecked. The zero defaults matter for version 0
    // headers, which lack the last two items and so count as neither compressed nor premultiplied.
    struct Header
    {
      int version = 0;
      int compression = 0;
      int width = 0;
      int height = 0;
      int layout = 0;
      int type = 0;
      int payloadSize = 0;
      int compressedFormat = 0;
      int premultiplied = 0;
    };

    // WrongMagic is kept apart from NotOurs so that callers log a warning only for a file that has
    // the right structure but another first text.
    enum class HeaderResult
    {
      Ok,
      NotOurs,
      WrongMagic,
    };

    /// Reads the length and the header items at the file's current position.
    /// `magic` receives the first text when there is one.
    HeaderResult readHeader(QFile& file, Header& h, QByteArray& magic, int& headerLength, bool& payloadOk)
    {
      payloadOk = false;
      int32_t length = 0;
      if (file.read(reinterpret_cast<char*>(&length), 4) != 4)
        return HeaderResult::NotOurs;
      int32_t tag = 0;
      // Peeked, not read, because the marker is part of the header bytes that the length counts
      // and that are read next.
      if (file.peek(reinterpret_cast<char*>(&tag), 4) != 4 || tag != Torvik::BinaryData::STRING_MARKER)
        return HeaderResult::NotOurs;
      if (length < 4 || length > MAX_HEADER)
        return HeaderResult::NotOurs;
      QByteArray bytes = file.read(length);
      if (bytes.size() != length)
        return HeaderResult::NotOurs;
      headerLength = length;

      Torvik::BinaryData bd;
      bd.linkTo(bytes.data(), bytes.size());
      bd.setTotal(unsigned(bytes.size()));
      if (!bd.readString(magic))
        return HeaderResult::NotOurs;
      if (magic != QByteArray(MAGIC))
        return HeaderResult::WrongMagic;
      h.version = bd.readInt32();
      h.compression = bd.readInt32();
      h.width = bd.readInt32();
      h.height = bd.readInt32();
      h.layout = bd.readInt32();
      h.type = bd.readInt32();
      bool ok = false;
      h.payloadSize = bd.readInt32(&ok);
      // Tells whether the payload size could be read and, from version 1 on, the premultiplied
      // item as well.
      payloadOk = ok;
      if (h.version >= 1)
      {
        h.compressedFormat = bd.readInt32();
        h.premultiplied = bd.readInt32(&ok);
        payloadOk = payloadOk && ok;
      }
      return HeaderResult::Ok;
    }

    /// The 64-bit pixel byte count of the header's image, -1 when the size
    /// is refused (negative, above the pixel budget, or unaddressable).
    int64_t expectedBytes(const Header& h, const PixelFormat& f)
    {
      if (!Image::checkSize(h.width, h.height, f.bytesPerPixel(), "ImageCodecBW::read"))
        return -1;
      // The cast comes first so that the whole product is computed in 64 bits: 16384 x 16384 at 16
      // bytes per pixel is 4294967296, which does not fit an int.
      return int64_t(h.width) * f.bytesPerPixel() * h.height;
    }

    /// Whether `payload` bytes of the compression can give `expected` bytes:
    /// an LZ4 block expands at most 255 times, a zlib stream at most 1032
    /// times (plus their fixed overheads).
    bool payloadCanHold(int compression, int64_t payload, int64_t expected)
    {
      // A 100 byte LZ4 payload can hold at most 25516 bytes, and a 104 byte zlib payload at most
      // 104224, as its first 4 bytes are Qt's count. An unknown compression number ends in the
      // default case and is refused before the image is allocated.
      switch (compression)
      {
      case COMPRESSION_RAW:
        return payload == expected;
      case COMPRESSION_ZLIB:
        return expected <= (payload - 4) * 1032 + 1024;
      case COMPRESSION_LZ4:
        return expected <= payload * 255 + 16;
      default:
        return false;
      }
    }

    /// Whether the header's layout, type and compressed format are values
    /// the pixel format knows: a file's numbers become enumerators only then.
    bool hasKnownFormat(const Header& h)
    {
      using F = PixelFormat;
      switch (h.layout)
      {
      case F::LAYOUT_UNKNOWN:
      case F::LAYOUT_STENCIL_INDEX:
      case F::LAYOUT_DEPTH_COMPONENT:
      case F::LAYOUT_RED:
      case F::LAYOUT_GREEN:
      case F::LAYOUT_BLUE:
      case F::LAYOUT_ALPHA:
      case F::LAYOUT_RGB:
      case F::LAYOUT_RGBA:
      case F::LAYOUT_BGR:
      case F::LAYOUT_BGRA:
      case F::LAYOUT_RED_GREEN:
        break;
      default:
        return false;
      }
      switch (h.type)
      {
      case F::TYPE_UNKNOWN:
      case F::TYPE_BYTE:
      case F::TYPE_UBYTE:
      case F::TYPE_SHORT:
      case F::TYPE_USHORT:
      case F::TYPE_INT:
      case F::TYPE_UINT:
      case F::TYPE_FLOAT:
      case F::TYPE_DOUBLE:
        break;
      default:
        return false;
      }
      // Version 0 headers have no compressed format to check.
      if (h.version < 1)
        return true;
      switch (h.compressedFormat)
      {
      case F::COMPRESSION_NONE:
      case F::COMPRESSED_RGB_DXT1:
      case F::COMPRESSED_RGBA_DXT1:
      case F::COMPRESSED_RGBA_DXT3:
      case F::COMPRESSED_RGBA_DXT5:
        return true;
      default:
        return false;
      }
    }

    // A compressed format replaces layout and type altogether. Its premultiplied flag is reported
    // by ping only; read creates the image without it. Of the premultiplied item just the lowest
    // bit counts.
    PixelFormat formatOf(const Header& h, bool forPing)
    {
      if (h.version < 1)
        return PixelFormat(PixelFormat::ChannelLayout(h.layout), PixelFormat::ChannelType(h.type), false);
      const bool pre = (h.premultiplied & 1) != 0;
      if (h.compressedFormat != 0)
        return PixelFormat(PixelFormat::Compression(h.compressedFormat), forPing ? pre : false);
      return PixelFormat(PixelFormat::ChannelLayout(h.layout), PixelFormat::ChannelType(h.type), pre);
    }
  }

  ImageCodecBW::ImageCodecBW() = default;
  ImageCodecBW::~ImageCodecBW() = default;

  // Judges by the header alone, and relies on ping to put the file position back.
  bool ImageCodecBW::canRead(QFile& file)
  {
    ImageInfo scratch;
    return ping(scratch, file);
  }

  QString ImageCodecBW::extensions() const { return QStringLiteral("bwimg"); }
  QString ImageCodecBW::name() const { return QStringLiteral("BW"); }
  bool ImageCodecBW::canWritePremultipliedAlpha() const { return true; }

  bool ImageCodecBW::ping(ImageInfo& info, QFile& file)
  {
    const qint64 start = file.pos();
    Header h;
    QByteArray magic;
    int length = 0;
    bool complete = false;
    const HeaderResult r = readHeader(file, h, magic, length, complete);
    // Done before the results are looked at, so that the position is restored on failure too.
    file.seek(start);
    if (r == HeaderResult::WrongMagic)
      Torvik::Trace::warning("ImageCodecBW::ping # header error: '%s'", magic.constData());
    if (r != HeaderResult::Ok || h.compression > COMPRESSION_LZ4 || !complete)
      return false;
    if (!hasKnownFormat(h))
    {
      Torvik::Trace::warning("ImageCodecBW::ping # unknown pixel format (%d, %d, %d)", h.layout, h.type,
                             h.compressedFormat);
      return false;
    }
    // The mipmap count is left as the caller set it, since the format has a single level.
    info.width = h.width;
    info.height = h.height;
    info.pixelFormat = formatOf(h, true);
    return true;
  }

  // Expects the header at the very start of the file, because the payload is found by absolute
  // position. A failure after allocate leaves a partly filled image behind, which Image::read
  // clears.
  bool ImageCodecBW::read(Image& image, QFile& file)
  {
    Header h;
    QByteArray magic;
    int length = 0;
    bool complete = false;
    const HeaderResult r = readHeader(file, h, magic, length, complete);
    if (r == HeaderResult::WrongMagic)
      Torvik::Trace::warning("ImageCodecBW::read # header error: '%s'", magic.constData());
    if (r != HeaderResult::Ok)
      return false;
    if (!hasKnownFormat(h))
    {
      Torvik::Trace::warning("ImageCodecBW::read # unknown pixel format (%d, %d, %d)", h.layout, h.type,
                             h.compressedFormat);
      return false;
    }

    const PixelFormat format = formatOf(h, false);
    // The size is checked in 64 bits before anything is allocated: a header
    // may claim any width and height.
    const int64_t expected = expectedBytes(h, format);
    if (expected < 0 || h.payloadSize < 0)
      return false;
    // A payload that the file does not hold, or that cannot expand to the
    // image's bytes, fails here, before a large image is allocated for it.
    if (file.size() - (4 + int64_t(length)) < h.payloadSize)
      return false;
    if (!payloadCanHold(h.compression, h.payloadSize, expected))
      return false;
    if (!image.allocate(h.width, h.height, format))
      return false;
    // The payload is unpacked as one block, so the image's rows must be tight and add up to
    // exactly the expected bytes.
    const int64_t e = int64_t(image.lineSize()) * image.height();
    if (e != expected)
      return false;
    if (!file.seek(4 + length))
      return false;

    switch (h.compression)
    {
    case COMPRESSION_RAW:
    {
      if (h.payloadSize != e)
        return false;
      // An empty image has no buffer, so nothing is read for it.
      return e == 0 || file.read(reinterpret_cast<char*>(image.data()), e) == e;
    }
    case COMPRESSION_ZLIB:
    {
      if (file.size() - file.pos() < h.payloadSize)
        return false;
      const QByteArray packed = file.read(h.payloadSize);
      if (packed.size() != h.payloadSize)
        return false;
      // Qt's layout: a big-endian count, then the zlib stream. The count
      // comes from the file, so it is checked against the image first.
      if (packed.size() >= 4)
      {
        // Put together byte by byte, so the result does not depend on the byte order of the
        // machine. qUncompress sizes its output by this count, which is why a wrong one has to be
        // refused before the call.
        const uint32_t count = (uint32_t(uint8_t(packed[0])) << 24) | (uint32_t(uint8_t(packed[1])) << 16) |
                               (uint32_t(uint8_t(packed[2])) << 8) | uint32_t(uint8_t(packed[3]));
        if (int64_t(count) != e)
        {
          Torvik::Trace::warning("ImageCodecBW::read # uncompressed data size: %lld (should be %lld)", (long long)count,
                                 (long long)e);
          return false;
        }
      }
      const QByteArray plain = qUncompress(packed);
      // qUncompress returns an empty array for a damaged stream, so this test catches that as well
      // as a wrong length.
      if (plain.size() != e)
      {
        Torvik::Trace::warning("ImageCodecBW::read # uncompressed data size: %lld (should be %lld)",
                               (long long)plain.size(), (long long)e);
        return false;
      }
      if (e > 0)
        std::memcpy(image.data(), plain.constData(), size_t(e));
      return true;
    }
    case COMPRESSION_LZ4:
    {
      if (e == 0)
        return true;
      // LZ4 takes its sizes as int, so a larger value would be cut by the cast below.
      if (e > INT_MAX)
        return false;
      // Read, not mapped: the cache folder is shared by processes, and a
      // file cut short in place by another one would fault on the mapped
      // pages past its new end. A short read fails cleanly.
      const QByteArray packed = file.read(h.payloadSize);
      if (packed.size() != h.payloadSize)
        return false;
      // Never writes more than e bytes and returns a negative number for a malformed block. A
      // block that ends early gives a smaller count, so only an exact match is a success.
      const int out =
        LZ4_decompress_safe(packed.constData(), reinterpret_cast<char*>(image.data()), packed.size(), int(e));
      return out == e;
    }
    default:
      return false;
    }
  }

  // Premultiplied pixels are stored as they are, with the flag in the header.
  bool ImageCodecBW::write(const Image& image, QSaveFile& file)
  {
    const PixelFormat& f = image.pixelFormat();
    Torvik::BinaryData bd;
    bd.writeString(MAGIC);
    bd.writeInt32(VERSION);
    bd.writeInt32(COMPRESSION_LZ4);
    bd.writeInt32(image.width());
    bd.writeInt32(image.height());
    bd.writeInt32(f.layout());
    bd.writeInt32(f.type());
    // The compressed size is not known yet, so a 0 holds its place and this position is kept for
    // filling it in.
    const int sizePos = int(bd.pos());
    bd.writeInt32(0);
    bd.writeInt32(f.compression());
    bd.writeInt32(f.isPremultipliedAlpha() ? 1 : 0);
    const int32_t headerLength = int32_t(bd.pos());

    const size_t row = size_t(image.width()) * size_t(f.bytesPerPixel());
    const uint64_t total = uint64_t(row) * uint64_t(image.height());
    // The limit is below INT_MAX, so the casts of total to int further down keep its value.
    if (total > uint64_t(LZ4_MAX_INPUT_SIZE))
    {
      Torvik::Trace::error("ImageCodecBW::write # image too large (%llu bytes)", (unsigned long long)total);
      return false;
    }
    const char* pixels = reinterpret_cast<const char*>(image.data());
    std::vector<char> packedRows;
    // LZ4 gets one continuous block, and read expects tight rows, so a padded or bottom-up image
    // is first packed row by row.
    if (total > 0 && image.lineSize() != int(row))
    {
      packedRows.resize(total);
      for (int y = 0; y < image.height(); ++y)
        std::memcpy(packedRows.data() + row * size_t(y), image.line(y), row);
      pixels = packedRows.data();
    }
    int compressed = 0;
    // Not value-initialised: LZ4 writes every byte it reports.
    const int bound = LZ4_compressBound(int(total));
    // The extra byte keeps the array from having zero length.
    std::unique_ptr<char[]> out(new char[size_t(bound) + 1]);
    // An empty image gets a payload of 0 bytes, which read accepts without decompressing.
    if (total > 0 && pixels)
    {
      compressed = LZ4_compress_default(pixels, out.get(), int(total), bound);
      if (compressed <= 0)
        return false;
    }
    const int end = int(bd.pos());
    // Goes back to replace the 0, then restores the end position so that the buffer again covers
    // the whole header.
    bd.setPos(sizePos);
    bd.writeInt32(compressed);
    bd.setPos(end);

    // Written in the machine's own byte order, just as readHeader reads it.
    qint64 written = file.write(reinterpret_cast<const char*>(&headerLength), 4);
    written += file.write(bd.data(), headerLength);
    if (compressed > 0)
      written += file.write(out.get(), compressed);
    // A short or failed write makes the sum differ, and Image::write then cancels the file.
    return written == 4 + qint64(headerLength) + compressed;
  }
}
