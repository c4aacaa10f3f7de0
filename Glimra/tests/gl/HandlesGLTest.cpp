// The driver's GL objects: their release by age and by destruction, buffer
// maps that grow the storage, and GL errors turned into log lines.
#include "gl/DriverFixture.hpp"

#include <Glimra/gl/BufferGL.hpp>
#include <Glimra/gl/FrameBufferGL.hpp>
#include <Glimra/gl/GLErrors.hpp>
#include <Glimra/gl/TextureGL.hpp>
#include <Glimra/gl/VertexArrayGL.hpp>
#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/Texture.hpp>
#include <Glimra/render/VertexArray.hpp>

#include <Geomi/Vector2T.hpp>
#include <TestSupport/LogCapture.hpp>

#include <optional>

namespace
{
  using GlimraGLTest::DriverFixture;

  Torvik::TimeStamp handlesSecondsBefore(Torvik::TimeStamp time, double seconds)
  {
    return Torvik::TimeStamp(time.value() - int64_t(seconds * double(Torvik::TimeStamp::FRACTIONS_PER_SECOND)));
  }

  class HandlesGL : public DriverFixture
  {};

  // Whole idle seconds must exceed the expiration: 3.5 s of 3 stays, 4.0 goes;
  // expiration 0 never goes by age.
  TEST_F(HandlesGL, TextureExpiresByWholeSeconds)
  {
    struct Row
    {
      unsigned expiration;
      double idleSeconds;
      bool survives;
    };
    for (const Row& row : {Row{3, 3.5, true}, Row{3, 4.0, false}, Row{3, 3.0, true}, Row{0, 3600.0, true}})
    {
      Glimra::Texture texture;
      texture.setExpiration(row.expiration);
      texture.setData(4, 4, Glimra::PixelFormat::rgbaUByte(true), nullptr);
      Glimra::TextureGL& object = driver->handle(texture);
      EXPECT_EQ(object.expiration(), int32_t(row.expiration));
      object.setLastUsed(handlesSecondsBefore(state().frameTime, row.idleSeconds));
      driver->preFrame();
      EXPECT_EQ(driver->findHandle(texture) != nullptr, row.survives)
        << row.expiration << " s after " << row.idleSeconds << " s idle";
    }
  }

  // A texture destroyed while a frame buffer holds its object is only marked;
  // it goes at the first pass after the frame buffer let it go.
  TEST_F(HandlesGL, DestroyedAttachedTextureGoesAfterDetach)
  {
    Glimra::FrameBuffer frameBuffer(Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL);
    frameBuffer.setSize({8, 8});
    std::optional<Glimra::Texture> texture(std::in_place);
    texture->setExpiration(0);
    frameBuffer.attach(GL_COLOR_ATTACHMENT0, *texture);
    Glimra::FrameBufferGL& frameBufferGL = driver->handle(frameBuffer);
    Glimra::TextureGL* textureGL = driver->findHandle(*texture);
    ASSERT_NE(textureGL, nullptr);
    const GLuint name = textureGL->handle();
    EXPECT_EQ(textureGL->busy(), 1);
    frameBufferGL.bind();
    EXPECT_EQ(gl().glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));

    texture.reset();
    driver->preFrame();
    // Still attached: marked, not deleted.
    EXPECT_TRUE(textureGL->releaseRequested());
    EXPECT_EQ(textureGL->busy(), 1);
    EXPECT_TRUE(gl().glIsTexture(name));

