// PostProcess.cpp - filters, their contexts and the chain that orders them.
#include <Glimra/gl/ColorCorrectionFilter.hpp>
#include <Glimra/gl/PostProcessChain.hpp>
#include <Glimra/gl/PostProcessContext.hpp>
#include <Glimra/gl/PostProcessFilter.hpp>

#include <Glimra/display/MultiHead.hpp>
#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/ColorCorrection.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/Program.hpp>
#include <Glimra/render/RGBCube.hpp>
#include <Glimra/render/ShaderUniform.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <Geomi/Vector2T.hpp>
#include <Torvik/log/Trace.hpp>

#include <vector>

namespace Glimra
{
  namespace
  {
    // Builds a program from the shared vertex shader and the given fragment shader. A shader that
    // fails to load is only traced: the function goes on and the caller gets no sign of it. The
    // two attributes are pairs of floats, like the points and uvs that PostProcessFilter::filter
    // draws with.
    void loadPostProcessProgram(Program& program, const char* fragment)
    {
      const QString root = QStringLiteral("brimwork:Glimra/GLSL150/");
      if (!program.loadShader(root + QStringLiteral("tex.vs"), Shader::VERTEX))
        Torvik::Trace::error("PostProcessContext # could not load the shader \"tex.vs\"");
      if (!program.loadShader(root + QLatin1String(fragment), Shader::FRAGMENT))
        Torvik::Trace::error("PostProcessContext # could not load the shader \"%s\"", fragment);
      VertexDescription description;
      description.addAttribute<Geomi::Vector2T<float>>(QStringLiteral("vertex_position"));
      description.addAttribute<Geomi::Vector2T<float>>(QStringLiteral("vertex_uv"));
      program.setVertexDescription(description);
    }
  }

  // ---- PostProcessFilter --------------------------------------------------

  PostProcessFilter::PostProcessFilter(Attrix::Node* host, const QByteArray& name) : Attrix::Node(host, name) {}
  PostProcessFilter::~PostProcessFilter() = default;

  // Does nothing by default. An override is called at the end of PostProcessContext::initialize,
  // when the attachments already exist.
  void PostProcessFilter::initialize(RenderContext&, PostProcessContext&) const {}

