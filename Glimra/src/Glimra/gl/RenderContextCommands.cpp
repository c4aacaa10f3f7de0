// RenderContextCommands.cpp - the render context's command factory, its shared
// vertex, index and uniform buffers, the built-in programs and the shape
// family's common command.
#include <Glimra/gl/RenderContext.hpp>

#include <Glimra/gl/BufferGL.hpp>
#include <Glimra/gl/RenderContextPrivate.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/Style.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/render/Shader.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector4T.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/log/Trace.hpp>

#include <cmath>
#include <cstring>

namespace Glimra
{
  namespace
  {
    // Turns draw requests into driver commands whose vertices, indices and uniforms are first
    // written to client copies of shared blocks. The shape helper goes through the general command
    // factory, which reserves space in those blocks, reuses a vertex array for the same buffers
    // and program, and takes the next depth. Callers fill the returned pointers before the upload
    // sends the reserved bytes and rewinds the blocks. The reservation counts and the innermost
    // object counter are shared by all draws, so the order of calls decides both buffer offsets
    // and depth.
    constexpr uint64_t sharedMinimumBlockBytes = 1048576;

    struct BuiltInProgramFiles
    {
      const char* vertex;
      const char* fragment;
    };

    // A shader that fails to load is logged and the set-up goes on, so the program still gets its
    // vertex description and flags. The translucent flag matters later: createShapeCommand records
    // every draw of such a program as translucent, whatever its colour.
    void loadBuiltInProgram(Program& program, const BuiltInProgramFiles& files, const VertexDescription& description,
                            bool sampleShading, bool translucent)
    {
      const QString root = QStringLiteral("brimwork:Glimra/GLSL150/");
      if (!program.loadShader(root + QLatin1String(files.vertex), Shader::VERTEX))
        Torvik::Trace::error("RenderContext::RenderContext # could not load the shader \"%s\"", files.vertex);
      if (!program.loadShader(root + QLatin1String(files.fragment), Shader::FRAGMENT))
        Torvik::Trace::error("RenderContext::RenderContext # could not load the shader \"%s\"", files.fragment);
      program.setVertexDescription(description);
      if (sampleShading)
        program.setSampleShading(1.0f);
      program.setTranslucency(translucent);
    }

    void writeContextMatrix(float* out, const Geomi::Matrix4f& m)
    {
      // Row-major in memory; GLSL wants columns.
      const Geomi::Matrix4f t = m.transposed();
      std::memcpy(out, t.data(), 16 * sizeof(float));
    }
  }

  void RenderContext::loadBuiltInPrograms()
  {
    // Each description is a copy of a shorter one with one attribute added, so the position comes
    // first in all four. Vertex data written for a program has to follow the same attribute order.
    VertexDescription position;
    position.addAttribute<Geomi::Vector2T<float>>(QStringLiteral("vertex_position"));
    VertexDescription positionUv = position;
    positionUv.addAttribute<Geomi::Vector2T<float>>(QStringLiteral("vertex_uv"));
    VertexDescription font = positionUv;
    font.addAttribute<float>(QStringLiteral("vertex_invsize"));
    VertexDescription spline = position;
    spline.addAttribute<Geomi::Vector4T<float>>(QStringLiteral("vertex_color"));

    loadBuiltInProgram(m_d->basic, {"basic.vs", "basic.fs"}, position, false, false);
    loadBuiltInProgram(m_d->tex, {"tex.vs", "tex.fs"}, positionUv, true, false);
    loadBuiltInProgram(m_d->trilinear, {"trilinear_filtering.vs", "trilinear_filtering.fs"}, positionUv, true, false);
    loadBuiltInProgram(m_d->font, {"distance_field.vs", "distance_field.fs"}, font, true, false);
    loadBuiltInProgram(m_d->spline, {"spline2.vs", "spline.fs"}, spline, false, false);
    loadBuiltInProgram(m_d->roundedRect, {"rounded-rect.vs", "rounded-rect.fs"}, positionUv, true, true);
  }

