/*
 * Reads and writes TGA images of 8-bit single-channel or 24- and 32-bit blue-first pixels. canRead
 * and ping only peek at the header, whereas read consumes the file from its current position:
 * header, id field, then pixels, either as one block or as run-length chunks. The size is checked
 * before the image is allocated. write emits uncompressed rows and swaps red and blue where the
 * source has red first.
 */
#include <Glimra/image/ImageCodecTGA.hpp>

#include <Glimra/image/Image.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QString>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Glimra
{
  namespace
  {
    constexpr int TGA_HEADER_SIZE = 18;

    struct TgaHeader
    {
      uint8_t idLength = 0;
      uint8_t colorMapType = 0;
      uint8_t imageType = 0;
      int width = 0;
      int height = 0;
      int bitsPerPixel = 0;
    };

    TgaHeader parseTgaHeader(const unsigned char* b)
    {
      TgaHeader h;
      h.idLength = b[0];
      h.colorMapType = b[1];
      h.imageType = b[2];
      // Two bytes, low one first: 0x80 and 0x02 give 640. The result lies between 0 and 65535.
      h.width = b[12] | (b[13] << 8);
      h.height = b[14] | (b[15] << 8);
      h.bitsPerPixel = b[16];
      return h;
    }

    // read takes 2 and 3 as uncompressed pixels and 10 and 11 as run-length chunks.
    bool knownType(int type) { return type == 2 || type == 3 || type == 10 || type == 11; }

    /// Reads the header and puts the file back where it was.
    bool peekHeader(QFile& file, TgaHeader& h)
    {
      unsigned char b[TGA_HEADER_SIZE];
      const qint64 start = file.pos();
      const qint64 got = file.read(reinterpret_cast<char*>(b), TGA_HEADER_SIZE);
      file.seek(start);
      if (got != TGA_HEADER_SIZE)
        return false;
      h = parseTgaHeader(b);
      return true;
    }

    // Leaves f untouched when it returns false. Callers must first rule out bit depths that are
    // not multiples of 8, because 15 / 8 = 1 would otherwise pass as an 8-bit image.
    bool formatOfDepth(int bytesPerPixel, PixelFormat& f)
    {
      switch (bytesPerPixel)
      {
      case 1:
        f = PixelFormat::redUByte(false);
        return true;
      case 3:
        f = PixelFormat::bgrUByte(false);
        return true;
      case 4:
        f = PixelFormat::bgraUByte(false);
        return true;
      default:
        return false;
      }
    }
  }

  ImageCodecTGA::ImageCodecTGA() = default;
  ImageCodecTGA::~ImageCodecTGA() = default;

  QString ImageCodecTGA::extensions() const { return QStringLiteral("tga"); }
  QString ImageCodecTGA::name() const { return QStringLiteral("targa"); }

  bool ImageCodecTGA::canRead(QFile& file)
  {
    TgaHeader h;
    if (!peekHeader(file, h))
      return false;
    // TGA has no signature at its start, so recognition rests on all these fields being plausible
    // together.
    return h.colorMapType == 0 && knownType(h.imageType) && h.width != 0 && h.height != 0 &&
           (h.bitsPerPixel == 8 || h.bitsPerPixel == 24 || h.bitsPerPixel == 32);
  }

  bool ImageCodecTGA::ping(ImageInfo& info, QFile& file)
  {
    TgaHeader h;
    if (!peekHeader(file, h))
      return false;
    info.width = h.width;
    info.height = h.height;
    PixelFormat f;
    if (h.bitsPerPixel % 8 != 0 || !formatOfDepth(h.bitsPerPixel / 8, f))
    {
      Torvik::Trace::error("Image::readTGAHeader # unsupported bit depth (%d)", h.bitsPerPixel);
      return false;
    }
    info.pixelFormat = f;
    return true;
  }

  bool ImageCodecTGA::read(Image& image, QFile& file)
  {
    unsigned char b[TGA_HEADER_SIZE];
    // Unlike peekHeader this moves the position on, and the code below counts from the end of the
    // header.
    if (file.read(reinterpret_cast<char*>(b), TGA_HEADER_SIZE) != TGA_HEADER_SIZE)
    {
      Torvik::Trace::error("ImageCodecTGA::read # failed to read image header");
      return false;
    }
    const TgaHeader h = parseTgaHeader(b);
    if (!knownType(h.imageType) || h.width == 0 || h.height == 0)
      return false;
    const int bpp = h.bitsPerPixel / 8;
    PixelFormat format;
    if (h.bitsPerPixel % 8 != 0 || !formatOfDepth(bpp, format))
    {
      Torvik::Trace::error("ImageCodecTGA::read # unsupported bit depth (%d)", h.bitsPerPixel);
      return false;
    }
    // Both sides are at most 65535, so the byte count needs 64 bits for
    // 32-bit pixels; the pixel budget is checked before allocating.
    const int64_t pixels = int64_t(h.width) * h.height;
    // At the largest size with 4 bytes per pixel this is 65535 * 65535 * 4 = 17179344900.
    const int64_t bytes = pixels * bpp;
    if (!Image::checkSize(h.width, h.height, bpp, "ImageCodecTGA::read"))
      return false;
    // Only uncompressed data has a length that follows from the header; a shortage in run-length
    // data shows up chunk by chunk in the loop further down.
    if (h.imageType == 2 || h.imageType == 3)
    {
      // Uncompressed data must all be there; refusing a short file before
      // allocating keeps a tiny hostile file from costing a large buffer.
      if (file.size() - file.pos() - h.idLength < bytes)
      {
        Torvik::Trace::error("ImageCodecTGA::read # failed to read uncompressed pixel data");
        return false;
      }
    }
    // From here on a failure returns false with the image already allocated and perhaps partly
    // filled.
    if (!image.allocate(h.width, h.height, format))
      return false;
    // The id field is skipped only now, which is why the length check above still had to subtract
    // it.
    if (h.idLength && !file.seek(file.pos() + h.idLength))
      return false;

    // Pixels are stored as one run of bytes, which relies on the image's rows following each other
    // without padding.
    unsigned char* out = image.data();
    if (h.imageType == 2 || h.imageType == 3)
    {
      if (file.read(reinterpret_cast<char*>(out), bytes) != bytes)
      {
        Torvik::Trace::error("ImageCodecTGA::read # failed to read uncompressed pixel data");
        return false;
      }
      return true;
    }

    // Counts pixels, not bytes; offsets into out are multiplied by bpp.
    int64_t filled = 0;
    unsigned char pixel[4];
    while (filled < pixels)
    {
      char header = 0;
      if (!file.getChar(&header))
      {
        Torvik::Trace::error("ImageCodecTGA::read # failed to read compressed chunk header");
        return false;
      }
      const unsigned char hb = (unsigned char)header;
      // The low 7 bits hold the count minus one, so 0x83 is a run of 4 pixels and 0x03 is 4
      // literal pixels. Clamping to what is left keeps a last chunk that is too long from writing
      // past the buffer. The count is at least 1, so the loop always advances.
      const int64_t count = std::min<int64_t>((hb & 0x7F) + 1, pixels - filled);
      if (hb & 0x80)
      {
        // A run stores its pixel once: with 3 bytes per pixel, 0x83 and 3 bytes fill 12.
        if (file.read(reinterpret_cast<char*>(pixel), bpp) != bpp)
        {
          Torvik::Trace::error("ImageCodecTGA::read # failed to read pixel data");
          return false;
        }
        for (int64_t i = 0; i < count; ++i)
          std::memcpy(out + (filled + i) * bpp, pixel, size_t(bpp));
      }
      else if (file.read(reinterpret_cast<char*>(out + filled * bpp), count * bpp) != count * bpp)
      {
        Torvik::Trace::error("ImageCodecTGA::read # failed to read pixel data");
        return false;
      }
      filled += count;
    }
    return true;
  }

  bool ImageCodecTGA::write(const Image& image, QSaveFile& file)
  {
    const PixelFormat& f = image.pixelFormat();
    if (f.type() != PixelFormat::TYPE_UBYTE)
    {
      Torvik::Trace::error("Image::writeTGA # can only write images with pixel data type UBYTE");
      return false;
    }
    uint8_t imageType = 2;
    bool swap = false;
    switch (f.layout())
    {
    case PixelFormat::LAYOUT_RED:
    // Alpha is stored as plain 8-bit data, so it comes back from read as a red channel.
    case PixelFormat::LAYOUT_ALPHA:
      imageType = 3;
      break;
    case PixelFormat::LAYOUT_RGB:
    case PixelFormat::LAYOUT_RGBA:
      swap = true;
      break;
    case PixelFormat::LAYOUT_BGR:
    case PixelFormat::LAYOUT_BGRA:
      break;
    default:
      Torvik::Trace::error("Image::writeTGA # unsupported pixel layout");
      return false;
    }
    // The header has two bytes for each side, and a larger value would lose its upper bits.
    if (image.width() > 0xFFFF || image.height() > 0xFFFF)
    {
      Torvik::Trace::error("Image::writeTGA # image too large (%dx%d)", image.width(), image.height());
      return false;
    }
    // Also the bytes per pixel, since only UBYTE gets this far.
    const int channels = f.numChannels();
    unsigned char header[TGA_HEADER_SIZE] = {};
    header[2] = imageType;
    header[12] = uint8_t(image.width() & 0xFF);
    header[13] = uint8_t((image.width() >> 8) & 0xFF);
    header[14] = uint8_t(image.height() & 0xFF);
    header[15] = uint8_t((image.height() >> 8) & 0xFF);
    header[16] = uint8_t(8 * channels);
    header[17] = 0x20;
    // Write results are not tested in this method: QSaveFile keeps the error and reports it from
    // commit, which is left to the caller. A true return therefore does not yet mean the file is
    // stored.
    file.write(reinterpret_cast<const char*>(header), TGA_HEADER_SIZE);
    if (image.isEmpty())
      return true;

    const size_t row = size_t(image.width()) * size_t(channels);
    // One row of scratch space, reused for each line, because the source image is const and cannot
    // be swapped in place.
    std::vector<unsigned char> buffer(row);
    for (int y = 0; y < image.height(); ++y)
    {
      const unsigned char* src = image.line(y);
      if (!swap)
      {
        file.write(reinterpret_cast<const char*>(src), qint64(row));
        continue;
      }
      std::memcpy(buffer.data(), src, row);
      // Needs at least 3 channels, which holds because swap is set only for RGB and RGBA. In RGBA
      // the alpha byte at x + 3 stays where it is.
      for (size_t x = 0; x < row; x += size_t(channels))
        std::swap(buffer[x], buffer[x + 2]);
      file.write(reinterpret_cast<const char*>(buffer.data()), qint64(row));
    }
    return true;
  }
}
