// Glimra/render/Texture.cpp - texture description, its two counters and dirty regions.
#include <Glimra/render/Texture.hpp>

#include <Glimra/render/RenderManager.hpp>

#include <Torvik/formats/ColorPMA.hpp>

#include <QtCore/QRect>
#include <QtGui/QRegion>

#include <cmath>

namespace Glimra
{
  // Holds plain values and a shared data pointer, so copying a D member by member is a full copy
  // of the description, while the pixels themselves stay shared.
  class Texture::D
  {
  public:
    // 0 before any data; 1, 2 or 3 after setData.
    uint8_t dimensions = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    // 0: not multisampled.
    uint32_t samples = 0;
    PixelFormat dataFormat{PixelFormat::LAYOUT_RGB, PixelFormat::TYPE_UBYTE, false};
    // 0 lets the upload derive it from dataFormat.
    int32_t internalFormat = 0;
    // The deleter inside the pointer decides ownership: it does nothing for borrowed data and
    // releases co-owned data with its last user.
    std::shared_ptr<const void> data;
    bool allowAsyncUpload = false;
    bool translucent = false;
    // 0: packed rows.
    uint32_t lineSizeBytes = 0;
    // Written by the owner, taken by each render thread for its own index.
    mutable ContextArrayT<QRegion> dirty;
    Filter minFilter = FILTER_LINEAR;
    Filter magFilter = FILTER_LINEAR;
    Wrap wrap[3] = {WRAP_CLAMP, WRAP_CLAMP, WRAP_CLAMP};
    Torvik::ColorPMA borderColor{0.0f, 0.0f, 0.0f, 0.0f};
    bool mipmapsEnabled = false;
    // Counts changes of filters, wrap modes and border color only; they do not go through
    // invalidate(), so they call for no new upload of pixels.
    int32_t paramsGeneration = 0;

    // Used when the whole data is replaced: rectangles collected for the old pixels, perhaps of
    // another size, mean nothing for the new ones.
    void clearDirty()
    {
      for (QRegion& region : dirty)
        region = QRegion();
    }
  };

  Texture::Texture() : RenderResource(TYPE_TEXTURE), m_d(std::make_unique<D>()) {}

  Texture::~Texture() = default;

  // Needs a source that still has its D. A moved-from texture has none and may only be destroyed
  // or assigned to by move.
  Texture::Texture(const Texture& other) : RenderResource(other), m_d(std::make_unique<D>(*other.m_d)) {}

  Texture& Texture::operator=(const Texture& other)
  {
    if (this == &other)
      return *this;
    RenderResource::operator=(other);
    *m_d = *other.m_d;
    return *this;
  }

  // Passing std::move(other) to the base hands over just the RenderResource part, so other.m_d is
  // still intact when it is moved next.
  Texture::Texture(Texture&& other) noexcept : RenderResource(std::move(other)), m_d(std::move(other.m_d)) {}

  Texture& Texture::operator=(Texture&& other) noexcept
  {
    if (this == &other)
      return *this;
    RenderResource::operator=(std::move(other));
    m_d = std::move(other.m_d);
    return *this;
  }

  void Texture::setData(unsigned width, const PixelFormat& format, const void* data)
  {
    setData(width, 1, 1, format, data);
    // Must follow the call, which sets 3. That call has also stored the remaining fields and
    // raised the generation.
    m_d->dimensions = 1;
  }

  // A literal nullptr chooses this overload over the shared_ptr one, since conversion to a plain
  // pointer ranks higher.
  void Texture::setData(unsigned width, unsigned height, const PixelFormat& format, const void* data)
  {
    setData(width, height, 1, format, data);
    m_d->dimensions = 2;
  }

  // Line size, internal format, sample count and mipmap setting are left as they were. A line size
  // set for earlier data therefore applies to the new data too, until setLineSizeBytes(0) returns
  // to packed rows.
  void Texture::setData(unsigned width, unsigned height, unsigned depth, const PixelFormat& format, const void* data)
  {
    m_d->dimensions = 3;
    m_d->width = width;
    m_d->height = height;
    m_d->depth = depth;
    m_d->dataFormat = format;
    // Borrowed: the deleter does nothing.
    m_d->data = std::shared_ptr<const void>(data, [](const void*) {});
    m_d->allowAsyncUpload = false;
    // Derived anew from the format each time, so a caller that knows better must call
    // setTranslucency after setData.
    m_d->translucent = format.hasAlpha();
    m_d->clearDirty();
    invalidate();
  }

