/*
 * Keeps the size, format, pixel pointer and sampling settings of one texture behind a private
 * state object. Both setData overloads end in the co-owning one, which replaces the description
 * and forgets earlier dirty areas; the size queries then derive row and total bytes from it.
 * Copies get a state object of their own but share the same pixels.
 */
#include "Glimra/Texture.hpp"

#include <QRect>
#include <QRegion>

namespace Glimra
{
  class Texture::D
  {
  public:
    /// 0 until setData, then 2 (the image container only makes 2D textures).
    unsigned dimensions = 0;
    unsigned width = 0;
    unsigned height = 0;
    PixelFormat dataFormat{PixelFormat::LAYOUT_RGB, PixelFormat::TYPE_UBYTE, false};
    // Copying the texture copies this pointer, not the pixels, so several textures may refer to
    // one buffer.
    std::shared_ptr<const void> data;
    /// 0 means packed rows.
    unsigned lineSizeBytes = 0;
    /// Texels changed since the last upload.
    QRegion dirty;
    Filter minFilter = FILTER_LINEAR;
    bool mipmapsEnabled = false;
  };

  Texture::Texture() : m_d(std::make_unique<D>()) {}
  Texture::~Texture() = default;
  Texture::Texture(const Texture& other) : m_d(std::make_unique<D>(*other.m_d)) {}

  Texture& Texture::operator=(const Texture& other)
  {
    if (this != &other)
      *m_d = *other.m_d;
    return *this;
  }

  void Texture::setData(unsigned width, unsigned height, const PixelFormat& format, const void* data)
  {
    // The deleter does nothing, so the shared pointer can pass through the co-owning overload
    // without ever freeing the caller's memory.
    setData(width, height, format, std::shared_ptr<const void>(data, [](const void*) {}));
  }

  void Texture::setData(unsigned width, unsigned height, const PixelFormat& format, std::shared_ptr<const void> data)
  {
    m_d->dimensions = 2;
    m_d->width = width;
    m_d->height = height;
    m_d->dataFormat = format;
    m_d->data = std::move(data);
    // The dirty areas referred to the previous pixels, so rectangles for the new ones have to be
    // added after this call. A row size set earlier stays in force.
    m_d->dirty = QRegion();
  }

  void Texture::setLineSizeBytes(unsigned bytes) { m_d->lineSizeBytes = bytes; }

  void Texture::addDirtyRect(const QRect& rect)
  {
    // Clipping to the current size keeps the region inside the image. Before setData the size is 0
    // x 0, so nothing is added.
    m_d->dirty += rect.intersected(QRect(0, 0, int(m_d->width), int(m_d->height)));
  }

  void Texture::setMinFilter(Filter filter) { m_d->minFilter = filter; }
  void Texture::setMipmapsEnabled(bool enabled) { m_d->mipmapsEnabled = enabled; }

  void Texture::reset()
  {
    // Zero dimensions make isValid false. Row size, dirty region, filter and mipmap flag keep
    // their values.
    m_d->dimensions = 0;
    m_d->width = 0;
    m_d->height = 0;
    m_d->dataFormat = PixelFormat();
    m_d->data.reset();
  }

  unsigned Texture::dimensions() const { return m_d->dimensions; }
  unsigned Texture::width() const { return m_d->width; }
  unsigned Texture::height() const { return m_d->height; }
  const PixelFormat& Texture::dataFormat() const { return m_d->dataFormat; }
  std::shared_ptr<const void> Texture::data() const { return m_d->data; }

  unsigned Texture::lineSizeBytes() const
  {
    if (m_d->lineSizeBytes)
      return m_d->lineSizeBytes;
    return m_d->width * unsigned(m_d->dataFormat.bytesPerPixel());
  }

  size_t Texture::dataSize() const
  {
    const PixelFormat& f = m_d->dataFormat;
    if (f.compression() != PixelFormat::COMPRESSION_NONE) {
      // Compressed blocks cover 4 x 4 texels, so both sides round up to a multiple of 4: 5 x 5
      // becomes 8 x 8 = 64 texels, which is 32 bytes for DXT1 and 64 for DXT3 or DXT5.
      size_t n = size_t((m_d->width + 3) & ~3u) * size_t((m_d->height + 3) & ~3u);
      switch (f.compression()) {
        case PixelFormat::COMPRESSED_RGB_DXT1:
        case PixelFormat::COMPRESSED_RGBA_DXT1: return n / 2;
        case PixelFormat::COMPRESSED_RGBA_DXT3:
        case PixelFormat::COMPRESSED_RGBA_DXT5: return n;
        default: return 0;
      }
    }
    return size_t(lineSizeBytes()) * m_d->height;
  }

  Texture::Filter Texture::getMinFilter() const { return m_d->minFilter; }
  bool Texture::mipmapsEnabled() const { return m_d->mipmapsEnabled; }
  // Tells whether setData has run since construction or the last reset; a null pointer or a zero
  // size does not make the texture invalid.
  bool Texture::isValid() const { return m_d->dimensions >= 1 && m_d->dimensions <= 4; }
}
