/*
 * Loads single DXT-compressed levels from DDS files and writes complete ones. canRead, ping and
 * the level read share parseHeader, which leaves the file position unchanged, so they can run one
 * after another on the same file. The level read then walks over the larger levels to find an
 * absolute offset, checks that range against the file size and hands the bytes to CompressedImage
 * undecoded. writeMipmaps builds the same header layout in memory and puts the file in place in
 * one commit.
 */
#include <Glimra/image/ImageCodecDDS.hpp>

#include <Glimra/image/CompressedImage.hpp>
#include <Glimra/image/Image.hpp>

#include <Torvik/io/Directory.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QString>

#include <climits>
#include <cstring>

namespace Glimra
{
  namespace
  {
    constexpr int DDS_HEADER_SIZE = 128;
    constexpr uint32_t FLAG_LEVEL_COUNT = 0x20000;
    constexpr uint32_t FLAG_LINEAR_SIZE = 0x80000;
    // Contains FLAG_LEVEL_COUNT and FLAG_LINEAR_SIZE (0x20000 + 0x80000 = 0xA0000), so a file
    // written here has its level count honoured by parseHeader and its level 0 size compared by
    // read.
    constexpr uint32_t WRITTEN_FLAGS = 0x000A1007;
    constexpr uint32_t WRITTEN_CAPS = 0x00401008;
    constexpr uint32_t PF_FOURCC = 0x4;

    // Builds the value byte by byte, lowest first, so the result does not depend on the host's
    // byte order or on alignment. The casts come before the shifts because a byte of 0x80 or more
    // shifted by 24 would not fit a signed int.
    uint32_t load32(const unsigned char* p)
    {
      return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    }

    void store32(unsigned char* p, uint32_t v)
    {
      p[0] = uint8_t(v);
      p[1] = uint8_t(v >> 8);
      p[2] = uint8_t(v >> 16);
      p[3] = uint8_t(v >> 24);
    }

    struct DdsHeader
    {
      uint32_t flags = 0;
      int width = 0;
      int height = 0;
      uint32_t linearSize = 0;
      // Stays 1 when the file does not flag a level count, so level 0 can still be read.
      int levels = 1;
      PixelFormat::Compression compression = PixelFormat::COMPRESSION_NONE;
    };

    /// Parses the header at the file's position and puts the position back.
    /// Sizes above the signed 32-bit range are refused here, so every later
    /// computation starts from values a 64-bit product cannot overflow.
    bool parseHeader(QFile& file, DdsHeader& h)
    {
      unsigned char b[DDS_HEADER_SIZE];
      const qint64 start = file.pos();
      const qint64 got = file.read(reinterpret_cast<char*>(b), DDS_HEADER_SIZE);
      // Restored before the checks, so a refused file is also left at its old position.
      file.seek(start);
      // The length test must come first: after a short read the rest of b is uninitialised.
      if (got != DDS_HEADER_SIZE || std::memcmp(b, "DDS ", 4) != 0 || load32(b + 4) != 124)
        return false;
      if (!(load32(b + 80) & PF_FOURCC))
        return false;
      // The code DXT1 does not tell RGB from RGBA, so RGBA_DXT1 data stored by writeMipmaps comes
      // back as RGB_DXT1.
      if (std::memcmp(b + 84, "DXT1", 4) == 0)
        h.compression = PixelFormat::COMPRESSED_RGB_DXT1;
      else if (std::memcmp(b + 84, "DXT3", 4) == 0)
        h.compression = PixelFormat::COMPRESSED_RGBA_DXT3;
      else if (std::memcmp(b + 84, "DXT5", 4) == 0)
        h.compression = PixelFormat::COMPRESSED_RGBA_DXT5;
      else
        return false;
      const uint32_t height = load32(b + 12);
      const uint32_t width = load32(b + 16);
      const uint32_t levels = load32(b + 28);
      if (width > uint32_t(INT_MAX) || height > uint32_t(INT_MAX))
        return false;
      h.flags = load32(b + 8);
      h.width = int(width);
      h.height = int(height);
      h.linearSize = load32(b + 20);
      // A flagged count of 0 is kept as it is; read then refuses each level, because level >= 0
      // already fails its range check.
      if (h.flags & FLAG_LEVEL_COUNT)
      {
        if (levels > uint32_t(INT_MAX))
          return false;
        h.levels = int(levels);
      }
      return true;
    }
  }

  ImageCodecDDS::ImageCodecDDS() = default;
  ImageCodecDDS::~ImageCodecDDS() = default;

  QString ImageCodecDDS::extensions() const { return QStringLiteral("dds"); }
  QString ImageCodecDDS::name() const { return QStringLiteral("dds"); }

  bool ImageCodecDDS::canRead(QFile& file)
  {
    DdsHeader h;
    return parseHeader(file, h);
  }

  bool ImageCodecDDS::ping(ImageInfo& info, QFile& file)
  {
    DdsHeader h;
    if (!parseHeader(file, h))
      return false;
    info.width = h.width;
    info.height = h.height;
    info.pixelFormat = PixelFormat(h.compression, false);
    // Without the flag, info.mipmaps keeps the value the caller put there.
    if (h.flags & FLAG_LEVEL_COUNT)
      info.mipmaps = h.levels;
    return true;
  }

