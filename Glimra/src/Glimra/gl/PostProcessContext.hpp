// Glimra/gl/PostProcessContext.hpp - what one filter draws from: a frame
// buffer whose colour texture is the filter's input, and its program.
#pragma once

#include <Torvik/base/NotCopyable.hpp>

#include <Geomi/Matrix3T.hpp>
#include <Geomi/SizeT.hpp>

#include <memory>

namespace Glimra
{
  class FrameBuffer;
  class PostProcessFilter;
  class Program;
  class RenderBuffer;
  class RenderContext;
  class Texture;

  class PostProcessContext : public Patterns::NotCopyable
  {
  public:
    /// Loads the program: "tex.vs" with "post-process.fs".
    explicit PostProcessContext(std::shared_ptr<PostProcessFilter> filter);
    virtual ~PostProcessContext();

    /// Sizes the frame buffer, gives it its colour texture and depth-stencil
    /// buffer, then lets the filter initialise itself.
    void initialize(RenderContext& context, Geomi::SizeT<int> size);
    void resize(Geomi::SizeT<int> size);
    /// Runs the filter with a white style of this context's program, input
    /// texture and texture matrix.
    void doFilter(RenderContext& context, const Geomi::Matrix3T<float>& textureMatrix);

    bool enabled() const;
    unsigned order() const;
    const std::shared_ptr<PostProcessFilter>& filter() const;
    FrameBuffer& frameBuffer() const;
    /// Null before `initialize`.
    Texture* texture() const;
    RenderBuffer* depthStencilBuffer() const;
    const Program& program() const;

  private:
    struct D;
    std::unique_ptr<D> m_d;
  };
}
