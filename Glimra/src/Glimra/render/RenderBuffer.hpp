// Glimra/render/RenderBuffer.hpp - the description of a render-buffer attachment:
// storage that is drawn into but never sampled.
#pragma once

#include <Glimra/render/RenderResource.hpp>

#include <Geomi/SizeT.hpp>

namespace Glimra
{
  class RenderBuffer : public RenderResource
  {
  public:
    /// Size (-1, -1), format 0 and no samples until storage is set.
    RenderBuffer();
    /// A new resource id with the same size, format and samples.
    RenderBuffer(const RenderBuffer& other);
    RenderBuffer& operator=(const RenderBuffer& other);
    RenderBuffer(RenderBuffer&& other) noexcept;
    RenderBuffer& operator=(RenderBuffer&& other) noexcept;
    ~RenderBuffer() override;

    /// Stores all three and raises the generation when any of them differs.
    void setStorageFormat(const Geomi::SizeT<int>& size, unsigned format, int samples);

    const Geomi::SizeT<int>& size() const { return m_size; }
    /// The GL internal format; 0 until set.
    unsigned format() const { return m_format; }
    int samples() const { return m_samples; }

  private:
    Geomi::SizeT<int> m_size{-1, -1};
    unsigned m_format = 0;
    int m_samples = 0;
  };
}