  bool ImageCodecDDS::read(CompressedImage& image, QFile& file, int level)
  {
    DdsHeader h;
    if (!parseHeader(file, h))
      return false;
    if (level < 0 || level >= h.levels)
    {
      Torvik::Trace::error("ImageCodecDDS::read # DDS file have %d mipmaps, tried to read mipmap level #%d", h.levels,
                           level);
      return false;
    }
    const int64_t size0 = CompressedImage::levelSize(h.width, h.height, h.compression);
    // Both sides describe level 0, whichever level was asked for; a mismatch means the dimensions
    // cannot be relied on for the offsets below.
    if ((h.flags & FLAG_LINEAR_SIZE) && size0 != int64_t(h.linearSize))
    {
      Torvik::Trace::error("Invalid DDS file, level 0 calculated size %lld doesn't match reported size %u",
                           (long long)size0, h.linearSize);
      return false;
    }
    // Offsets and sizes in 64 bits: a crafted header's product of width and
    // height does not fit 32 bits.
    const int64_t fileSize = file.size();
    int64_t offset = DDS_HEADER_SIZE;
    int64_t w = h.width;
    int64_t hh = h.height;
    // Adds up the levels before the wanted one. For DXT1 (8 bytes per 4x4 block) at 256x256, level
    // 2 starts at 128 + 32768 + 8192 = 41088 and measures 64x64.
    for (int i = 0; i < level; ++i)
    {
      offset += CompressedImage::levelSize(w, hh, h.compression);
      // The header may claim up to INT_MAX levels; stopping at the file's end bounds both the loop
      // and the sum. The check after the loop then reports the error.
      if (offset > fileSize)
        break;
      // A side never drops below 1, so 8x2 goes on as 4x1, 2x1, 1x1.
      w = std::max<int64_t>(1, w / 2);
      hh = std::max<int64_t>(1, hh / 2);
    }
    const int64_t size = CompressedImage::levelSize(w, hh, h.compression);
    // The first test keeps fileSize - offset from going negative for the second, and subtracting
    // avoids an overflow that offset + size could have. The INT_MAX limit is there because
    // loadImage is given the size as an int.
    if (offset > fileSize || size > fileSize - offset || size > INT_MAX)
    {
      Torvik::Trace::error("ImageCodecDDS::read # level #%d lies beyond the end of the file", level);
      return false;
    }
    if (!file.seek(offset))
      return false;
    ImageInfo info;
    info.width = int(w);
    info.height = int(hh);
    info.pixelFormat = PixelFormat(h.compression, false);
    return image.loadImage(file, info, int(size));
  }

  bool ImageCodecDDS::read(Image&, QFile&) { return false; }
  bool ImageCodecDDS::write(const Image&, QSaveFile&) { return false; }

  // The bytes must hold the levels largest first, in the order read walks them; size and levels go
  // into the header as given.
  bool ImageCodecDDS::writeMipmaps(const QString& path, PixelFormat::Compression compression, QSize size, int levels,
                                   const std::vector<unsigned char>& bytes)
  {
    const char* fourcc = nullptr;
    switch (compression)
    {
    case PixelFormat::COMPRESSED_RGB_DXT1:
    case PixelFormat::COMPRESSED_RGBA_DXT1:
      fourcc = "DXT1";
      break;
    case PixelFormat::COMPRESSED_RGBA_DXT3:
      fourcc = "DXT3";
      break;
    case PixelFormat::COMPRESSED_RGBA_DXT5:
      fourcc = "DXT5";
      break;
    default:
      break;
    }
    if (!fourcc)
    {
      Torvik::Trace::error("ImageCodecDDS::writeMipmaps # Invalid format");
      return false;
    }
    unsigned char header[DDS_HEADER_SIZE] = {};
    std::memcpy(header, "DDS ", 4);
    store32(header + 4, 124);
    store32(header + 8, WRITTEN_FLAGS);
    store32(header + 12, uint32_t(size.height()));
    store32(header + 16, uint32_t(size.width()));
    store32(header + 20, uint32_t(CompressedImage::levelSize(size.width(), size.height(), compression)));
    store32(header + 28, uint32_t(levels));
    store32(header + 76, 32);
    store32(header + 80, PF_FOURCC);
    std::memcpy(header + 84, fourcc, 4);
    store32(header + 108, WRITTEN_CAPS);

    // QSaveFile creates its temporary file beside the target, so the directory has to exist before
    // open.
    Torvik::Directory::mkdirRecursive(Torvik::FileUtils::path(path));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
    {
      Torvik::Trace::error("ImageCodecDDS::writeMipmaps # Failed to open target file '%s'", path.toUtf8().constData());
      return false;
    }
    file.write(reinterpret_cast<const char*>(header), DDS_HEADER_SIZE);
    if (!bytes.empty())
      file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    // QSaveFile remembers a failed write and makes commit return false, which is why the write
    // results above are not tested one by one. An existing file at the path then stays as it was.
    if (!file.commit())
    {
      Torvik::Trace::error("ImageCodecDDS::writeMipmaps # Failed to write to '%s'", path.toUtf8().constData());
      return false;
    }
    return true;
  }
}
