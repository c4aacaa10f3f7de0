// The render context's command factory: depths, shared blocks and their
// growth, uniform alignment, translucency of shape commands, and the
// built-in programs with their uniform block sizes.
#include "gl/RenderContextFixture.hpp"

#include <Glimra/gl/CommandBuffersGL.hpp>
#include <Glimra/gl/ProgramGL.hpp>
#include <Glimra/gl/RenderContextPrivate.hpp>
#include <Glimra/gl/RenderDriverGLPrivate.hpp>
#include <Glimra/gl/Style.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <TestSupport/LogCapture.hpp>

#include <Geomi/Vector2T.hpp>

#include <cmath>

namespace Glimra
{
  /// Reaches the context's private command factory for these tests.
  class RenderContextTestAccess
  {
  public:
    explicit RenderContextTestAccess(RenderContext& context) : m_context(context) {}

    RenderCommand& command(int vertices, size_t vertexSize, size_t uniformSize, float& depth, int indices = 0)
    {
      unsigned* indexOut = nullptr;
      void* vertexOut = nullptr;
      void* uniformOut = nullptr;
      return m_context.createRenderCommand(false, indices, vertices, vertexSize, uniformSize, indexOut, vertexOut,
                                           uniformOut, depth, m_context.basicShader(), nullptr, nullptr);
    }

    std::pair<void*, RenderContext::SharedBuffer*> shared(size_t elementSize, size_t count, Buffer::Type type,
                                                          unsigned& first)
    {
      return m_context.sharedBuffer(elementSize, count, type, first);
    }

    size_t alignUniform(size_t bytes) const { return m_context.alignUniform(bytes); }
    void setAlignment(int alignment) { m_context.m_d->uniformAlignment = alignment; }
    int alignment() const { return m_context.uniformBufferOffsetAlignment(); }

  private:
    RenderContext& m_context;
  };
}

namespace
{
  class RenderContextCommands : public GlimraGLTest::RenderContextFixture
  {
  protected:
    void SetUp() override
    {
      RenderContextFixture::SetUp();
      setDirectRendering(true);
      makeContext();
    }

    Glimra::CommandBuffersGL& commands() { return *driver->d().commands; }
  };

  // The first command of a frame lies at 0.99999, each later one 1e-5 in
  // front; the step follows the previous frame's command count.
  TEST_F(RenderContextCommands, DepthsAndIncrements)
  {
    Glimra::RenderContextTestAccess access(*renderContext);
    std::vector<float> depths(3);
    drawFrame([&](Glimra::RenderContext&) {
      for (float& depth : depths)
        access.command(4, 8, 148, depth);
    });
    EXPECT_FLOAT_EQ(depths[0], 0.99999f);
    EXPECT_FLOAT_EQ(depths[1], 0.99999f - 1e-5f);
    EXPECT_FLOAT_EQ(depths[2], 0.99999f - 2e-5f);

    struct Row
    {
      const char* name;
      int commands;
      float increment;
    };
    for (const Row& row : {Row{"20,000 commands", 20000, -1.0f / 20000.0f}, Row{"3 commands", 3, -1.0f / 10000.0f}})
    {
      SCOPED_TRACE(row.name);
      renderContext->beginFrame(Torvik::TimeStamp(), 2);
      float depth = 0.0f;
      for (int i = 0; i < row.commands; ++i)
        access.command(4, 8, 148, depth);
      EXPECT_EQ(renderContext->objectCounter(), row.commands);
      renderContext->endFrame(2);
      EXPECT_FLOAT_EQ(renderContext->depthIncrement(), row.increment);
      EXPECT_EQ(renderContext->objectCounter(), 0);
    }
  }

  // Draws of one vertex size share a block and continue its vertices; a
  // reservation over 1 MiB makes a block of exactly its size, the next block
  // of a list is at least 2 MiB.
  TEST_F(RenderContextCommands, SharedBlocks)
  {
    Glimra::RenderContextTestAccess access(*renderContext);
    renderContext->beginFrame(Torvik::TimeStamp(), 1);
    float depth = 0.0f;
    const uint32_t firstOffset = access.command(4, 16, 148, depth).vertexOffset;
    const uint32_t secondOffset = access.command(6, 16, 148, depth).vertexOffset;
    EXPECT_EQ(secondOffset, firstOffset + 4);

    const size_t big = 1048576 + 4096;
    unsigned first = 99;
    auto [bytes, block] = access.shared(1, big, Glimra::Buffer::BUFFER_VERTEX, first);
    EXPECT_NE(bytes, nullptr);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(block->buffer.dataSize(), big);
    auto [moreBytes, second] = access.shared(1, 16, Glimra::Buffer::BUFFER_VERTEX, first);
    EXPECT_NE(second, block);
    EXPECT_NE(moreBytes, nullptr);
    EXPECT_GE(second->buffer.dataSize(), 2u * 1048576u);
    renderContext->endFrame(1);
  }