  const Program& RenderContext::basicShader() const { return m_d->basic; }
  const Program& RenderContext::texShader() const { return m_d->tex; }
  const Program& RenderContext::trilinearTexShader() const { return m_d->trilinear; }
  const Program& RenderContext::fontShader() const { return m_d->font; }
  const Program& RenderContext::splineShader() const { return m_d->spline; }
  const Program& RenderContext::roundedRectShader() const { return m_d->roundedRect; }

  // Rounds a block size up to a multiple of the alignment: with 256, 144 bytes become 256 and 300
  // become 512. An alignment of 0 or less leaves the size as it is. The result also selects the
  // uniform pool, which keeps offsets in that pool on multiples of it.
  size_t RenderContext::alignUniform(size_t bytes) const
  {
    const int alignment = m_d->uniformAlignment;
    if (alignment <= 0)
      return bytes;
    return size_t(uint64_t(std::ceil(float(bytes) / float(alignment)) * float(alignment)));
  }

  int RenderContext::uniformBufferOffsetAlignment() const { return m_d->uniformAlignment; }

  // First fit within one pool. Vertex and uniform pools are separate for each element size, so a
  // block's reserved count stays a whole number of elements; index data has a single pool. A
  // request for 0 bytes fits the first block there is.
  RenderContext::SharedBuffer& RenderContext::D::findSharedBuffer(size_t elementSize, size_t count, Buffer::Type type)
  {
    const uint64_t bytes = uint64_t(elementSize) * count;
    std::list<SharedBuffer>& list = type == Buffer::BUFFER_INDEX    ? indexPool
                                    : type == Buffer::BUFFER_VERTEX ? vertexPools[elementSize]
                                                                    : uniformPools[elementSize];
    // The minimum starts at 1 MiB and doubles for each block without room, which keeps the number
    // of blocks small. After full blocks of 1 and 2 MiB the next has 4 MiB, unless the request
    // itself is larger.
    uint64_t minimum = sharedMinimumBlockBytes;
    for (SharedBuffer& block : list)
    {
      if (block.buffer.dataSize() - block.reserved >= bytes)
        return block;
      minimum *= 2;
    }
    // The pool is a std::list, so adding a block leaves references and data pointers to the
    // earlier ones valid; callers hold both while they reserve more.
    SharedBuffer& block = list.emplace_back();
    block.type = type;
    block.buffer.setData(nullptr, size_t(std::max(bytes, minimum)), Buffer::USAGE_STREAM_DRAW, 0);
    // The context uploads these blocks itself at its flush.
    block.buffer.setGeneration(0);
    // Zeroed only here. Space reused after an upload still holds the bytes of earlier draws, so a
    // caller must write everything its shader reads.
    block.data.assign(size_t(block.buffer.dataSize()), 0);
    return block;
  }

  // With 48 bytes reserved and 16-byte elements, the first element is 3, and reserving 4 more
  // moves the count to 112. No alignment is applied here, so a uniform caller has to pass a size
  // that is already aligned.
  std::pair<void*, RenderContext::SharedBuffer*> RenderContext::sharedBuffer(size_t elementSize, size_t elementCount,
                                                                             Buffer::Type type, unsigned& firstElement)
  {
    SharedBuffer& block = m_d->findSharedBuffer(elementSize, elementCount, type);
    firstElement = elementSize > 0 ? unsigned(block.reserved / elementSize) : 0;
    void* at = block.data.data() + block.reserved;
    block.reserved += uint64_t(elementSize) * elementCount;
    return {at, &block};
  }

  void RenderContext::uploadSharedBuffers()
  {
    // Only the reserved front part is sent. Setting the count back to 0 keeps the block and its
    // memory for the next frame, but new reservations then overwrite the old data, so pointers
    // handed out earlier must no longer be written through.
    auto upload = [this](SharedBuffer& block) {
      if (block.reserved == 0)
        return;
      m_d->driverGl.handle(block.buffer).upload(block.type, 0, size_t(block.reserved), block.data.data());
      block.reserved = 0;
    };
    for (SharedBuffer& block : m_d->indexPool)
      upload(block);
    for (auto& [size, list] : m_d->vertexPools)
    {
      for (SharedBuffer& block : list)
        upload(block);
    }
    for (auto& [size, list] : m_d->uniformPools)
    {
      for (SharedBuffer& block : list)
        upload(block);
    }
  }

