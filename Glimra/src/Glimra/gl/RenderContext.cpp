// RenderContext.cpp - the render context's frames, presenting from the frame
// ring, its stacks, the state it forwards to the driver and its queries.
// Draw commands and shared buffers are in RenderContextCommands.cpp, shapes
// in RenderContextShapes.cpp.
#include <Glimra/gl/RenderContext.hpp>

#include <Glimra/display/MultiHead.hpp>
#include <Glimra/gl/ColorCorrectionFilter.hpp>
#include <Glimra/gl/PostProcessContext.hpp>
#include <Glimra/gl/RenderContextPrivate.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/render/InitOpenGL.hpp>
#include <Glimra/render/RenderBuffer.hpp>

#include <Geomi/Rectangle.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/log/Trace.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace Glimra
{
  namespace
  {
    // Upper limit for the ring size that present() asks for, so a frame at most three behind the
    // latest can be shown.
    constexpr size_t contextMaxRingSize = 4;

    /// Maps x from 0 to w and y from 0 to h onto -1 to 1, z kept.
    Geomi::Matrix4f contextPixelProjection(int w, int h)
    {
      // A width or height of 0 gives a scale of 0 instead of a division by zero. For w = 200 the
      // scale is 0.01, so x = 0, 100 and 200 land on -1, 0 and 1.
      const float sx = w > 0 ? 2.0f / float(w) : 0.0f;
      const float sy = h > 0 ? 2.0f / float(h) : 0.0f;
      return Geomi::Matrix4f(sx, 0, 0, -1, 0, sy, 0, -1, 0, 0, 1, 0, 0, 0, 0, 1);
    }

    Geomi::SizeT<int> contextWindowSize(const MultiHead::Window* window)
    {
      // Without a window a small nonzero size stands in, so buffers made from it are not empty.
      if (!window)
        return Geomi::SizeT<int>(10, 10);
      const Geomi::Vector2T<int> size = window->size();
      return Geomi::SizeT<int>(size.x, size.y);
    }
  }

  // Both references name the same driver. The cast to a reference throws std::bad_cast when the
  // driver is not a RenderDriverGL.
  RenderContext::D::D(RenderDriver& renderDriver, const MultiHead::Window* w)
    : driver(renderDriver), driverGl(dynamic_cast<RenderDriverGL&>(renderDriver)), window(w)
  {
  }

  RenderContext::RenderContext(RenderDriver& driver, const MultiHead::Window* window)
    : m_d(std::make_unique<D>(driver, window))
  {
    m_d->windowFrameBuffer.setSize(contextWindowSize(window));
    loadBuiltInPrograms();
    // Resolves the GL functions this class calls directly, such as glGetIntegerv, so a GL context
    // must be current when a RenderContext is constructed.
    initializeOpenGLFunctions();
    resetTransform();
    // Other windows get their first ring buffer in beginFrame().
    if (window && window->directRendering())
      m_d->resizeFrameRing(1);
  }

  RenderContext::~RenderContext()
  {
    // Keeps the average below from dividing by zero when no frame was begun. The latest frame
    // number serves as the frame count.
    const unsigned frames = m_d->frameNumber == 0 ? 1 : m_d->frameNumber;
    Torvik::Trace::trace(
      "Glimra", Torvik::Trace::DEBUG, "Closing OpenGL context. Rendered %lu things in %u frames, %lu things per frame",
      (unsigned long)m_d->renderCounter, m_d->frameNumber, (unsigned long)(m_d->renderCounter / frames));
  }

  void RenderContext::initialize()
  {
    if (!m_d->initialized)
    {
      m_d->uniformAlignment = m_d->driver.uniformBufferOffsetAlignment();
      m_d->initialized = true;
    }
    // Starts from the stored limit, so a query that writes nothing leaves it as it was. Unlike the
    // alignment above, the limit is read again on each call.
    GLint size = GLint(m_d->maxTextureSize);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    if (size > 0)
      m_d->maxTextureSize = unsigned(size);
  }

  void RenderContext::setWindowArea(const MultiHead::Window* window, const MultiHead::Area* area)
  {
    // Both are kept as plain pointers without ownership, so they must stay valid while the context
    // uses them. postProcess() also moves the area pointer.
    m_d->window = window;
    m_d->area = area;
  }

  const MultiHead::Window* RenderContext::window() const { return m_d->window; }
  const MultiHead::Area* RenderContext::area() const { return m_d->area; }
  Geomi::SizeT<int> RenderContext::contextSize() const { return contextWindowSize(m_d->window); }

  // ---- frames -------------------------------------------------------------

  void RenderContext::beginFrame(const Torvik::TimeStamp& frameTime, unsigned frameNumber)
  {
    m_d->frameTime = frameTime;
    m_d->frameNumber = frameNumber;
    // Picks up filters the owner of the list has added since the last frame. Each gets its context
    // once, because later frames find it in the chain.
    if (m_d->postProcessFilters)
    {
      for (const std::shared_ptr<PostProcessFilter>& filter : *m_d->postProcessFilters)
      {
        if (!filter || m_d->postProcessChain.contains(filter))
          continue;
        auto postContext = std::make_shared<PostProcessContext>(filter);
        // The context is set up before it enters the chain, so the chain does not hand out one
        // whose texture is still null.
        postContext->initialize(*this, contextSize());
        m_d->postProcessChain.insert(std::move(postContext));
      }
      // Filters may have had their order changed since the last frame; this moves their entries
      // before the chain is walked.
      m_d->postProcessChain.prepare();
    }
    pushClipStack();
    m_d->driver.preFrame();
    // The frame's own buffers go straight onto the driver's stack and the list here, without the
    // transforms, scissor, viewport and counters that pushFrameBuffer() adds. endFrame() undoes
    // them the same way, so popFrameBuffer() must not be used for them.
    m_d->driverGl.pushFrameBuffer(m_d->windowFrameBuffer);
    m_d->frameBuffers.push_back(&m_d->windowFrameBuffer);
    const bool direct = m_d->window && m_d->window->directRendering();
    // Despite the name, this is true for windows without direct rendering even when no filter is
    // enabled: it says that the frame is drawn into a ring buffer instead of the window.
    m_d->postProcessingActive = !direct || m_d->postProcessChain.numEnabledFilters() > 0;
    if (m_d->postProcessingActive)
    {
      if (m_d->frameRing.empty())
        m_d->resizeFrameRing(1);
      // Frame N lives in slot N modulo the ring size: in a ring of 4, frame 10 goes to slot 2 and
      // replaces frame 6. present() and postProcess() find it by the same rule.
      const FrameBuffer& ring = *m_d->frameRing[frameNumber % m_d->frameRing.size()];
      m_d->driverGl.pushFrameBuffer(ring);
      m_d->frameBuffers.push_back(&ring);
    }
    pushOpacity(1.0f);
  }

  void RenderContext::endFrame(unsigned presentFrameNumber)
  {
    const bool direct = m_d->window && m_d->window->directRendering();
    const bool isVirtual = m_d->window && m_d->window->isVirtual();
    // Must come before the pops below, since present() reads the latest frame from the ring buffer
    // that beginFrame() left bound.
    if (!direct && !isVirtual)
      m_d->present(presentFrameNumber);
    // Uses the answer stored by beginFrame() and does not work it out again, so the pops match the
    // pushes even if a filter was switched on or off during the frame.
    if (m_d->postProcessingActive)
    {
      m_d->driverGl.popFrameBuffer();
      m_d->frameBuffers.pop_back();
    }
    flush();
    m_d->driver.postFrame();
    // The step for the next frame follows from the number of objects counted in this one: 25000
    // objects give -0.00004, while 10000 or fewer give -0.0001. The counter is then reset for the
    // next frame.
    m_d->depthIncrement = -1.0f / float(std::max(m_d->objectCounters.back(), 10000));
    m_d->objectCounters.back() = 0;
    popOpacity();
    m_d->driverGl.popFrameBuffer();
    if (!m_d->frameBuffers.empty())
      m_d->frameBuffers.pop_back();
    popClipStack();
    // Waiting for the GPU comes last, so that the commands issued above are covered as well.
    if (m_d->window && m_d->window->owner() && m_d->window->owner()->useGlFinish())
      m_d->driverGl.opengl().glFinish();
  }

  void RenderContext::D::present(unsigned requested)
  {
    const unsigned c = frameNumber;
    unsigned p = requested;
    // A frame that is not drawn yet can't be shown, so the latest one is taken instead.
    if (p > c)
    {
      Torvik::Trace::warning("RenderContext::endFrame # Tried to blit frame %u, but the latest frame is %u", p, c);
      p = c;
    }
    // Number of ring slots needed to reach back from the latest frame c to p, both included: c =
    // 10 and p = 8 give 3. The 64-bit sum can't wrap even when c is the largest unsigned value and
    // p is 0.
    const uint64_t k = uint64_t(c) - p + 1;
    const size_t needed = size_t(std::min<uint64_t>(k, contextMaxRingSize));
    unsigned e = p;
    const size_t n = frameRing.size();
    if (n < needed)
    {
      // Growing moves the buffers' owning pointers and not the buffers, so the one bound by
      // beginFrame() keeps its address. The oldest frame still held is shown for now: with n = 2,
      // c = 10 and p = 7 the ring grows to 4 and e becomes 9.
      resizeFrameRing(needed);
      // The new buffers hold no older frame yet.
      e = (n > 1 && uint64_t(c) + 1 >= n) ? c - unsigned(n) + 1 : c;
    }
    else if (k > contextMaxRingSize)
    {
      // The request lies further back than the ring reaches, so the oldest of its four frames is
      // used: c = 10 and p = 2 give 7.
      e = c - 3;
    }
    FrameBuffer* source = nullptr;
    // When the latest frame is shown, its buffer is already bound and serves as the source. An
    // older one has to be pushed for reading first.
    if (e != c)
    {
      source = frameRing[e % frameRing.size()].get();
      source->setTargetBind(FrameBuffer::FRAMEBUFFER_BIND_READ);
      driverGl.pushFrameBuffer(*source);
    }
    // The window takes the draw side only, so the ring buffer stays the source of the blit.
    windowFrameBuffer.setTargetBind(FrameBuffer::FRAMEBUFFER_BIND_DRAW);
    driverGl.pushFrameBuffer(windowFrameBuffer);
    if (window)
    {
      for (size_t i = 0; i < window->areaCount(); ++i)
      {
        const Geomi::RectT<int> viewport = window->area(i).viewport();
        // Source and destination are the same rectangle, so the picture is copied without scaling.
        // Parts of the window outside its areas are not written.
        driver.blit(viewport, viewport, CLEARMASK_COLOR, Texture::Filter(0x2600));
      }
    }
    driverGl.popFrameBuffer();
    if (source)
    {
      // The ring slot is drawn into again by a later frame, so it goes back to being bound for
      // both reading and drawing.
      source->setTargetBind(FrameBuffer::FRAMEBUFFER_BIND_READ_DRAW);
      driverGl.popFrameBuffer();
    }
  }

  void RenderContext::D::resizeFrameRing(size_t count)
  {
    // The count must not be 0, because slots are found by a remainder. Callers here pass 1 to 4.
    std::vector<std::unique_ptr<FrameBuffer>> ring(count);
    const size_t oldSize = frameRing.size();
    if (oldSize > 0)
    {
      // Walks back from the latest frame and moves each buffer to the slot its frame has in the
      // new ring. Growing from 2 to 4 at frame 6 moves frame 6 from slot 0 to slot 2 and frame 5
      // from slot 1 to slot 1.
      for (uint64_t i = frameNumber;; --i)
      {
        if (uint64_t(frameNumber) - i >= oldSize)
          break;
        auto& slot = ring[i % count];
        auto& old = frameRing[i % oldSize];
        // Newer frames come first, so when the ring shrinks and two frames want the same slot, the
        // newer one keeps it.
        if (old && !slot)
          slot = std::move(old);
        // The index is unsigned, so the loop has to stop here before it wraps below 0.
        if (i == 0)
          break;
      }
    }
    for (auto& slot : ring)
    {
      if (!slot)
        slot = std::make_unique<FrameBuffer>(FrameBuffer::FRAMEBUFFER_TYPE_NORMAL);
    }
    frameRing = std::move(ring);
    const Geomi::SizeT<int> size = contextWindowSize(window);
    const int samples = window ? std::max(window->fsaaSamples(), 0) : 0;
    for (auto& buffer : frameRing)
    {
      // A buffer that already has the window's size keeps its attachments, and with them the
      // picture of its frame.
      if (buffer->size() == size)
        continue;
      buffer->setSize(size);
      buffer->setSamples(unsigned(samples));
      buffer->createRenderBufferAttachment(FrameBuffer::ATTACHMENT_COLOR0, FrameBuffer::FORMAT_RGBA);
      buffer->createRenderBufferAttachment(FrameBuffer::ATTACHMENT_DEPTH_STENCIL, FrameBuffer::FORMAT_DEPTH24_STENCIL8);
    }
  }

  void RenderContext::initPostProcess(std::vector<std::shared_ptr<PostProcessFilter>>& filters)
  {
    // Only the address of the list is kept. The caller's vector must outlive the frames of this
    // context, and filters added to it later are found by beginFrame().
    m_d->postProcessFilters = &filters;
    if (!m_d->window)
      return;
    for (size_t i = 0; i < m_d->window->areaCount(); ++i)
    {
      if (!m_d->window->isAreaSoftwareColorCorrected(int(i)))
        continue;
      Torvik::Trace::info("Enabling software color correction for area %lu", (unsigned long)i);
      // One filter serves all corrected areas, so later areas only log their message. It goes
      // straight into the chain and not into the caller's list.
      if (m_d->postProcessChain.hasFilterType(typeid(ColorCorrectionFilter)))
        continue;
      auto filter = std::make_shared<ColorCorrectionFilter>();
      // Filters with a lower order run before the colour correction.
      filter->setOrder(0x100000);
      auto postContext = std::make_shared<PostProcessContext>(filter);
      postContext->initialize(*this, contextSize());
      m_d->postProcessChain.insert(std::move(postContext));
    }
  }

  void RenderContext::postProcess()
  {
    PostProcessChain& chain = m_d->postProcessChain;
    const size_t n = chain.numEnabledFilters();
    if (n == 0)
      return;
    const Geomi::SizeT<int> size = contextSize();
    const Geomi::RectT<int> full(0, 0, size.width, size.height);

    // The first enabled filter reads its input from its own frame buffer, so the finished picture
    // is copied there before the chain starts. Binding that buffer for drawing only leaves the
    // current frame buffer as the source.
    FrameBuffer& first = (*chain.begin())->frameBuffer();
    first.setTargetBind(FrameBuffer::FRAMEBUFFER_BIND_DRAW);
    pushFrameBuffer(first);
    m_d->driver.blit(full, full, CLEARMASK_ALL, Texture::Filter(0x2600));
    popFrameBuffer();
    first.setTargetBind(FrameBuffer::FRAMEBUFFER_BIND_READ_DRAW);

    if (n > 100)
      Torvik::Trace::warning("Using over 100 post processing filters.");

    const bool direct = m_d->window && m_d->window->directRendering();
    // Each filter draws into the frame buffer of the next one, which is that filter's input. With
    // filters A, B and C, A draws into B's buffer, B into C's, and C into the window when it
    // renders directly, else into the current ring slot.
    for (auto it = chain.begin(); it != chain.end();)
    {
      // A copy of the pointer is held because the iterator moves on before the filter runs, to
      // find the target.
      const std::shared_ptr<PostProcessContext> current = *it;
      ++it;
      const FrameBuffer* target = nullptr;
      if (it != chain.end())
        target = &(*it)->frameBuffer();
      else if (direct || m_d->frameRing.empty())
        target = &m_d->windowFrameBuffer;
      else
        target = m_d->frameRing[m_d->frameNumber % m_d->frameRing.size()].get();
      pushFrameBuffer(*target);
      for (size_t i = 0; m_d->window && i < m_d->window->areaCount(); ++i)
      {
        const MultiHead::Area& area = m_d->window->area(i);
        // The viewport covers the whole window for each area and only the scissor changes. The
        // full-window quad therefore keeps the same mapping, and each pass writes just its own
        // area.
        m_d->driver.setViewport(full);
        m_d->driver.setScissor(area.viewport());
        // Lets a filter ask area() for the one being drawn. The pointer stays on the last area
        // after the loop.
        m_d->area = &area;
        current->doFilter(*this, Geomi::Matrix3f());
      }
      popFrameBuffer();
    }
  }

  void RenderContext::processFilter(std::shared_ptr<PostProcessFilter> filter, Geomi::RectT<float> rect)
  {
    if (!filter || !m_d->area || !m_d->window)
      return;
    // r: the rectangle's bounding box through the model transform.
    Geomi::RectT<float> r(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest());
    // All four corners are projected, since a rotation can make any of them the outermost. The box
    // starts inverted, so the first corner sets all its sides.
    for (const Geomi::Vector2T<float>& corner : {rect.low, Geomi::Vector2T<float>(rect.high.x, rect.low.y),
                                                 Geomi::Vector2T<float>(rect.low.x, rect.high.y), rect.high})
    {
      const Geomi::Vector2T<float> p = project(corner);
      r = Geomi::RectT<float>(std::min(r.low.x, p.x), std::min(r.low.y, p.y), std::max(r.high.x, p.x),
                              std::max(r.high.y, p.y));
    }
    const Geomi::RectT<float> a = m_d->area->graphicsBounds();
    const Geomi::RectT<float> c = r.intersection(a);
    // Less than one whole unit is left inside the area after cutting off fractions, so there is
    // nothing to draw.
    if (int(c.high.x) - int(c.low.x) < 1 || int(c.high.y) - int(c.low.y) < 1)
      return;
    const Geomi::RectT<float> w = m_d->window->graphicsBounds();
    // The filter's input covers the part of the box inside the window, which can be larger than
    // the part c inside the current area.
    const Geomi::RectT<float> q = r.intersection(w);
    const Geomi::SizeT<int> windowSize = contextSize();
    // Pixels per graphics unit: a window 1920 pixels wide with bounds 960 units wide gives 2.
    const float sx = float(windowSize.width) / w.width();
    const float sy = float(windowSize.height) / w.height();
    const Geomi::SizeT<int> size(int(sx * q.high.x - sx * q.low.x), int(sy * q.high.y - sy * q.low.y));

    std::shared_ptr<PostProcessContext> postContext = m_d->postProcessChain.get(filter);
    if (postContext)
    {
      // A filter used before keeps its context and only its buffers follow the new size. A new
      // context enters the chain, so the next call finds it.
      postContext->resize(size);
    }
    else
    {
      postContext = std::make_shared<PostProcessContext>(filter);
      postContext->initialize(*this, size);
      m_d->postProcessChain.insert(postContext);
    }

    const int x0 = int(sx * c.low.x), x1 = int(sx * c.high.x);
    const int y0 = int(sy * c.low.y), y1 = int(sy * c.high.y);
    const int h = windowSize.height;
    const int sourceX = x0 - int(sx * w.low.x);
    // Graphics y runs down from the top while frame buffer rows run up from the bottom, so y is
    // mirrored. With h = 1000, a window starting at 0 and c from 100 to 300, the source begins at
    // row 700.
    const int sourceY = h + int(sy * w.low.y) - y1;
    const int destinationX = x0 - int(sx * q.low.x);
    // The same mirroring inside the filter's buffer: if q ends at 400 and c at 300, the copy
    // starts 100 rows above the bottom.
    const int destinationY = int(sy * q.high.y) - y1;
    FrameBuffer& frameBuffer = postContext->frameBuffer();
    frameBuffer.setTargetBind(FrameBuffer::FRAMEBUFFER_BIND_DRAW);
    pushFrameBuffer(frameBuffer);
    m_d->driver.blit(Geomi::RectT<int>(sourceX, sourceY, sourceX + (x1 - x0), sourceY + (y1 - y0)),
                     Geomi::RectT<int>(destinationX, destinationY, destinationX + (x1 - x0), destinationY + (y1 - y0)),
                     CLEARMASK_ALL, Texture::Filter(0x2600));
    popFrameBuffer();
    frameBuffer.setTargetBind(FrameBuffer::FRAMEBUFFER_BIND_READ_DRAW);

    // translate(0, 1) . scale(r.w / qw, -r.h / qh) . translate((r.x0 - q.x0) / r.w, (r.y0 - q.y0) / r.h)
    const float qx0 = float(int(q.low.x)), qy0 = float(int(q.low.y));
    const float qw = float(int(q.high.x) - int(q.low.x));
    const float qh = float(int(q.high.y) - int(q.low.y));
    const float ax = r.width() / qw;
    const float ay = -r.height() / qh;
    const float tx = (r.low.x - qx0) / r.width();
    const float ty = (r.low.y - qy0) / r.height();
    // Maps the unit square of r onto the texture, which holds only q. With r from -50 to 150 and q
    // from 0 to 150, ax is 4/3 and tx is -0.25, so x = 0.25 gives 0 and x = 1 gives 1. The
    // negative ay and the added 1 turn y over to match the mirrored copy.
    const Geomi::Matrix3f textureMatrix(ax, 0, ax * tx, 0, ay, ay * ty + 1.0f, 0, 0, 1);
    // Runs after the pop, so the result is drawn into the caller's frame buffer and not into the
    // filter's input.
    postContext->doFilter(*this, textureMatrix);
  }

  const PostProcessChain& RenderContext::postProcessChain() const { return m_d->postProcessChain; }

  void RenderContext::flush()
  {
    // Shared data is uploaded first, so it is in place before the driver flushes.
    uploadSharedBuffers();
    m_d->driver.flush();
  }

  unsigned RenderContext::frameNumber() const { return m_d->frameNumber; }
  Torvik::TimeStamp RenderContext::frameTime() const { return m_d->frameTime; }

  FrameBuffer* RenderContext::presentedFrameBuffer() const
  {
    const bool direct = m_d->window && m_d->window->directRendering();
    if (direct || m_d->frameRing.empty())
      return nullptr;
    // This is the slot of the current frame, even when endFrame() was asked to show an older one.
    // The pointer is owned by the ring.
    return m_d->frameRing[m_d->frameNumber % m_d->frameRing.size()].get();
  }

  const FrameBuffer* RenderContext::currentFrameBuffer() const
  {
    return m_d->frameBuffers.empty() ? nullptr : m_d->frameBuffers.back();
  }

  size_t RenderContext::frameRingSize() const { return m_d->frameRing.size(); }

  // ---- stacks -------------------------------------------------------------

  void RenderContext::pushClipStack() { m_d->clipStacks.emplace_back(); }

  void RenderContext::popClipStack()
  {
    if (m_d->clipStacks.empty())
    {
      Torvik::Trace::error("RenderContext::popClipStack # the clip stack list is empty");
      return;
    }
    m_d->clipStacks.pop_back();
  }

  void RenderContext::pushClipRect(const Geomi::Rectangle& rectangle)
  {
    if (m_d->clipStacks.empty())
    {
      Torvik::Trace::error("RenderContext::pushClipRect # no clip stack is pushed");
      return;
    }
    m_d->clipStacks.back().push(rectangle);
  }

  void RenderContext::popClipRect()
  {
    if (m_d->clipStacks.empty())
    {
      Torvik::Trace::error("RenderContext::popClipRect # no clip stack is pushed");
      return;
    }
    m_d->clipStacks.back().pop();
  }

  // Needs at least one clip stack; isClipStackEmpty() tells whether there is one.
  const Geomi::ClipStack& RenderContext::clipStack() const { return m_d->clipStacks.back(); }
  // Tells whether the list of clip stacks is empty, not whether the top stack holds any rectangle.
  bool RenderContext::isClipStackEmpty() const { return m_d->clipStacks.empty(); }

  bool RenderContext::isVisible(const Geomi::Rectangle& rectangle) const
  {
    return m_d->clipStacks.empty() || m_d->clipStacks.back().isVisible(rectangle);
  }

  void RenderContext::pushClipMaskStack(size_t depth) { m_d->clipMaskDepths.push_back(depth); }

  void RenderContext::popClipMaskStack()
  {
    if (m_d->clipMaskDepths.empty())
    {
      Torvik::Trace::error("RenderContext::popClipMaskStack # the clip mask stack is empty");
      return;
    }
    m_d->clipMaskDepths.pop_back();
  }

  size_t RenderContext::currentClipMaskDepth() const
  {
    return m_d->clipMaskDepths.empty() ? 0 : m_d->clipMaskDepths.back();
  }

  void RenderContext::pushScissorRect(const Geomi::RectT<int>& rect)
  {
    m_d->scissors.push_back(rect);
    m_d->driver.setScissor(rect);
  }

  void RenderContext::popScissorRect()
  {
    if (m_d->scissors.empty())
    {
      Torvik::Trace::error("RenderContext::popScissorRect # the scissor stack is empty");
      return;
    }
    m_d->scissors.pop_back();
    // Restores the outer rectangle. When the last one is popped nothing is sent, so the driver
    // keeps its scissor.
    if (!m_d->scissors.empty())
      m_d->driver.setScissor(m_d->scissors.back());
  }

  Geomi::RectT<int> RenderContext::currentScissorArea() const
  {
    return m_d->scissors.empty() ? Geomi::RectT<int>() : m_d->scissors.back();
  }

  void RenderContext::pushViewport(const Geomi::RectT<int>& rect)
  {
    m_d->viewports.push_back(rect);
    m_d->driver.setViewport(rect);
  }

  void RenderContext::popViewport()
  {
    if (m_d->viewports.empty())
    {
      Torvik::Trace::error("RenderContext::popViewport # the viewport stack is empty");
      return;
    }
    m_d->viewports.pop_back();
    if (!m_d->viewports.empty())
      m_d->driver.setViewport(m_d->viewports.back());
  }

  Geomi::RectT<int> RenderContext::currentViewport() const
  {
    return m_d->viewports.empty() ? Geomi::RectT<int>() : m_d->viewports.back();
  }

  void RenderContext::pushFrameBuffer(const FrameBuffer& frameBuffer)
  {
    const int w = frameBuffer.size().width;
    const int h = frameBuffer.size().height;
    m_d->driverGl.pushFrameBuffer(frameBuffer);
    m_d->frameBuffers.push_back(&frameBuffer);
    // Drawing into the buffer starts afresh: one unit is one pixel and the model transform is the
    // identity, whatever the caller had set.
    m_d->viewTransform.pushTransform(contextPixelProjection(w, h));
    pushTransform(Geomi::Matrix4f::identity());
    // The clip rectangle goes onto the clip stack that is on top now. The same stack must be on
    // top again at popFrameBuffer(), so clip stacks pushed in between have to be popped before.
    if (!m_d->clipStacks.empty())
      m_d->clipStacks.back().push(Geomi::Rectangle(Geomi::Rectf(0.0f, 0.0f, float(w), float(h))));
    pushScissorRect(Geomi::RectT<int>(0, 0, w, h));
    pushViewport(Geomi::RectT<int>(0, 0, w, h));
    pushClipMaskStack(0);
    m_d->objectCounters.push_back(0);
  }

  void RenderContext::popFrameBuffer()
  {
    if (m_d->frameBuffers.empty())
    {
      Torvik::Trace::error("RenderContext::popFrameBuffer # the frame-buffer stack is empty");
      return;
    }
    popViewport();
    popScissorRect();
    if (!m_d->clipStacks.empty())
      m_d->clipStacks.back().pop();
    popTransform();
    m_d->viewTransform.popTransform();
    m_d->frameBuffers.pop_back();
    popClipMaskStack();
    // The base counter stays, because endFrame() and objectCounter() read the last entry without
    // checking for one.
    if (m_d->objectCounters.size() > 1)
      m_d->objectCounters.pop_back();
    m_d->driverGl.popFrameBuffer();
  }

  // Stores the product with the opacity so far, so nested pushes of 0.5 and 0.5 give 0.25 and a
  // pop restores 0.5 without a division.
  void RenderContext::pushOpacity(float o) { m_d->opacities.push_back(opacity() * o); }

  void RenderContext::popOpacity()
  {
    if (m_d->opacities.empty())
    {
      Torvik::Trace::error("RenderContext::popOpacity # the opacity stack is empty");
      return;
    }
    m_d->opacities.pop_back();
  }

  // Replaces the effective value without multiplying by the outer opacity. On an empty stack it
  // adds an entry, which stays until it is popped.
  void RenderContext::setOpacity(float o)
  {
    if (m_d->opacities.empty())
      m_d->opacities.push_back(o);
    else
      m_d->opacities.back() = o;
  }

  float RenderContext::opacity() const { return m_d->opacities.empty() ? 1.0f : m_d->opacities.back(); }

  void RenderContext::pushViewTransform(const Geomi::Matrix4T<float>& matrix)
  {
    m_d->viewTransform.pushTransform(matrix);
  }

  void RenderContext::popViewTransform()
  {
    if (m_d->viewTransform.stackSize() <= 1)
    {
      Torvik::Trace::error("RenderContext::popViewTransform # the view-transform stack holds only its base");
      return;
    }
    m_d->viewTransform.popTransform();
  }

  const Geomi::Matrix4T<float>& RenderContext::viewTransform() const { return m_d->viewTransform.transform(); }

  void RenderContext::pushViewWidget(int64_t id)
  {
    m_d->viewWidgetPath.push_back(id);
    char text[17];
    // Each id takes exactly 16 hexadecimal digits, plus the terminator in the buffer: 255 becomes
    // "00000000000000ff". popViewWidget() relies on that width when it cuts off the last 16
    // characters.
    std::snprintf(text, sizeof(text), "%016llx", (unsigned long long)id);
    m_d->viewWidgetPathId.append(text, 16);
  }

  void RenderContext::popViewWidget()
  {
    if (m_d->viewWidgetPath.empty())
    {
      Torvik::Trace::error("RenderContext::popViewWidget # the view-widget path is empty");
      return;
    }
    m_d->viewWidgetPath.pop_back();
    m_d->viewWidgetPathId.chop(16);
  }

  const std::vector<int64_t>& RenderContext::viewWidgetPath() const { return m_d->viewWidgetPath; }
  const QByteArray& RenderContext::viewWidgetPathId() const { return m_d->viewWidgetPathId; }

  void RenderContext::pushBlockObjects(uint64_t mask, bool replace)
  {
    // Unless replaced, outer blocks stay in force: pushing binary 10 over 01 gives 11, and with
    // replace it gives 10.
    if (replace || m_d->blockMasks.empty())
      m_d->blockMasks.push_back(mask);
    else
      m_d->blockMasks.push_back(mask | m_d->blockMasks.back());
  }

  void RenderContext::popBlockObjects()
  {
    if (m_d->blockMasks.empty())
    {
      Torvik::Trace::error("RenderContext::popBlockObjects # the blocked-object stack is empty");
      return;
    }
    m_d->blockMasks.pop_back();
  }

  uint64_t RenderContext::blockObjectMask() const { return m_d->blockMasks.empty() ? 0 : m_d->blockMasks.back(); }
  bool RenderContext::blockObject(uint64_t bits) const { return (blockObjectMask() & bits) != 0; }

  // ---- state forwarded to the driver --------------------------------------

  void RenderContext::setBlendMode(const BlendMode& mode) { m_d->driver.setBlendMode(mode); }
  void RenderContext::setDepthMode(const DepthMode& mode) { m_d->driver.setDepthMode(mode); }
  void RenderContext::setCullMode(const CullMode& mode) { m_d->driver.setCullMode(mode); }
  void RenderContext::setFrontFace(FaceWinding winding) { m_d->driver.setFrontFace(winding); }

  void RenderContext::setStencilMode(const StencilMode& mode)
  {
    // Kept here as well, so stencilMode() can answer without asking the driver.
    m_d->stencilMode = mode;
    m_d->driver.setStencilMode(mode);
  }

  StencilMode RenderContext::stencilMode() const { return m_d->stencilMode; }

  void RenderContext::setRenderBuffers(bool color, bool depth, bool stencil)
  {
    m_d->driver.setRenderBuffers(color, depth, stencil);
  }

  void RenderContext::setDefaultState() { m_d->driver.setDefaultState(); }
  void RenderContext::setDrawBuffers(const std::vector<unsigned>& buffers) { m_d->driver.setDrawBuffers(buffers); }
  void RenderContext::setDefaultDrawBuffers() { m_d->driver.setDrawBuffers({0x402u, GL_BACK_LEFT}); }
  void RenderContext::enableClipPlanes(const QList<int>& planes) { m_d->driver.enableClipDistance(planes); }
  void RenderContext::disableClipPlanes(const QList<int>& planes) { m_d->driver.disableClipDistance(planes); }

  void RenderContext::clear(ClearMask mask, const Torvik::ColorPMA& color, double depth, int stencil)
  {
    m_d->driver.clear(mask, color, depth, stencil);
  }

  void RenderContext::blit(const Geomi::RectT<int>& source, const Geomi::RectT<int>& destination, ClearMask mask,
                           Texture::Filter filter)
  {
    m_d->driver.blit(source, destination, mask, filter);
  }

  // ---- queries ------------------------------------------------------------

  RenderDriver& RenderContext::renderDriver() const { return m_d->driver; }
  StateGL& RenderContext::stateGl() const { return m_d->driverGl.stateGl(); }
  BufferGL& RenderContext::handle(const Buffer& buffer) { return m_d->driverGl.handle(buffer); }
  FrameBufferGL& RenderContext::handle(const FrameBuffer& frameBuffer) { return m_d->driverGl.handle(frameBuffer); }
  // The first request for a program compiles and links it, so this call can be slow and needs a
  // current GL context.
  ProgramGL& RenderContext::handle(const Program& program) { return m_d->driverGl.handle(program); }
  RenderBufferGL& RenderContext::handle(const RenderBuffer& renderBuffer) { return m_d->driverGl.handle(renderBuffer); }
  TextureGL& RenderContext::handle(const Texture& texture) { return m_d->driverGl.handle(texture); }

  VertexArrayGL& RenderContext::handle(const VertexArray& vertexArray, ProgramGL* program)
  {
    return m_d->driverGl.handle(vertexArray, program);
  }

  TextureGL* RenderContext::findHandle(const Texture& texture) { return m_d->driverGl.findHandle(texture); }
  int RenderContext::availableGPUMemory() const { return m_d->driver.availableGPUMemory(); }
  int RenderContext::maximumGPUMemory() const { return m_d->driver.maximumGPUMemory(); }

  bool RenderContext::isOpenGLExtensionSupported(const QByteArray& name) const
  {
    return m_d->driverGl.isOpenGLExtensionSupported(name);
  }

  unsigned RenderContext::maxTextureSize() const { return m_d->maxTextureSize; }
  size_t RenderContext::recursionLimit() const { return m_d->recursionLimit; }
  void RenderContext::setRecursionLimit(size_t limit) { m_d->recursionLimit = limit; }
  const Geomi::RectT<float>& RenderContext::audioPanningArea() const { return m_d->audioPanningArea; }
  void RenderContext::setAudioPanningArea(const Geomi::RectT<float>& area) { m_d->audioPanningArea = area; }
  uint64_t RenderContext::renderCounter() const { return m_d->renderCounter; }
  void RenderContext::addRenderCounter() { ++m_d->renderCounter; }
  uint64_t RenderContext::unfinishedRenderCounter() const { return m_d->unfinishedRenderCounter; }
  void RenderContext::addUnfinishedRenderCounter() { ++m_d->unfinishedRenderCounter; }

  DxInterop* RenderContext::dxInteropApi()
  {
    if (glVersion()[0] == "Intel")
      return nullptr;
    // Initialisation is requested on each call, and null is returned when it fails, so callers
    // must check the result.
    return m_d->dxInterop.init() ? &m_d->dxInterop : nullptr;
  }

  // Counts for the innermost pushed frame buffer, since pushFrameBuffer() starts a new counter at
  // 0.
  int RenderContext::objectCounter() const { return m_d->objectCounters.back(); }
  float RenderContext::depthIncrement() const { return m_d->depthIncrement; }
}
