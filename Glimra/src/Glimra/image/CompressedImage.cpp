/*
 * Owns the bytes of one block-compressed level in a malloc'd buffer and decodes single alpha
 * values from it on demand. Loading by path opens the file and lets the registry choose a codec,
 * which receives this object to fill; loadImage takes the bytes from a file already positioned at
 * them. A non-zero size implies a valid buffer.
 */
#include <Glimra/image/CompressedImage.hpp>

#include <Glimra/image/CodecRegistry.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/image/ImageCodec.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QString>

#include <cstdlib>
#include <cstring>

namespace Glimra
{
  CompressedImage::CompressedImage() = default;

  // Assignment frees the old buffer first, which works here because the member initialisers have
  // already made it null.
  CompressedImage::CompressedImage(const CompressedImage& other) { *this = other; }

  // A copy owns a duplicate of the level bytes, so each block is freed once.
  CompressedImage& CompressedImage::operator=(const CompressedImage& other)
  {
    if (this == &other)
      return *this;
    clear();
    m_width = other.m_width;
    m_height = other.m_height;
    m_compression = other.m_compression;
    if (other.m_size > 0)
    {
      m_data = static_cast<unsigned char*>(std::malloc(size_t(other.m_size)));
      // If the allocation fails, the copy keeps the dimensions but has null data and size 0.
      if (m_data)
      {
        std::memcpy(m_data, other.m_data, size_t(other.m_size));
        m_size = other.m_size;
      }
    }
    return *this;
  }

  CompressedImage::~CompressedImage() { clear(); }

  void CompressedImage::clear()
  {
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
  }

  int64_t CompressedImage::levelSize(int64_t width, int64_t height, PixelFormat::Compression compression)
  {
    // Rounds a side up to a multiple of 4, with 0 becoming 4. A 10 x 6 level gives 12 * 8 = 96
    // bytes, or 48 for DXT1.
    auto blocks = [](int64_t side) { return (side != 0 && side % 4 == 0) ? side : (side & ~int64_t(3)) + 4; };
    const int64_t n = blocks(width) * blocks(height);
    if (compression == PixelFormat::COMPRESSED_RGB_DXT1 || compression == PixelFormat::COMPRESSED_RGBA_DXT1)
      return n / 2;
    return n;
  }

  bool CompressedImage::read(const QString& path, int level)
  {
    initDefaultImageCodecs();
    // The old level goes before the file is opened, so a failed open leaves no data.
    clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("CompressedImage::read # failed to open file '%s': %s", path.toUtf8().constData(),
                           file.errorString().toUtf8().constData());
      return false;
    }
    ImageCodecPtr codec = Image::codecs().getCodec(path, &file);
    if (!codec)
    {
      Torvik::Trace::error("CompressedImage::read # no suitable codec found for '%s'", path.toUtf8().constData());
      return false;
    }
    return codec->read(*this, file, level);
  }

  bool CompressedImage::loadImage(QFile& file, const ImageInfo& info, int size)
  {
    clear();
    // Comparing with the bytes left in the file first keeps an oversized claim from causing an
    // allocation. A size of 0 succeeds with null data.
    if (size > 0 && file.size() - file.pos() >= size)
      m_data = static_cast<unsigned char*>(std::malloc(size_t(size)));
    if (size < 0 || (size > 0 && (!m_data || file.read(reinterpret_cast<char*>(m_data), size) != size)))
    {
      Torvik::Trace::error("CompressedImage::loadImage # Failed to read image");
      clear();
      return false;
    }
    m_size = size;
    m_width = info.width;
    m_height = info.height;
    m_compression = info.pixelFormat.compression();
    return true;
  }

  float CompressedImage::readAlpha(int x, int y) const
  {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height || !m_data)
      return 1.0f;
    if (m_compression != PixelFormat::COMPRESSED_RGBA_DXT3 && m_compression != PixelFormat::COMPRESSED_RGBA_DXT5)
      return 1.0f;
    // Blocks run row by row: in an 8-pixel-wide level, pixel (5, 2) lies in block 1 at index 9.
    const int64_t blockIndex = int64_t(y / 4) * ((m_width + 3) / 4) + x / 4;
    if ((blockIndex + 1) * 16 > m_size)
      return 1.0f;
    const unsigned char* block = m_data + blockIndex * 16;
    const int i = 4 * (y % 4) + (x % 4);
    if (m_compression == PixelFormat::COMPRESSED_RGBA_DXT3)
    {
      // Two pixels share a byte, the even one in the low half; index 9 reads the high half of byte
      // 4.
      const int byte = block[i / 2];
      const int nibble = (i % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
      return float(nibble) / 15.0f;
    }
    const int a0 = block[0];
    const int a1 = block[1];
    // The 3-bit codes cross byte borders (pixel 5 uses bits 15 to 17), so all six bytes are joined
    // first, lowest byte first.
    uint64_t bits = 0;
    for (int b = 0; b < 6; ++b)
      bits |= uint64_t(block[2 + b]) << (8 * b);
    const int code = int((bits >> (3 * i)) & 7);
    // The order of the two end values selects the scale: 200 and 60 with code 2 give (6 * 200 +
    // 60) / 7 = 180, while 50 and 100 give (4 * 50 + 100) / 5 = 60.
    float a;
    if (code == 0)
      a = float(a0);
    else if (code == 1)
      a = float(a1);
    else if (a0 > a1)
      a = float((8 - code) * a0 + (code - 1) * a1) / 7.0f;
    else if (code <= 5)
      a = float((6 - code) * a0 + (code - 1) * a1) / 5.0f;
    else
      a = code == 6 ? 0.0f : 255.0f;
    return a / 255.0f;
  }
}