  // Later draws get smaller depths. With an increment of -0.0001 the counters 0, 1 and 2 give
  // 0.99999, 0.99989 and 0.99979. The stack of object counters must not be empty here.
  float RenderContext::nextDepth()
  {
    int32_t& counter = m_d->objectCounters.back();
    const float depth = float(counter) * m_d->depthIncrement + 0.99999f;
    ++counter;
    return depth;
  }

  RenderCommand& RenderContext::createRenderCommand(bool translucent, int indexCount, int vertexCount,
                                                    size_t vertexSize, size_t uniformSize, unsigned*& indices,
                                                    void*& vertices, void*& uniforms, float& depth,
                                                    const Program& program,
                                                    const std::map<QByteArray, const Texture*>* textures,
                                                    const std::map<QByteArray, ShaderUniform>* uniformMap)
  {
    const size_t aligned = alignUniform(uniformSize);
    // A negative vertex count is treated as 0 and so reserves nothing.
    const size_t vertexElements = size_t(std::max(vertexCount, 0));

    SharedBuffer& vertexBlock = m_d->findSharedBuffer(vertexSize, vertexElements, Buffer::BUFFER_VERTEX);
    const unsigned firstVertex = vertexSize > 0 ? unsigned(vertexBlock.reserved / vertexSize) : 0;
    vertices = vertexBlock.data.data() + vertexBlock.reserved;
    vertexBlock.reserved += uint64_t(vertexSize) * vertexElements;

    SharedBuffer& uniformBlock = m_d->findSharedBuffer(aligned, 1, Buffer::BUFFER_UNIFORM);
    uniforms = uniformBlock.data.data() + uniformBlock.reserved;
    // The offset is in bytes, while the vertex and index offsets of the command count elements.
    // The division is guarded because a uniform size of 0 is allowed and gives offset 0.
    const uint64_t uniformOffset = aligned > 0 ? (uniformBlock.reserved / aligned) * aligned : 0;
    uniformBlock.reserved += aligned;

    SharedBuffer* indexBlock = nullptr;
    if (indexCount > 0)
      indexBlock = &m_d->findSharedBuffer(4, size_t(indexCount), Buffer::BUFFER_INDEX);

    ProgramGL* programGl = &m_d->driverGl.handle(program);
    // One vertex array serves every draw with the same vertex block, index block and program,
    // since the place inside the blocks travels in the command's offsets. The program is part of
    // the key because its vertex description shapes the binding; 0 stands for no index block.
    const auto key = std::make_tuple(uint64_t(vertexBlock.buffer.resourceId()),
                                     indexBlock ? uint64_t(indexBlock->buffer.resourceId()) : uint64_t(0), programGl);
    std::unique_ptr<VertexArray>& vertexArray = m_d->vertexArrays[key];
    if (!vertexArray)
    {
      vertexArray = std::make_unique<VertexArray>();
      vertexArray->addBinding(vertexBlock.buffer, program.vertexDescription());
      if (indexBlock)
        vertexArray->setIndexBuffer(indexBlock->buffer);
    }

    RenderCommand& command =
      m_d->driver.createRenderCommand(translucent, *vertexArray, uniformBlock.buffer, program, textures, uniformMap);
    if (indexBlock)
    {
      // The pointer and the offset are taken before the reservation grows. With 24 bytes reserved,
      // the command starts at index 6.
      indices = reinterpret_cast<unsigned*>(indexBlock->data.data() + indexBlock->reserved);
      command.offset = uint32_t(indexBlock->reserved / 4);
      indexBlock->reserved += 4 * uint64_t(indexCount);
    }
    else
    {
      indices = nullptr;
      command.offset = 0;
    }
    // Counts indices for an indexed draw and vertices otherwise; `indexed` tells which of the two
    // applies.
    command.primitiveCount = indexBlock ? uint64_t(indexCount) : uint64_t(vertexElements);
    command.indexed = indexBlock != nullptr;
    command.vertexOffset = firstVertex;
    command.uniformOffsetBytes = uint32_t(uniformOffset);
    command.uniformSizeBytes = uint32_t(aligned);
    depth = nextDepth();
    return command;
  }

