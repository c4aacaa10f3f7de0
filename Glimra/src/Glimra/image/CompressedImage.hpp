#pragma once

// CompressedImage.hpp: one block-compressed (DXT1, DXT3 or DXT5) level of a
// mipmap file, held in memory for upload.

#include <Glimra/image/PixelFormat.hpp>

#include <cstdint>

class QFile;
class QString;

namespace Glimra
{
  struct ImageInfo;

  class CompressedImage
  {
  public:
    CompressedImage();
    CompressedImage(const CompressedImage& other);
    CompressedImage& operator=(const CompressedImage& other);
    virtual ~CompressedImage();

    void clear();
    const unsigned char* data() const { return m_data; }
    int datasize() const { return m_size; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    PixelFormat::Compression compression() const { return m_compression; }

    /// Loads one level of a file through the codec registry.
    bool read(const QString& path, int level);
    /// Reads `size` bytes at the file's position as the level's data, with
    /// the size and compression of `info`.
    bool loadImage(QFile& file, const ImageInfo& info, int size);
    /// Alpha of one pixel of a DXT3 or DXT5 level; 1.0 otherwise and outside.
    float readAlpha(int x, int y) const;

    /// Bytes of a w x h level: whole 4 x 4 blocks (a side of 0 counts as one
    /// block), 8 bytes each for DXT1 and 16 for the others.
    static int64_t levelSize(int64_t width, int64_t height, PixelFormat::Compression compression);

  private:
    int m_width = 0;
    int m_height = 0;
    PixelFormat::Compression m_compression = PixelFormat::COMPRESSION_NONE;
    unsigned char* m_data = nullptr;
    int m_size = 0;
  };
}