  void Texture::setData(unsigned width, unsigned height, const PixelFormat& format, std::shared_ptr<const void> data)
  {
    m_d->dimensions = 2;
    m_d->width = width;
    m_d->height = height;
    m_d->depth = 1;
    m_d->dataFormat = format;
    // The texture now holds a share of the pixels, so the caller may drop its own pointer at once.
    m_d->data = std::move(data);
    m_d->allowAsyncUpload = true;
    m_d->translucent = format.hasAlpha();
    m_d->clearDirty();
    invalidate();
  }

  // Size, format and data go, but line size, internal format, sampling parameters and dirty
  // regions survive. isValid() is false until the next setData.
  void Texture::reset()
  {
    m_d->dimensions = 0;
    m_d->width = m_d->height = m_d->depth = 0;
    m_d->samples = 0;
    m_d->dataFormat = PixelFormat();
    m_d->translucent = false;
    m_d->data.reset();
    m_d->allowAsyncUpload = false;
  }

  unsigned Texture::dimensions() const { return m_d->dimensions; }
  unsigned Texture::width() const { return m_d->width; }
  unsigned Texture::height() const { return m_d->height; }
  unsigned Texture::depth() const { return m_d->depth; }
  unsigned Texture::samples() const { return m_d->samples; }
  const PixelFormat& Texture::dataFormat() const { return m_d->dataFormat; }
  int Texture::internalFormat() const { return m_d->internalFormat; }
  std::shared_ptr<const void> Texture::data() const { return m_d->data; }
  bool Texture::translucent() const { return m_d->translucent; }
  bool Texture::allowAsyncUpload() const { return m_d->allowAsyncUpload; }
  bool Texture::mipmapsEnabled() const { return m_d->mipmapsEnabled; }
  Texture::Filter Texture::getMinFilter() const { return m_d->minFilter; }
  Texture::Filter Texture::getMagFilter() const { return m_d->magFilter; }
  const Torvik::ColorPMA& Texture::borderColor() const { return m_d->borderColor; }
  int Texture::paramsGeneration() const { return m_d->paramsGeneration; }
  bool Texture::isValid() const { return m_d->dimensions >= 1 && m_d->dimensions <= 4; }

  void Texture::getWrap(Wrap& s, Wrap& t, Wrap& r) const
  {
    s = m_d->wrap[0];
    t = m_d->wrap[1];
    r = m_d->wrap[2];
  }

  unsigned Texture::lineSizeBytes() const
  {
    // Packed rows have no alignment padding: 100 pixels of 4 bytes give 400. A row padded to a
    // larger stride needs setLineSizeBytes.
    if (m_d->lineSizeBytes)
      return m_d->lineSizeBytes;
    return m_d->width * unsigned(m_d->dataFormat.bytesPerPixel());
  }

  size_t Texture::dataSize() const
  {
    const PixelFormat& format = m_d->dataFormat;
    // Both sides are rounded up to a multiple of 4, because a partly covered block is stored
    // whole. For 10 x 5 pixels, n is 12 x 8 = 96. Widening to 64 bits first keeps the + 3 from
    // wrapping around.
    if (format.compression() != PixelFormat::COMPRESSION_NONE)
    {
      // DXT works on 4 x 4 blocks; depth is not counted.
      const size_t n =
        size_t((uint64_t(m_d->width) + 3) & ~uint64_t(3)) * size_t((uint64_t(m_d->height) + 3) & ~uint64_t(3));
      switch (format.compression())
      {
      case PixelFormat::COMPRESSED_RGB_DXT1:
      case PixelFormat::COMPRESSED_RGBA_DXT1:
        // DXT1 packs the 16 pixels of a block into 8 bytes, half a byte each, so 96 pixels take 48
        // bytes.
        return n / 2;
      case PixelFormat::COMPRESSED_RGBA_DXT3:
      case PixelFormat::COMPRESSED_RGBA_DXT5:
        // DXT3 and DXT5 use 16 bytes per block, one per pixel, so 96 pixels take 96 bytes.
        return n;
      case PixelFormat::COMPRESSION_NONE:
        break;
      }
      // Reached by a compression without a case above; its size is reported as 0.
      return 0;
    }
    // The last row counts with its full stride: 400 bytes x 50 rows x depth 1 give 20000. The cast
    // makes the product size_t wide.
    return size_t(lineSizeBytes()) * m_d->height * m_d->depth;
  }