  RenderCommand& RenderContext::createRenderCommand(bool translucent, const VertexArray& vertexArray,
                                                    const Buffer& uniformBuffer, float& depth, const Program& program,
                                                    const std::map<QByteArray, const Texture*>* textures,
                                                    const std::map<QByteArray, ShaderUniform>* uniformMap)
  {
    RenderCommand& command =
      m_d->driver.createRenderCommand(translucent, vertexArray, uniformBuffer, program, textures, uniformMap);
    // These draws take their depth from the same counter as those in the shared buffers, so both
    // kinds stay in call order.
    depth = nextDepth();
    return command;
  }

  MultiDrawCommand& RenderContext::createMultiDrawCommand(bool translucent, int drawCount,
                                                          const VertexArray& vertexArray, const Buffer& uniformBuffer,
                                                          float& depth, const Program& program,
                                                          const std::map<QByteArray, const Texture*>* textures,
                                                          const std::map<QByteArray, ShaderUniform>* uniformMap)
  {
    MultiDrawCommand& command = m_d->driver.createMultiDrawCommand(translucent, drawCount, vertexArray, uniformBuffer,
                                                                   program, textures, uniformMap);
    // The whole multi-draw takes one depth step, however large `drawCount` is.
    depth = nextDepth();
    return command;
  }

  void* RenderContext::mapBufferBytes(const Buffer& buffer, Buffer::Type type, int offset, size_t length,
                                      Torvik::FlagsT<Buffer::MapAccess> access)
  {
    return m_d->driver.mapBuffer(buffer, type, offset, length, access);
  }

  void RenderContext::unmapBuffer(const Buffer& buffer, Buffer::Type type, int offset, size_t length)
  {
    m_d->driver.unmapBuffer(buffer, type, offset, length);
  }

  // Passes straight to the driver: unlike the command factories, it takes no depth step and
  // reserves no shared space.
  void RenderContext::draw(PrimitiveType type, unsigned offset, unsigned count)
  {
    m_d->driver.draw(type, offset, count);
  }

  void RenderContext::drawIndexed(PrimitiveType type, unsigned offset, unsigned count)
  {
    m_d->driver.drawIndexed(type, offset, count);
  }

  // `blockSize` must cover the 144 bytes of two matrices and a colour, as well as the 4 bytes of
  // depth at `depthOffset`. The caller still has to fill the returned vertices, and any extra
  // block fields through `blockOut`.
  void* RenderContext::createShapeCommand(PrimitiveType type, int vertexCount, size_t vertexSize,
                                          const Torvik::ColorPMA& color, const Program& program, const Style* style,
                                          size_t blockSize, size_t depthOffset, void** blockOut)
  {
    const float o = opacity();
    // Any one reason is enough: an opaque colour under opacity 0.5 gives 0.5 and is recorded as
    // translucent.
    const bool translucent = program.translucent() || o * color.alpha() < 1.0f || (style && style->translucent());
    unsigned* indices = nullptr;
    void* vertices = nullptr;
    void* uniforms = nullptr;
    float depth = 0.0f;
    RenderCommand& command =
      createRenderCommand(translucent, 0, vertexCount, vertexSize, blockSize, indices, vertices, uniforms, depth,
                          program, style ? style->textures() : nullptr, style ? style->fillShaderUniforms() : nullptr);
    command.primitiveSize = 1.0f;
    command.primitiveType = type;
    // Indexed in floats: the view matrix takes 0 to 15, the model matrix 16 to 31 and the colour
    // 32 to 35. Opacity scales all four channels, not alpha alone.
    auto* block = static_cast<float*>(uniforms);
    writeContextMatrix(block, m_d->viewTransform.transform());
    writeContextMatrix(block + 16, transform());
    block[32] = color.red() * o;
    block[33] = color.green() * o;
    block[34] = color.blue() * o;
    block[35] = color.alpha() * o;
    // `depthOffset` is in bytes, hence the byte pointer instead of the float one used above.
    std::memcpy(static_cast<uint8_t*>(uniforms) + depthOffset, &depth, sizeof(float));
    if (blockOut)
      *blockOut = uniforms;
    return vertices;
  }
}
