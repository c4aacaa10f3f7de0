#pragma once

// Texture.hpp: the CPU-side description of one GPU texture (size, format and
// location of its pixel data, sampling parameters). This first version keeps
// what the image container needs; the render-side counters and per-thread
// dirty regions come with the render manager.

#include "Glimra/PixelFormat.hpp"

#include <cstddef>
#include <memory>

class QRect;

namespace Glimra
{
  class Texture
  {
  public:
    /// GL filter enumeration values, passed to the driver unchanged.
    enum Filter
    {
      FILTER_NEAREST = 0x2600,
      FILTER_LINEAR = 0x2601,
      FILTER_NEAREST_MIPMAP_NEAREST = 0x2700,
      FILTER_LINEAR_MIPMAP_NEAREST = 0x2701,
      FILTER_NEAREST_MIPMAP_LINEAR = 0x2702,
      FILTER_LINEAR_MIPMAP_LINEAR = 0x2703,
    };

    Texture();
    ~Texture();
    Texture(const Texture& other);
    Texture& operator=(const Texture& other);

    /// Borrows `data`: the caller keeps it alive and unchanged while the
    /// texture refers to it.
    void setData(unsigned width, unsigned height, const PixelFormat& format, const void* data);
    /// Co-owns `data`.
    void setData(unsigned width, unsigned height, const PixelFormat& format, std::shared_ptr<const void> data);
    void setLineSizeBytes(unsigned bytes);
    void addDirtyRect(const QRect& rect);
    void setMinFilter(Filter filter);
    void setMipmapsEnabled(bool enabled);
    /// Clears size, format and data.
    void reset();

    unsigned dimensions() const;
    unsigned width() const;
    unsigned height() const;
    const PixelFormat& dataFormat() const;
    std::shared_ptr<const void> data() const;
    /// The row size in bytes; width x bytes per pixel when none was set.
    unsigned lineSizeBytes() const;
    size_t dataSize() const;
    Filter getMinFilter() const;
    bool mipmapsEnabled() const;
    bool isValid() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