  // Uniform blocks are rounded up to the alignment and laid end to end.
  TEST_F(RenderContextCommands, UniformAlignment)
  {
    Glimra::RenderContextTestAccess access(*renderContext);
    EXPECT_EQ(access.alignment(), driver->uniformBufferOffsetAlignment());
    struct Row
    {
      const char* name;
      int alignment;
      size_t aligned;
    };
    // The tests run on llvmpipe, whose alignment is 16; 256 is a test value.
    EXPECT_EQ(access.alignment(), 16);
    for (const Row& row : {Row{"alignment 16", 16, 160}, Row{"alignment 256", 256, 256}})
    {
      SCOPED_TRACE(row.name);
      access.setAlignment(row.alignment);
      EXPECT_EQ(access.alignUniform(148), row.aligned);
      renderContext->beginFrame(Torvik::TimeStamp(), 1);
      float depth = 0.0f;
      for (uint32_t i = 0; i < 3; ++i)
      {
        const Glimra::RenderCommand& command = access.command(4, 8, 148, depth);
        EXPECT_EQ(command.uniformOffsetBytes, i * row.aligned);
        EXPECT_EQ(command.uniformSizeBytes, row.aligned);
      }
      renderContext->endFrame(1);
    }
  }

  // A shape command is translucent by its style's flag or by the opacity,
  // with an opaque program and colour.
  TEST_F(RenderContextCommands, TranslucentByStyleOrOpacity)
  {
    struct Row
    {
      const char* name;
      bool styleFlag;
      float opacity;
      bool translucent;
    };
    for (const Row& row : {Row{"opaque", false, 1.0f, false}, Row{"style flag", true, 1.0f, true},
                           Row{"opacity 0.5", false, 0.5f, true}})
    {
      SCOPED_TRACE(row.name);
      size_t translucent = 0;
      size_t opaque = 0;
      drawFrame([&](Glimra::RenderContext& rc) {
        rc.pushOpacity(row.opacity);
        Glimra::Style style;
        style.setFillColor(1.0f, 1.0f, 1.0f, 1.0f);
        style.setTranslucent(row.styleFlag);
        rc.drawRect(Geomi::Vector2T<float>(0, 0), Geomi::Vector2T<float>(4, 4), style);
        translucent = commands().translucent.size();
        opaque = commands().opaque.size();
        rc.popOpacity();
      });
      EXPECT_EQ(translucent, row.translucent ? 1u : 0u);
      EXPECT_EQ(opaque, row.translucent ? 0u : 1u);
    }
  }

  // Every built-in program links without a warning, and its uniform block
  // has the layout the draw calls write: the depth (and the blend factor) at
  // their offsets, and the block's bytes, which std140 rounds up to whole
  // 16-byte units on this GL (148 -> 160, 152 -> 160, 196 -> 208).
  TEST_F(RenderContextCommands, BuiltInProgramsLink)
  {
    struct Row
    {
      const char* name;
      const Glimra::Program& program;
      int layoutBytes;
      const char* lastMember;
      int lastOffset;
    };
    Glimra::RenderContext& rc = *renderContext;
    const Row rows[] = {{"basic", rc.basicShader(), 148, "depth", 144},
                        {"tex", rc.texShader(), 148, "depth", 144},
                        {"trilinear", rc.trilinearTexShader(), 152, "blend", 148},
                        {"font", rc.fontShader(), 196, "depth", 192},
                        {"spline", rc.splineShader(), 148, "depth", 144},
                        {"rounded-rect", rc.roundedRectShader(), 176, "depth", 172}};
    TestSupport::LogCapture log;
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(row.program.shaderCount(), 2u);
      Glimra::ProgramGL& program = driver->handle(row.program);
      ASSERT_TRUE(program.isLinked());
      GLint blocks = 0;
      gl().glGetProgramiv(program.handle(), GL_ACTIVE_UNIFORM_BLOCKS, &blocks);
      ASSERT_EQ(blocks, 1);
      GLint size = 0;
      gl().glGetActiveUniformBlockiv(program.handle(), 0, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
      EXPECT_EQ(size, (row.layoutBytes + 15) / 16 * 16);
      const GLchar* name = row.lastMember;
      GLuint index = GL_INVALID_INDEX;
      gl().glGetUniformIndices(program.handle(), 1, &name, &index);
      ASSERT_NE(index, GL_INVALID_INDEX);
      GLint offset = -1;
      gl().glGetActiveUniformsiv(program.handle(), 1, &index, GL_UNIFORM_OFFSET, &offset);
      EXPECT_EQ(offset, row.lastOffset);
    }
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING), QStringList());
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList());
  }
}
