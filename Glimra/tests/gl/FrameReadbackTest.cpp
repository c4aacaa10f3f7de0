// Frame read-back: frames come out two captures late, as BGRA rows from the
// bottom, equal to what a synchronous read gives.
#include "gl/GLTestSupport.hpp"

#include <Glimra/gl/FrameReadback.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
  class FrameReadbackGL : public testing::Test
  {
  protected:
    void SetUp() override
    {
      // `ASSERT_TRUE` leaves the set-up at once, so no GL call below is made without a current
      // context.
      ASSERT_TRUE(context.isValid());
      ASSERT_TRUE(context.makeCurrent());
      auto& gl = context.gl();
      gl.glGenFramebuffers(1, &frameBuffer);
      gl.glGenRenderbuffers(1, &colour);
      resize(width, height);
    }
    void TearDown() override
    {
      auto& gl = context.gl();
      gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
      gl.glDeleteRenderbuffers(1, &colour);
      gl.glDeleteFramebuffers(1, &frameBuffer);
    }

    // Gives the same renderbuffer new storage, so its old contents are lost. The frame buffer
    // stays bound for both drawing and reading, which the draws and captures rely on.
    void resize(int w, int h)
    {
      auto& gl = context.gl();
      gl.glBindRenderbuffer(GL_RENDERBUFFER, colour);
      gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
      gl.glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
      gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    }

    /// Draws a frame that differs per index: a colour and a scissored band.
    void drawFrame(int index)
    {
      auto& gl = context.gl();
      gl.glDisable(GL_SCISSOR_TEST);
      gl.glClearColor(0.1f * float(index), 0.5f, 1.0f - 0.1f * float(index), 1.0f);
      gl.glClear(GL_COLOR_BUFFER_BIT);
      gl.glEnable(GL_SCISSOR_TEST);
      // `glClear` obeys the scissor. Frame 2 gets a red band over x 2 to 4 in the two bottom rows,
      // so a shifted, flipped or wrong frame would not compare equal.
      gl.glScissor(index, 0, 3, 2);
      gl.glClearColor(1, 0, 0, 1);
      gl.glClear(GL_COLOR_BUFFER_BIT);
      gl.glDisable(GL_SCISSOR_TEST);
    }

    std::vector<uint8_t> readNow(int w, int h)
    {
      std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
      context.gl().glPixelStorei(GL_PACK_ALIGNMENT, 4);
      // The pointer is taken as a memory address only while no pixel pack buffer is bound, so this
      // depends on `capture` leaving that binding at 0.
      context.gl().glReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
      return pixels;
    }

    GlimraGLTest::Context context;
    GLuint frameBuffer = 0;
    GLuint colour = 0;
    int width = 17;
    int height = 9;
  };

  TEST_F(FrameReadbackGL, FramesComeTwoCapturesLate)
  {
    Glimra::FrameReadback readback(context.gl());
    std::vector<std::vector<uint8_t>> expected;
    for (int i = 0; i < 5; ++i)
    {
      drawFrame(i);
      expected.push_back(readNow(width, height));
      // The outer result reports an error, the inner optional whether a frame is ready yet.
      auto result = readback.capture(width, height, 100u + unsigned(i));
      ASSERT_TRUE(result.has_value()) << result.error().toStdString();
      if (i < 2)
      {
        EXPECT_FALSE(result->has_value()) << i;
        continue;
      }
      ASSERT_TRUE(result->has_value()) << i;
      const Glimra::FrameReadback::Frame& frame = **result;
      // The capture with i = 2 returns the frame recorded as 100, the one with i = 3 returns 101,
      // and so on.
      EXPECT_EQ(frame.frameId, 100u + unsigned(i - 2));
      EXPECT_EQ(frame.width, width);
      EXPECT_EQ(frame.height, height);
      EXPECT_EQ(frame.stride, width * 4);
      const std::vector<uint8_t> got(frame.data, frame.data + size_t(frame.stride) * size_t(frame.height));
      EXPECT_EQ(got, expected[size_t(i - 2)]) << i;
    }
    // The caller's bindings are as they were.
    GLint read = 0;
    context.gl().glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    EXPECT_EQ(GLuint(read), frameBuffer);
    GLint pack = -1;
    context.gl().glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack);
    EXPECT_EQ(pack, 0);

    // A new size starts the count again.
    resize(8, 4);
    drawFrame(1);
    for (int i = 0; i < 2; ++i)
    {
      // Frames of the old size were still waiting, but none may come out: the first two captures
      // at 8 by 4 are empty again.
      auto result = readback.capture(8, 4, 7);
      ASSERT_TRUE(result.has_value());
      EXPECT_FALSE(result->has_value());
    }
    auto third = readback.capture(8, 4, 8);
    ASSERT_TRUE(third.has_value() && third->has_value());
    // The third capture passes 8 yet returns 7, the id given with the first capture of the new
    // size.
    EXPECT_EQ((*third)->frameId, 7u);
    // Called while the context is still current, and before the error check so that errors from it
    // are caught too.
    readback.release();
    EXPECT_EQ(context.gl().glGetError(), GLenum(GL_NO_ERROR));
  }

  TEST_F(FrameReadbackGL, InvalidSizes)
  {
    Glimra::FrameReadback readback(context.gl());
    const std::pair<std::pair<int, int>, const char*> rows[] = {
      {{0, 10}, "FrameReadback: invalid size 0x10"},
      {{10, -1}, "FrameReadback: invalid size 10x-1"},
    };
    for (const auto& [size, message] : rows)
    {
      // A bad size is returned as an error that names both numbers, with zero refused just like a
      // negative value.
      auto result = readback.capture(size.first, size.second, 1);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().toStdString(), message);
    }
    readback.release();
  }
}
