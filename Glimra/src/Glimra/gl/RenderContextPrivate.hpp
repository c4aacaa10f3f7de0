// Glimra/gl/RenderContextPrivate.hpp - the render context's state, shared by
// its source files (frames and stacks, draw commands, shapes). Not API.
#pragma once

#include <Glimra/gl/DxInterop.hpp>
#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/Program.hpp>
#include <Glimra/render/VertexArray.hpp>

#include <Geomi/ClipStack.hpp>
#include <Geomi/RectT.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>

#include <array>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace Glimra
{
  class Image;

  struct RenderContext::D
  {
    D(RenderDriver& driver, const MultiHead::Window* window);

    /// Ring resize: carries frames over by number and sizes new buffers.
    void resizeFrameRing(size_t count);
    void present(unsigned requested);
    SharedBuffer& findSharedBuffer(size_t elementSize, size_t count, Buffer::Type type);

    RenderDriver& driver;
    RenderDriverGL& driverGl;

    size_t recursionLimit = 4;
    std::vector<size_t> clipMaskDepths;
    std::deque<Geomi::ClipStack> clipStacks;
    std::vector<int64_t> viewWidgetPath;
    QByteArray viewWidgetPathId;
    uint64_t renderCounter = 0;
    uint64_t unfinishedRenderCounter = 0;
    unsigned frameNumber = 0;
    const MultiHead::Area* area = nullptr;
    const MultiHead::Window* window = nullptr;
    Transformer viewTransform;
    bool initialized = false;
    std::vector<Geomi::RectT<int>> viewports;
    std::vector<Geomi::RectT<int>> scissors;
    std::vector<uint64_t> blockMasks;

    // Draw commands: pools by element size, the index list, the vertex-array
    // cache keyed by (vertex buffer id, index buffer id or 0, program).
    std::map<size_t, std::list<SharedBuffer>> vertexPools;
    std::map<size_t, std::list<SharedBuffer>> uniformPools;
    std::list<SharedBuffer> indexPool;
    std::map<std::tuple<uint64_t, uint64_t, ProgramGL*>, std::unique_ptr<VertexArray>> vertexArrays;
    int uniformAlignment = 0;
    float depthIncrement = -1e-5f;
    std::vector<int32_t> objectCounters{0};
    Program basic, tex, trilinear, font, spline, roundedRect;

    StencilMode stencilMode;
    bool postProcessingActive = false;
    FrameBuffer windowFrameBuffer{FrameBuffer::FRAMEBUFFER_TYPE_WINDOW};
    std::vector<std::unique_ptr<FrameBuffer>> frameRing;
    std::vector<float> opacities;
    std::vector<const FrameBuffer*> frameBuffers;
    Torvik::TimeStamp frameTime;
    unsigned maxTextureSize = 1024;
    Geomi::RectT<float> audioPanningArea{-3.4028235e38f, -3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    DxInterop dxInterop;
    /// Dashed-line images by step 0 to 128, made on first use.
    std::array<std::unique_ptr<Image>, 129> dashedLines;
  };
}