    // Another texture takes the attachment point: the first is let go.
    Glimra::Texture replacement;
    replacement.setExpiration(0);
    frameBuffer.attach(GL_COLOR_ATTACHMENT0, replacement);
    driver->handle(frameBuffer);
    EXPECT_EQ(textureGL->busy(), 0);
    EXPECT_TRUE(gl().glIsTexture(name));
    driver->preFrame();
    EXPECT_FALSE(gl().glIsTexture(name));
    EXPECT_NE(driver->findHandle(replacement), nullptr);
  }

  // A binding or index buffer whose resource is gone is skipped with a
  // warning; the array is still made and bound.
  TEST_F(HandlesGL, VertexArrayWithGoneBuffers)
  {
    Glimra::VertexDescription description;
    description.addAttribute<Geomi::Vector2T<float>>("position");
    Glimra::VertexArray array;
    Glimra::RenderResource::Id vertexId = 0;
    Glimra::RenderResource::Id indexId = 0;
    {
      Glimra::Buffer vertices;
      Glimra::Buffer indices;
      vertexId = vertices.resourceId();
      indexId = indices.resourceId();
      array.addBinding(vertices, description);
      array.setIndexBuffer(indices);
    }
    TestSupport::LogCapture log;
    Glimra::VertexArrayGL& object = driver->handle(array, nullptr);
    EXPECT_EQ(object.generation(), array.generation());
    EXPECT_EQ(
      log.texts(Torvik::Trace::WARNING),
      QStringList(
        {QString("VertexArrayGL::upload # vertex buffer %1 of binding 0 no longer exists; skipped").arg(vertexId),
         QString("VertexArrayGL::upload # index buffer %1 no longer exists; skipped").arg(indexId)}));
    EXPECT_EQ(gl().glGetError(), GLenum(GL_NO_ERROR));
  }

  // A sync of an unchanged frame buffer logs nothing; a changed one logs its size once.
  TEST_F(HandlesGL, FrameBufferSyncOnlyOnChange)
  {
    Glimra::FrameBuffer frameBuffer(Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL);
    frameBuffer.setSize({16, 8});
    TestSupport::LogCapture log;
    driver->handle(frameBuffer);
    EXPECT_EQ(log.texts().filter("FrameBufferGL::sync").size(), 1);
    EXPECT_TRUE(log.contains(QString("FrameBufferGL::sync # GL-SYNC 16x8 (gen %1)").arg(frameBuffer.generation())));
    log.clear();
    driver->handle(frameBuffer);
    EXPECT_TRUE(log.texts().filter("FrameBufferGL").isEmpty());
  }

  // A map past the allocated end grows the storage (old contents lost) and
  // maps all of it.
  TEST_F(HandlesGL, MapGrowsBuffer)
  {
    Glimra::Buffer buffer;
    Glimra::BufferGL& object = driver->handle(buffer);
    object.bind(Glimra::Buffer::BUFFER_VERTEX);
    object.allocate(Glimra::Buffer::BUFFER_VERTEX, 512);
    void* data = driver->mapBuffer(buffer, Glimra::Buffer::BUFFER_VERTEX, 256, 512,
                                   Torvik::FlagsT<Glimra::Buffer::MapAccess>(Glimra::Buffer::MAP_WRITE));
    ASSERT_NE(data, nullptr);
    GLint size = 0;
    gl().glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 768);
    GLint64 mapped = 0;
    gl().glGetBufferParameteri64v(GL_ARRAY_BUFFER, GL_BUFFER_MAP_LENGTH, &mapped);
    EXPECT_EQ(mapped, 768);
    EXPECT_EQ(object.allocatedSize(), 768u);
    EXPECT_EQ(object.mapAccess(), uint32_t(Glimra::Buffer::MAP_WRITE));
    driver->unmapBuffer(buffer, Glimra::Buffer::BUFFER_VERTEX, 256, 512);
    EXPECT_EQ(object.mapAccess(), 0u);
    EXPECT_EQ(gl().glGetError(), GLenum(GL_NO_ERROR));
  }

  // Uploads after a generation change send everything; later only the dirty range.
  TEST_F(HandlesGL, BufferUploadsGenerationThenDirtyRange)
  {
    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = uint8_t(i);
    Glimra::Buffer buffer;
    buffer.setData(bytes.data(), bytes.size(), Glimra::Buffer::USAGE_DYNAMIC_DRAW, 0);
    Glimra::BufferGL& object = driver->handle(buffer);
    object.upload(buffer, Glimra::Buffer::BUFFER_VERTEX);
    EXPECT_EQ(object.allocatedSize(), 64u);
    EXPECT_EQ(object.uploadedGeneration(), buffer.generation());
    bytes[10] = 200;
    bytes[11] = 201;
    bytes[40] = 77; // outside the dirty range: must not reach GL
    buffer.invalidateRegion(10, 2);
    object.upload(buffer, Glimra::Buffer::BUFFER_VERTEX);
    std::vector<uint8_t> back(64);
    gl().glGetBufferSubData(GL_ARRAY_BUFFER, 0, 64, back.data());
    EXPECT_EQ(back[10], 200);
    EXPECT_EQ(back[11], 201);
    EXPECT_EQ(back[40], 40);
  }

  // The current context's errors: none answers false; one is logged with its name.
  TEST_F(HandlesGL, GlErrorsOfTheContext)
  {
    TestSupport::LogCapture log;
    while (gl().glGetError() != GL_NO_ERROR)
    {
    }
    EXPECT_FALSE(Glimra::glErrorToString("HandlesGLTest", 7));
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
    gl().glEnable(0xFFFF);
    EXPECT_TRUE(Glimra::glErrorToString("HandlesGLTest", 42));
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR).join('|').toStdString(), "HandlesGLTest:42: invalid enumerant");
    EXPECT_EQ(gl().glGetError(), GLenum(GL_NO_ERROR));
  }

  // This rasteriser keeps one error at a time, so a queue of several is
  // given as a sequence: each different error is logged; one read twice in
  // a row means a broken context.
  TEST(GlErrors, QueuedErrorsAreLoggedInTurn)
  {
    struct Row
    {
      std::vector<unsigned> queue;
      bool result;
      const char* lines;
    };
    const Row rows[] = {
      {{}, false, ""},
      {{GL_INVALID_ENUM, GL_OUT_OF_MEMORY}, true, "at:3: invalid enumerant|at:3: out of memory"},
      {{0x8031, 0x1234}, true, "at:3: table too large|at:3: "},
      {{GL_INVALID_VALUE, GL_INVALID_VALUE, GL_INVALID_ENUM},
       true,
       "at:3: invalid value|at # glGetError called with broken OpenGL context"},
    };
    for (const Row& row : rows)
    {
      TestSupport::LogCapture log;
      size_t next = 0;
      const bool result =
        Glimra::logGlErrors("at", 3, [&] { return next < row.queue.size() ? row.queue[next++] : 0u; });
      EXPECT_EQ(result, row.result);
      EXPECT_EQ(log.texts(Torvik::Trace::ERROR).join('|').toStdString(), row.lines);
    }
  }
}