  // Draws one rectangle over the whole context. At 800 x 600 the strip runs (0,0), (800,0),
  // (0,600), (800,600), with uvs from 0 to 1. Derived filters can change the style and then call
  // this for the drawing, as ColorCorrectionFilter does.
  void PostProcessFilter::filter(RenderContext& context, PostProcessContext&, Style style) const
  {
    // Stencil is not in the mask, so the last argument has no effect and existing stencil values
    // survive.
    context.clear(ClearMask(CLEARMASK_COLOR | CLEARMASK_DEPTH), Torvik::ColorPMA(0.0f, 0.0f, 0.0f, 0.0f), 1.0, 0);
    const Geomi::SizeT<int> size = context.contextSize();
    const float w = float(size.width);
    const float h = float(size.height);
    // A style without a fill program falls back to the context's plain texture shader.
    const Program& program = style.fillProgram() ? *style.fillProgram() : context.texShader();
    const Geomi::Vector2T<float> points[4] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    const Geomi::Vector2T<float> uvs[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    context.drawStrip(points, uvs, 4, style.fillColor(), program, &style);
  }

  // ---- PostProcessContext -------------------------------------------------

  struct PostProcessContext::D
  {
    // May be null; the methods that use it check first.
    std::shared_ptr<PostProcessFilter> filter;
    FrameBuffer frameBuffer{FrameBuffer::FRAMEBUFFER_TYPE_NORMAL};
    // This pointer and the next refer to attachments made by frameBuffer in initialize; both are
    // null until then.
    Texture* texture = nullptr;
    RenderBuffer* depthStencil = nullptr;
    Program program;
  };

  PostProcessContext::PostProcessContext(std::shared_ptr<PostProcessFilter> filter) : m_d(std::make_unique<D>())
  {
    m_d->filter = std::move(filter);
    loadPostProcessProgram(m_d->program, "post-process.fs");
  }

  PostProcessContext::~PostProcessContext() = default;

  // Sizes the frame buffer, then adds a color texture, which doFilter later reads as "tex", and a
  // depth-stencil buffer. The filter's own initialize comes last so that it can use them.
  void PostProcessContext::initialize(RenderContext& context, Geomi::SizeT<int> size)
  {
    m_d->frameBuffer.setSize(size);
    m_d->texture =
      &m_d->frameBuffer.createTextureAttachment(FrameBuffer::ATTACHMENT_COLOR0, PixelFormat::rgbaUByte(true));
    m_d->depthStencil = &m_d->frameBuffer.createRenderBufferAttachment(FrameBuffer::ATTACHMENT_DEPTH_STENCIL,
                                                                       FrameBuffer::FORMAT_DEPTH24_STENCIL8);
    if (m_d->filter)
      m_d->filter->initialize(context, *this);
  }

  void PostProcessContext::resize(Geomi::SizeT<int> size)
  {
    // An unchanged size leaves the frame buffer alone, so this can be called for every frame.
    if (!(m_d->frameBuffer.size() == size))
      m_d->frameBuffer.setSize(size);
  }

  // Prepares a white style with the default program, this context's texture and the texture
  // matrix, then lets the filter draw with it. The filter receives the style by value and may
  // replace the program. Without a filter nothing is drawn.
  void PostProcessContext::doFilter(RenderContext& context, const Geomi::Matrix3T<float>& textureMatrix)
  {
    Style style;
    style.setFillColor(1.0f, 1.0f, 1.0f, 1.0f);
    style.setFillProgram(&m_d->program);
    style.setTexture("tex", m_d->texture);
    style.setFillShaderUniform("texMatrix", ShaderUniform(textureMatrix));
    if (m_d->filter)
      m_d->filter->filter(context, *this, std::move(style));
  }

  // A context without a filter counts as disabled, so the chain's iterator passes over it.
  bool PostProcessContext::enabled() const { return m_d->filter && m_d->filter->enabled(); }
  unsigned PostProcessContext::order() const { return m_d->filter ? m_d->filter->order() : 0; }
  const std::shared_ptr<PostProcessFilter>& PostProcessContext::filter() const { return m_d->filter; }
  FrameBuffer& PostProcessContext::frameBuffer() const { return m_d->frameBuffer; }
  Texture* PostProcessContext::texture() const { return m_d->texture; }
  RenderBuffer* PostProcessContext::depthStencilBuffer() const { return m_d->depthStencil; }
  const Program& PostProcessContext::program() const { return m_d->program; }

  // ---- PostProcessChain ---------------------------------------------------

  PostProcessChain::FilterIteratorT::FilterIteratorT(Map::const_iterator at, Map::const_iterator end)
    : m_at(at), m_end(end)
  {
    // Moves to the first enabled entry at once, so begin() equals end() when all entries are
    // disabled.
    skipDisabled();
  }

  // Must not be called at the end, since it steps once before looking at m_end.
  PostProcessChain::FilterIteratorT& PostProcessChain::FilterIteratorT::operator++()
  {
    ++m_at;
    skipDisabled();
    return *this;
  }

  void PostProcessChain::FilterIteratorT::skipDisabled()
  {
    // The end check comes first because m_at cannot be read there. Enabled is asked during the
    // walk, so a filter switched off midway is skipped if it has not been reached yet.
    while (m_at != m_end && !(m_at->second && m_at->second->enabled()))
      ++m_at;
  }

  PostProcessChain::PostProcessChain() : m_map(std::make_unique<Map>()) {}
  PostProcessChain::~PostProcessChain() = default;

  void PostProcessChain::insert(std::shared_ptr<PostProcessContext> context)
  {
    // Read before the move below empties `context`, which must not be null. The key is a snapshot:
    // a later change of the filter's order shows only after prepare().
    const uint32_t order = context->order();
    // A multimap inserts after the entries of an equal key.
    m_map->emplace(order, std::move(context));
  }

  PostProcessChain::FilterIteratorT PostProcessChain::begin() const { return {m_map->cbegin(), m_map->cend()}; }
  PostProcessChain::FilterIteratorT PostProcessChain::end() const { return {m_map->cend(), m_map->cend()}; }
  // Counts disabled entries too, while empty() looks at enabled ones only: two disabled filters
  // give size 2 and empty() true.
  size_t PostProcessChain::size() const { return m_map->size(); }

  size_t PostProcessChain::numEnabledFilters() const
  {
    size_t n = 0;
    for (auto it = begin(); it != end(); ++it)
      ++n;
    return n;
  }

  bool PostProcessChain::empty() const { return numEnabledFilters() == 0; }

  bool PostProcessChain::contains(const std::shared_ptr<PostProcessFilter>& filter) const
  {
    return get(filter) != nullptr;
  }

  // Compares filter pointers in chain order and finds disabled filters as well; null when no
  // context holds this filter.
  std::shared_ptr<PostProcessContext> PostProcessChain::get(const std::shared_ptr<PostProcessFilter>& filter) const
  {
    for (const auto& [order, context] : *m_map)
    {
      if (context->filter() == filter)
        return context;
    }
    return nullptr;
  }

  bool PostProcessChain::hasFilterType(const std::type_info& type) const
  {
    for (const auto& [order, context] : *m_map)
    {
      // Compares the exact dynamic type, so a filter of a class derived from `type` does not
      // match.
      if (context->filter() && typeid(*context->filter()) == type)
        return true;
    }
    return false;
  }

  // Files contexts again whose order changed since they were inserted. One stored under 5 whose
  // filter now says 1 is taken out and put back under 1, behind those already there. Entries whose
  // key still fits keep their place. Erasing invalidates iterators to the moved entries, so this
  // must not run during a walk over the chain.
  void PostProcessChain::prepare()
  {
    std::vector<std::shared_ptr<PostProcessContext>> moved;
    for (auto it = m_map->begin(); it != m_map->end();)
    {
      if (it->first == it->second->order())
      {
        ++it;
        continue;
      }
      moved.push_back(std::move(it->second));
      it = m_map->erase(it);
    }
    // Inserted only after the loop, so the walk above does not meet the same context twice.
    for (auto& context : moved)
      insert(std::move(context));
  }

  // ---- ColorCorrectionFilter ----------------------------------------------

  struct ColorCorrectionFilter::D
  {
    virtual ~D() = default;
    Program program;
  };

  ColorCorrectionFilter::ColorCorrectionFilter() : PostProcessFilter(nullptr, QByteArray()), m_d(std::make_unique<D>())
  {
    loadPostProcessProgram(m_d->program, "cc_rgb.fs");
  }

  ColorCorrectionFilter::~ColorCorrectionFilter() = default;

  void ColorCorrectionFilter::filter(RenderContext& context, PostProcessContext& postContext, Style style) const
  {
    const MultiHead::Area* area = context.area();
    const RGBCube* cube = nullptr;
    if (area)
    {
      // The area's own cube wins. Otherwise its color correction supplies one, provided it is not
      // the identity and its cube is defined.
      if (area->rgbCube().isDefined())
        cube = &area->rgbCube();
      else if (!area->colorCorrection().isIdentity() && area->colorCorrection().asRGBCube().isDefined())
        cube = &area->colorCorrection().asRGBCube();
    }
    if (!cube)
    {
      Torvik::Trace::trace("Glimra", Torvik::Trace::DEBUG,
                           "ColorCorrectionFilter # No RGBCube defined for current area. Using default shader");
      // Without an area or a usable cube the image still has to be drawn, so the style goes on
      // with the program it came with.
      PostProcessFilter::filter(context, postContext, std::move(style));
      return;
    }
    // Only the program is replaced and the cube added as "lut"; the base class then draws the same
    // full rectangle.
    style.setFillProgram(&m_d->program);
    style.setTexture("lut", &cube->asTexture());
    PostProcessFilter::filter(context, postContext, std::move(style));
  }
}
