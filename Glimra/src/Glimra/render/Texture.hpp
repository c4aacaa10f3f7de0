// Glimra/render/Texture.hpp - the CPU-side description of one GPU texture.
//
// Dimensions, size, format and location of the pixel data, sampling
// parameters, and per render thread the region that changed since that
// thread last uploaded. No GPU object lives here: each render driver keeps
// its own and brings it up to date from two counters, the resource
// generation (data and storage) and the parameter generation (sampling only),
// and from the dirty region of its thread.
#pragma once

#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/RenderResource.hpp>

#include <cstddef>
#include <memory>

class QRect;
class QRegion;

namespace Torvik
{
  class ColorPMA;
}

namespace Glimra
{
  class Texture : public RenderResource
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

    /// Indices the driver maps to the GL wrap modes.
    enum Wrap
    {
      WRAP_REPEAT = 0,
      WRAP_MIRROR = 1,
      WRAP_CLAMP = 2,
      WRAP_BORDER = 3,
    };

    /// What an upload needs, with the data kept alive.
    struct DataInfo
    {
      std::shared_ptr<const void> data;
      size_t dataSize = 0;
      unsigned width = 0;
      unsigned height = 0;
      unsigned depth = 0;
      unsigned lineSizeBytes = 0;
      PixelFormat format;
    };

    Texture();
    ~Texture() override;
    /// A new resource with the same generation, fields, shared data and dirty regions.
    Texture(const Texture& other);
    Texture& operator=(const Texture& other);
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;

    /// The pointer forms borrow `data` (the caller keeps it alive and
    /// unchanged until every render thread has uploaded it) and forbid
    /// asynchronous upload; null describes storage without contents.
    void setData(unsigned width, const PixelFormat& format, const void* data);
    void setData(unsigned width, unsigned height, const PixelFormat& format, const void* data);
    void setData(unsigned width, unsigned height, unsigned depth, const PixelFormat& format, const void* data);
    /// Co-owns `data`, which permits asynchronous upload.
    void setData(unsigned width, unsigned height, const PixelFormat& format, std::shared_ptr<const void> data);
    /// Back to no data, without a new generation.
    void reset();

    unsigned dimensions() const;
    unsigned width() const;
    unsigned height() const;
    unsigned depth() const;
    unsigned samples() const;
    const PixelFormat& dataFormat() const;
    int internalFormat() const;
    std::shared_ptr<const void> data() const;
    /// Bytes of the data: DXT blocks for compressed formats, else rows x
    /// height x depth.
    size_t dataSize() const;
    DataInfo dataInfo() const;
    /// The row size in bytes; width x bytes per pixel when none was set.
    unsigned lineSizeBytes() const;
    bool translucent() const;
    bool allowAsyncUpload() const;
    bool mipmapsEnabled() const;
    Filter getMinFilter() const;
    Filter getMagFilter() const;
    void getWrap(Wrap& s, Wrap& t, Wrap& r) const;
    const Torvik::ColorPMA& borderColor() const;
    int paramsGeneration() const;
    bool isValid() const;

    // Raise the generation when the value changes.
    void setInternalFormat(int format);
    void setLineSizeBytes(unsigned bytes);
    void setMipmapsEnabled(bool enabled);
    /// Raises the generation every time.
    void setSamples(unsigned samples);

    // Raise the parameter generation when the value changes.
    void setMinFilter(Filter filter);
    void setMagFilter(Filter filter);
    void setWrap(Wrap s, Wrap t, Wrap r);
    void setBorderColor(const Torvik::ColorPMA& color);

    /// Overridden by the next setData.
    void setTranslucency(bool translucent);

    /// Adds the part of `rect` inside the texture to every thread's region.
    void addDirtyRect(const QRect& rect);
    QRegion dirtyRegion(unsigned threadIndex) const;
    /// That thread's region; it is empty afterwards.
    QRegion takeDirtyRegion(unsigned threadIndex) const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
