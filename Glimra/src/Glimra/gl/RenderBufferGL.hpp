// Glimra/gl/RenderBufferGL.hpp - a driver's GL render buffer for a `RenderBuffer`.
#pragma once

#include <Glimra/gl/ObjectGL.hpp>

#include <cstdint>

namespace Glimra
{
  class RenderBuffer;

  class RenderBufferGL : public ObjectGL
  {
  public:
    explicit RenderBufferGL(StateGL& state);
    ~RenderBufferGL();
    RenderBufferGL(RenderBufferGL&& other) noexcept;

    void bind();
    void unbind();
    /// Respecifies the storage of the bound render buffer when the render
    /// buffer's generation changed.
    void setStorageFormat(const RenderBuffer& renderBuffer);
    /// Binds and respecifies when the generation changed; else only stamps last use.
    void sync(const RenderBuffer& renderBuffer);

  private:
    int32_t m_syncedGeneration = 0;
  };
}
