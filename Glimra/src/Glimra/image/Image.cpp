/*
 * Keeps an image's pixels in an owned or borrowed buffer, with its size, format, row stride and
 * texture mirror in step. New buffers come from allocate, which tests the size against one
 * process-wide pixel budget, goes back to tight rows and updates the mirror. Pixel loops step by
 * stride, so padded and bottom-up borrowed buffers work too. Reading picks a codec from a shared
 * registry, lets it fill the image and premultiplies on request; writing goes through a QSaveFile,
 * so the target is replaced only after the codec succeeds.
 */
#include <Glimra/image/Image.hpp>

#include <Glimra/image/CodecRegistry.hpp>
#include <Glimra/image/ImageCodec.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/sync/Guard.hpp>

#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QString>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace Glimra
{
  namespace
  {
    constexpr float INV255 = 1.0f / 255.0f;

    /// 16384 x 16384: a 1 GiB RGBA image, larger than any level a texture
    /// can hold and far below what a crafted header can claim.
    std::atomic<uint64_t> s_pixelBudget{uint64_t(16384) * 16384};

    bool isByteFormat(const PixelFormat& f, PixelFormat::ChannelLayout layout)
    {
      return f == PixelFormat(layout, PixelFormat::TYPE_UBYTE, false);
    }

    // Selects the formats that the two alpha conversions handle with integer arithmetic on bytes;
    // other uncompressed formats take the slower path through pixel and setPixel.
    bool isFourByteChannels(const PixelFormat& f)
    {
      return f.compression() == PixelFormat::COMPRESSION_NONE && f.numChannels() == 4 &&
             PixelFormat::bytesOfType(f.type()) == 1;
    }
  }

  // Relaxed order is enough, because the budget is a lone number that publishes no other data.
  uint64_t Image::pixelBudget() { return s_pixelBudget.load(std::memory_order_relaxed); }
  void Image::setPixelBudget(uint64_t pixels) { s_pixelBudget.store(pixels, std::memory_order_relaxed); }

  // Zero sizes pass, since allocating 0x0 is how an image is emptied.
  bool Image::checkSize(int64_t width, int64_t height, int bytesPerPixel, const char* who)
  {
    if (width < 0 || height < 0 || bytesPerPixel < 0)
    {
      Torvik::Trace::error("%s # invalid image size %lldx%lld", who, (long long)width, (long long)height);
      return false;
    }
    // Both factors are below 2^31 here, so neither product wraps in 64 bits.
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (pixels > pixelBudget())
    {
      Torvik::Trace::error("%s # %lldx%lld image is above the pixel budget of %llu pixels", who, (long long)width,
                           (long long)height, (unsigned long long)pixelBudget());
      return false;
    }
    // The pixel budget alone does not bound a row: 268435456 x 1 pixels fit the default budget,
    // but at 16 bytes per pixel the row has 4294967296 bytes, more than the int stride can hold.
    if (uint64_t(width) * uint64_t(bytesPerPixel) > uint64_t(INT_MAX))
    {
      Torvik::Trace::error("%s # %lldx%lld image has rows too long to address", who, (long long)width,
                           (long long)height);
      return false;
    }
    return true;
  }

  Image::Image() : m_mutex(false) {}

  // The default member initializers have already made an empty image, so the assignment finds a
  // null buffer instead of garbage to free.
  Image::Image(const Image& other) : m_mutex(false) { *this = other; }

  Image::Image(Image&& other) noexcept : m_mutex(false) { *this = std::move(other); }

  Image::~Image()
  {
    clear();
    m_texture.reset();
  }

  // The copy gets tight rows whatever the stride of the source. If allocate fails, m_data is null
  // and the pixel copy is skipped.
  Image& Image::operator=(const Image& other)
  {
    if (this == &other)
      return *this;
    allocate(other.m_width, other.m_height, other.m_format);
    if (m_data && other.m_data)
    {
      const int dst = lineSize();
      const int src = other.lineSize();
      if (dst == src && dst > 0)
      {
        std::memcpy(m_data, other.m_data, size_t(dst) * size_t(m_height));
      }
      else
      {
        // Strides differ for a padded or bottom-up source. A 3 pixel wide RGB image with stride 12
        // is copied 9 bytes per row, which drops the 3 bytes of padding; a negative stride comes
        // out top-down.
        for (int row = 0; row < m_height; ++row)
          std::memcpy(line(row), other.line(row), size_t(dst));
      }
    }
    // The counter is raised, not copied: it counts the changes of this image, not those of the
    // source.
    ++m_generation;
    if (other.hasTexture())
    {
      // The source's mutex is held because it is the source's mirror that is being read.
      Torvik::Guard g(other.m_mutex);
      copyTexture(other);
    }
    else
    {
      Torvik::Guard g(m_mutex);
      m_texture.reset();
    }
    return *this;
  }

  // The buffer and its borrowed flag must move together, or a borrowed buffer would later be
  // freed. The source is left as an empty 0x0 image that can be reused. Neither mutex is locked,
  // so no other thread may be using either image.
  Image& Image::operator=(Image&& other) noexcept
  {
    if (this == &other)
      return *this;
    freeBuffer();
    m_width = std::exchange(other.m_width, 0);
    m_height = std::exchange(other.m_height, 0);
    m_lineSize = std::exchange(other.m_lineSize, 0);
    m_format = std::exchange(other.m_format, PixelFormat());
    m_data = std::exchange(other.m_data, nullptr);
    m_borrowed = std::exchange(other.m_borrowed, false);
    m_generation = std::exchange(other.m_generation, 0);
    m_texture = std::move(other.m_texture);
    return *this;
  }

  bool Image::hasTexture() const { return m_texture != nullptr; }

  // The cast lets a const image create its mirror on first use.
  const Texture& Image::constTexture() const { return const_cast<Image*>(this)->texture(); }

  // Leaves size, stride and format as they were; callers must set them next, or the image
  // describes pixels it no longer has.
  void Image::freeBuffer()
  {
    if (!m_borrowed)
      std::free(m_data);
    m_data = nullptr;
    m_borrowed = false;
  }

  // Only the byte count decides whether the buffer is replaced: going from 100x50 to 200x25 in a
  // four-byte format needs 20000 bytes both times, so the old buffer stays with its old contents.
  // Callers that need zeros then have to call zero.
  bool Image::allocate(int width, int height, const PixelFormat& format)
  {
    const int bpp = format.bytesPerPixel();
    if (!checkSize(width, height, bpp, "Image::allocate"))
    {
      // Empties the image on a refused size. The test ends the recursion should 0x0 itself be
      // refused.
      if (width != 0 || height != 0)
        allocate(0, 0, format);
      return false;
    }
    const uint64_t newSize = uint64_t(width) * uint64_t(bpp) * uint64_t(height);
    // Taken before the members change, because lineSize depends on width, format and stride. The
    // stride of a borrowed buffer may be negative, hence the abs below.
    const int64_t oldLine = lineSize();
    const uint64_t oldSize = m_data ? uint64_t(std::abs(oldLine)) * uint64_t(m_height) : 0;

    m_width = width;
    m_height = height;
    m_format = format;
    m_lineSize = 0;

    bool failed = false;
    // The second condition drops a non-null buffer when both byte counts are 0, so that isEmpty
    // holds for an image without pixels.
    if (newSize != oldSize || (newSize == 0 && m_data))
    {
      freeBuffer();
      if (newSize > 0)
      {
        // Has to come from the malloc family, as freeBuffer releases it with std::free.
        m_data = static_cast<unsigned char*>(std::calloc(size_t(newSize), 1));
        failed = m_data == nullptr;
      }
    }
    ++m_generation;
    updateTexture();

    if (failed)
    {
      Torvik::Trace::error("Image::allocate # bad_alloc with %dx%d image (%llu bytes): %s", width, height,
                           (unsigned long long)newSize, "std::bad_alloc");
      const Torvik::PlatformUtils::MemInfo mem = Torvik::PlatformUtils::memInfo();
      Torvik::Trace::error(" process memory usage: %.1f GB", double(Torvik::PlatformUtils::processMemoryUsage()) / 1e9);
      Torvik::Trace::error(" total physical memory: %.1f GB", double(mem.totalPhysicalKb) / 1e6);
      Torvik::Trace::error(" available physical memory: %.1f GB", double(mem.availablePhysicalKb) / 1e6);
      // The members already hold the requested size although there is no buffer, so they are
      // brought back to 0x0.
      allocate(0, 0, format);
      return false;
    }
    return true;
  }

  // The buffer is where row 0 starts, which for a negative stride is the last row in memory: with
  // 100 rows and stride -400 it lies 39600 bytes after the lowest address. A lineSize of 0 stands
  // for tight rows.
  void Image::setData(unsigned char* buffer, int width, int height, PixelFormat format, int lineSize)
  {
    freeBuffer();
    m_data = buffer;
    m_borrowed = true;
    m_width = width;
    m_height = height;
    m_format = format;
    m_lineSize = lineSize;
    updateTexture();
  }

  // The source must have tight rows, as it is copied in one block. A null source only allocates.
  bool Image::fromData(const unsigned char* source, int width, int height, const PixelFormat& format)
  {
    if (!allocate(width, height, format))
      return false;
    if (source && m_data)
      std::memcpy(m_data, source, size_t(width) * size_t(format.bytesPerPixel()) * size_t(height));
    ++m_generation;
    // allocate updated the mirror before the pixels were copied, so it is updated again.
    updateTexture();
    return true;
  }

  void Image::clear()
  {
    freeBuffer();
    m_width = 0;
    m_height = 0;
    m_lineSize = 0;
    m_format = PixelFormat();
    ++m_generation;
    Torvik::Guard g(m_mutex);
    m_texture.reset();
  }

  // Clears row by row and only the pixel bytes, so the padding of a borrowed buffer is not
  // touched.
  void Image::zero()
  {
    if (m_data)
    {
      const size_t row = size_t(m_width) * size_t(m_format.bytesPerPixel());
      for (int y = 0; y < m_height; ++y)
        std::memset(line(y), 0, row);
    }
    ++m_generation;
    markDirty();
  }

  // Does no bounds check; safePixel is the checked variant. One-channel byte images read as white
  // with the byte as alpha, and three or four channels come back in stored order, so x is blue in
  // a BGR image.
  Geomi::Vector4T<float> Image::pixel(int x, int y) const
  {
    const int bpp = m_format.bytesPerPixel();
    const unsigned char* p = line(y) + ptrdiff_t(x) * bpp;
    if (isByteFormat(m_format, PixelFormat::LAYOUT_ALPHA) || isByteFormat(m_format, PixelFormat::LAYOUT_RED))
      return {1.0f, 1.0f, 1.0f, p[0] * INV255};
    const int channels = m_format.numChannels();
    if (channels == 3)
      return {p[0] * INV255, p[1] * INV255, p[2] * INV255, 1.0f};
    if (channels == 4)
      return {p[0] * INV255, p[1] * INV255, p[2] * INV255, p[3] * INV255};
    return {0.0f, 0.0f, 0.0f, 1.0f};
  }

  Geomi::Vector4T<float> Image::safePixel(int x, int y) const
  {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height || !m_data)
      return {0.0f, 0.0f, 0.0f, 0.0f};
    return pixel(x, y);
  }

  // Maps u and v from 0..1 to the nearest lower pixel. The clamp is needed at the upper edge: u =
  // 1 in a 256 pixel wide image gives 256, which becomes 255. Without pixels or an alpha channel
  // the answer is 255, opaque.
  unsigned char Image::pixelAlpha(float u, float v) const
  {
    if (!m_data || m_width <= 0 || m_height <= 0)
      return 255;
    const int x = std::clamp(int(float(m_width) * u), 0, m_width - 1);
    const int y = std::clamp(int(float(m_height) * v), 0, m_height - 1);
    const int channels = m_format.numChannels();
    const int bpp = m_format.bytesPerPixel();
    if (channels == 1)
      return line(y)[ptrdiff_t(x) * bpp];
    // bpp / 4 is the size of one channel, so this is the offset of the fourth: 3 for four-byte
    // pixels.
    if (channels == 4)
      return line(y)[ptrdiff_t(x) * bpp + 3 * (bpp / 4)];
    return 255;
  }

  // Needs x and y inside the image and components in 0..1, as nothing is clamped. Fractions are
  // cut off: 0.5 gives 127.5 and is stored as 127.
  void Image::setPixel(int x, int y, const Geomi::Vector4T<float>& value)
  {
    const int bpp = m_format.bytesPerPixel();
    unsigned char* p = line(y) + ptrdiff_t(x) * bpp;
    const int channels = m_format.numChannels();
    if (isByteFormat(m_format, PixelFormat::LAYOUT_RED))
    {
      p[0] = (unsigned char)int(value.x * 255.0f);
    }
    else if (isByteFormat(m_format, PixelFormat::LAYOUT_ALPHA))
    {
      p[0] = (unsigned char)int(value.w * 255.0f);
    }
    else if (channels == 3 || channels == 4)
    {
      p[0] = (unsigned char)int(value.x * 255.0f);
      p[1] = (unsigned char)int(value.y * 255.0f);
      p[2] = (unsigned char)int(value.z * 255.0f);
      if (channels == 4)
        p[3] = (unsigned char)int(value.w * 255.0f);
    }
    else
    {
      Torvik::Trace::error("Image::setPixel # unsupported pixel format");
    }
    markDirty(x, y, 1, 1);
  }

  // Converts uncompressed byte formats to RGBA only. An RGBA source is not in the list, so a
  // change of nothing but its premultiplied flag is refused; the two alpha conversions do that. If
  // the new buffer can't be allocated, the old pixels are gone and the image is empty.
  bool Image::setPixelFormat(const PixelFormat& target)
  {
    if (target == m_format)
      return true;
    const PixelFormat::ChannelLayout from = m_format.layout();
    const bool supported =
      m_format.compression() == PixelFormat::COMPRESSION_NONE &&
      target.compression() == PixelFormat::COMPRESSION_NONE && m_format.type() == PixelFormat::TYPE_UBYTE &&
      target.type() == PixelFormat::TYPE_UBYTE && target.layout() == PixelFormat::LAYOUT_RGBA &&
      (from == PixelFormat::LAYOUT_RED || from == PixelFormat::LAYOUT_ALPHA || from == PixelFormat::LAYOUT_RGB ||
       from == PixelFormat::LAYOUT_BGR || from == PixelFormat::LAYOUT_BGRA);
    if (!supported)
    {
      Torvik::Trace::error("Image::setPixelFormat # unsupported conversion %s -> %s",
                           m_format.toString().toUtf8().constData(), target.toString().toUtf8().constData());
      return false;
    }

    unsigned char* oldData = m_data;
    const bool oldBorrowed = m_borrowed;
    // The old stride is saved because allocate resets it, and the source rows may be padded or
    // bottom-up.
    const int oldLine = lineSize();
    const PixelFormat oldFormat = m_format;
    // allocate must not free or reuse the old buffer: detach it first.
    m_data = nullptr;
    m_borrowed = false;
    const int w = m_width;
    const int h = m_height;
    if (!allocate(w, h,
                  PixelFormat(PixelFormat::LAYOUT_RGBA, PixelFormat::TYPE_UBYTE, oldFormat.isPremultipliedAlpha())))
    {
      // A borrowed buffer belongs to the caller and is only let go.
      if (!oldBorrowed)
        std::free(oldData);
      return false;
    }

    for (int y = 0; y < h && oldData; ++y)
    {
      const unsigned char* s = oldData + ptrdiff_t(y) * oldLine;
      unsigned char* d = line(y);
      for (int x = 0; x < w; ++x, d += 4)
      {
        switch (from)
        {
        // A one-channel red image is grey; an alpha image is white with
        // coverage, matching how `pixel` reads alpha images.
        case PixelFormat::LAYOUT_RED:
          d[0] = d[1] = d[2] = s[x];
          d[3] = 255;
          break;
        case PixelFormat::LAYOUT_ALPHA:
          d[0] = d[1] = d[2] = 255;
          d[3] = s[x];
          break;
        case PixelFormat::LAYOUT_RGB:
          d[0] = s[3 * x];
          d[1] = s[3 * x + 1];
          d[2] = s[3 * x + 2];
          d[3] = 255;
          break;
        case PixelFormat::LAYOUT_BGR:
          d[0] = s[3 * x + 2];
          d[1] = s[3 * x + 1];
          d[2] = s[3 * x];
          d[3] = 255;
          break;
        // Only BGRA gets here, because the supported test has ruled out the other layouts.
        default:
          d[0] = s[4 * x + 2];
          d[1] = s[4 * x + 1];
          d[2] = s[4 * x];
          d[3] = s[4 * x + 3];
          break;
        }
      }
    }
    if (!oldBorrowed)
      std::free(oldData);

    // The pixels are RGBA now but still have the old alpha convention. The flag has to state that
    // convention, or the conversion would return at once. An alpha image byte of 128 became (255,
    // 255, 255, 128) and ends as (128, 128, 128, 128) for a premultiplied target.
    if (target.isPremultipliedAlpha() && !oldFormat.isPremultipliedAlpha())
    {
      m_format.setPremultipliedAlpha(false);
      toPreMultipliedAlpha();
    }
    else if (!target.isPremultipliedAlpha() && oldFormat.isPremultipliedAlpha())
    {
      m_format.setPremultipliedAlpha(true);
      toPostMultipliedAlpha();
    }
    m_format = target;
    updateTexture();
    return true;
  }

  // The flag makes a second call do nothing, so colours are not multiplied twice. Adding 127
  // rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100.
  void Image::toPreMultipliedAlpha()
  {
    if (!m_format.hasAlpha() || m_format.isPremultipliedAlpha())
      return;
    if (isFourByteChannels(m_format))
    {
      // RGBA and BGRA both keep alpha in the fourth byte.
      const int alpha = 3;
      for (int y = 0; y < m_height; ++y)
      {
        unsigned char* p = line(y);
        for (int x = 0; x < m_width; ++x, p += 4)
        {
          const unsigned a = p[alpha];
          for (int c = 0; c < 3; ++c)
            p[c] = (unsigned char)((p[c] * a + 127) / 255);
        }
      }
    }
    else if (m_format.compression() == PixelFormat::COMPRESSION_NONE)
    {
      for (int y = 0; y < m_height; ++y)
        for (int x = 0; x < m_width; ++x)
        {
          Geomi::Vector4T<float> v = pixel(x, y);
          setPixel(x, y, {v.x * v.w, v.y * v.w, v.z * v.w, v.w});
        }
    }
    m_format.setPremultipliedAlpha(true);
  }

  // The round trip loses precision, more so at low alpha: 200 at alpha 128 was stored as 100 and
  // comes back as 25564 / 128 = 199.
  void Image::toPostMultipliedAlpha()
  {
    if (!m_format.hasAlpha() || !m_format.isPremultipliedAlpha())
      return;
    if (isFourByteChannels(m_format))
    {
      for (int y = 0; y < m_height; ++y)
      {
        unsigned char* p = line(y);
        for (int x = 0; x < m_width; ++x, p += 4)
        {
          // Alpha 0 is replaced by 1 to avoid a division by zero; a colour of 0 stays 0. The min
          // below catches colours above their alpha, such as 200 at alpha 100, which would give
          // 510.
          const unsigned a = p[3] ? p[3] : 1;
          for (int c = 0; c < 3; ++c)
            p[c] = (unsigned char)std::min(255u, (p[c] * 255u + a / 2) / a);
        }
      }
    }
    else if (m_format.compression() == PixelFormat::COMPRESSION_NONE)
    {
      for (int y = 0; y < m_height; ++y)
        for (int x = 0; x < m_width; ++x)
        {
          Geomi::Vector4T<float> v = pixel(x, y);
          if (v.w > 0.0f)
            setPixel(x, y, {v.x / v.w, v.y / v.w, v.z / v.w, v.w});
        }
    }
    m_format.setPremultipliedAlpha(false);
  }

  // Rows are swapped in pairs from the outside in. With 5 rows, 0 and 4 then 1 and 3 trade places
  // and the middle row stays.
  void Image::flipVertical()
  {
    if (m_data)
    {
      const size_t row = size_t(m_width) * size_t(m_format.bytesPerPixel());
      std::unique_ptr<unsigned char[]> tmp(new unsigned char[row]);
      for (int i = 0; i < m_height / 2; ++i)
      {
        unsigned char* a = line(i);
        unsigned char* b = line(m_height - 1 - i);
        std::memcpy(tmp.get(), a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, tmp.get(), row);
      }
    }
    ++m_generation;
    markDirty();
  }

  // Built on the first call, which C++ makes thread-safe, so it does not depend on the order of
  // static initialization.
  CodecRegistry& Image::codecs()
  {
    static CodecRegistry s_registry;
    return s_registry;
  }

  // The old contents are dropped first, so after any false return the image is empty.
  bool Image::read(const QString& path, bool premultiply)
  {
    initDefaultImageCodecs();
    clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("Image::read # failed to open file '%s'", path.toUtf8().constData());
      return false;
    }
    ImageCodecPtr codec = codecs().getCodec(path, &file);
    if (!codec)
    {
      Torvik::Trace::error("Image::read # no suitable codec found for '%s'", path.toUtf8().constData());
      return false;
    }
    bool ok = false;
    try
    {
      ok = codec->read(*this, file);
    }
    catch (const std::bad_alloc& e)
    {
      Torvik::Trace::error("Image::read # %s: %s", path.toUtf8().constData(), e.what());
      ok = false;
    }
    if (!ok)
    {
      // A codec may fail after it has allocated the image and filled part of it.
      clear();
      return false;
    }
    file.close();
    ++m_generation;
    if (premultiply)
      toPreMultipliedAlpha();
    updateTexture();
    return true;
  }

  bool Image::ping(const QString& path, ImageInfo& info)
  {
    initDefaultImageCodecs();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("Image::ping # failed to open file '%s' for reading.", path.toUtf8().constData());
      return false;
    }
    ImageCodecPtr codec = codecs().getCodec(path, &file);
    if (!codec)
    {
      Torvik::Trace::error("No suitable image codec found for '%s'", path.toUtf8().constData());
      return false;
    }
    return codec->ping(info, file);
  }

  // Returning before commit leaves an existing file at the path untouched, since QSaveFile writes
  // to a temporary file.
  bool Image::write(const QString& path) const
  {
    initDefaultImageCodecs();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
    {
      Torvik::Trace::error("Image::write # failed to open file '%s'", path.toUtf8().constData());
      return false;
    }
    ImageCodecPtr codec = codecs().getCodec(path);
    if (!codec)
    {
      Torvik::Trace::trace("Glimra", Torvik::Trace::DEBUG,
                           "Image::write # Could not deduce image codec based on filename '%s', using png",
                           path.toUtf8().constData());
      // The name serves only for its suffix.
      codec = codecs().getCodec(QStringLiteral("x.png"));
      if (!codec)
      {
        Torvik::Trace::error("Image::write # failed to find any image codec");
        return false;
      }
    }
    bool ok;
    if (m_format.isPremultipliedAlpha() && !codec->canWritePremultipliedAlpha())
    {
      // Converts a copy, because this image is const and has to stay premultiplied.
      Image copy(*this);
      copy.toPostMultipliedAlpha();
      ok = codec->write(copy, file);
    }
    else
    {
      ok = codec->write(*this, file);
    }
    if (!ok)
    {
      file.cancelWriting();
      return false;
    }
    return file.commit();
  }
}