  Texture::DataInfo Texture::dataInfo() const
  {
    DataInfo info;
    // A share of its own, so co-owned pixels outlive a later setData or reset on the texture while
    // the info exists. Borrowed pixels gain no such protection.
    info.data = m_d->data;
    info.dataSize = dataSize();
    info.width = m_d->width;
    info.height = m_d->height;
    info.depth = m_d->depth;
    info.lineSizeBytes = lineSizeBytes();
    info.format = m_d->dataFormat;
    return info;
  }

  void Texture::setInternalFormat(int format)
  {
    // An unchanged value must not raise the generation, since drivers would take it as a change of
    // data or storage.
    if (m_d->internalFormat == format)
      return;
    m_d->internalFormat = format;
    invalidate();
  }

  void Texture::setLineSizeBytes(unsigned bytes)
  {
    if (m_d->lineSizeBytes == bytes)
      return;
    m_d->lineSizeBytes = bytes;
    invalidate();
  }

  void Texture::setMipmapsEnabled(bool enabled)
  {
    if (m_d->mipmapsEnabled == enabled)
      return;
    m_d->mipmapsEnabled = enabled;
    invalidate();
  }

  void Texture::setSamples(unsigned samples)
  {
    m_d->samples = samples;
    invalidate();
  }

  void Texture::setMinFilter(Filter filter)
  {
    if (m_d->minFilter == filter)
      return;
    m_d->minFilter = filter;
    ++m_d->paramsGeneration;
  }

  void Texture::setMagFilter(Filter filter)
  {
    if (m_d->magFilter == filter)
      return;
    m_d->magFilter = filter;
    ++m_d->paramsGeneration;
  }

  void Texture::setWrap(Wrap s, Wrap t, Wrap r)
  {
    // All three are compared before any is written, so one call raises the counter at most once.
    if (m_d->wrap[0] == s && m_d->wrap[1] == t && m_d->wrap[2] == r)
      return;
    m_d->wrap[0] = s;
    m_d->wrap[1] = t;
    m_d->wrap[2] = r;
    ++m_d->paramsGeneration;
  }

  void Texture::setBorderColor(const Torvik::ColorPMA& color)
  {
    const Torvik::ColorPMA& old = m_d->borderColor;
    // Float comparison on purpose: a NaN component never compares equal, so
    // it always counts as a change.
    const bool same = old.red() == color.red() && old.green() == color.green() && old.blue() == color.blue() &&
                      old.alpha() == color.alpha();
    if (same)
      return;
    m_d->borderColor = color;
    ++m_d->paramsGeneration;
  }

  // Raises neither counter, so drivers comparing generations see no change.
  void Texture::setTranslucency(bool translucent) { m_d->translucent = translucent; }

  void Texture::addDirtyRect(const QRect& rect)
  {
    // Keeps regions within the pixel data: on a 100 x 100 texture a 20 x 20 rectangle at (90, 90)
    // shrinks to 10 x 10. Without a size nothing is ever added.
    const QRect inside = rect.intersected(QRect(0, 0, int(m_d->width), int(m_d->height)));
    if (inside.isEmpty())
      return;
    // Each render thread empties only its own region, so the rectangle has to be recorded once per
    // thread. The generation stays as it is.
    for (QRegion& region : m_d->dirty)
      region += inside;
  }

  QRegion Texture::dirtyRegion(unsigned threadIndex) const
  {
    // An index beyond the array gives an empty region, the same answer as nothing changed.
    if (threadIndex >= m_d->dirty.size())
      return QRegion();
    return m_d->dirty[threadIndex];
  }

  QRegion Texture::takeDirtyRegion(unsigned threadIndex) const
  {
    if (threadIndex >= m_d->dirty.size())
      return QRegion();
    QRegion region;
    // Swapping with an empty region reads and clears in one step. The caller must upload what it
    // takes, as the texture no longer remembers it for that thread. It works in a const method
    // because `dirty` is mutable.
    region.swap(m_d->dirty[threadIndex]);
    return region;
  }
}
