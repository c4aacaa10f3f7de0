// ContextTest.cpp - the chain the GL tests stand on: a private X server, a
// 4.1 core context on it, and pixels read back exactly.
#include "gl/GLTestSupport.hpp"

#include <gtest/gtest.h>

// A 4.1 core request gives at least 4.1 core, and a clear reaches the pixels.
TEST(GLContext, CoreContextClearsAndReadsBack)
{
  GlimraGLTest::Context context;
  ASSERT_TRUE(context.isValid());
  ASSERT_TRUE(context.makeCurrent());
  const QSurfaceFormat format = context.context().format();
  EXPECT_GE(std::make_pair(format.majorVersion(), format.minorVersion()), std::make_pair(4, 1));
  EXPECT_EQ(format.profile(), QSurfaceFormat::CoreProfile);

  QOpenGLFunctions_4_1_Core& gl = context.gl();
  GLuint frameBuffer = 0, colour = 0;
  gl.glGenFramebuffers(1, &frameBuffer);
  gl.glGenRenderbuffers(1, &colour);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, colour);
  gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 8);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
  gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
  ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
  struct Row
  {
    float r, g, b, a;
    std::array<uint8_t, 4> expected;
  };
  for (const Row& row : {Row{1, 0, 0, 1, {255, 0, 0, 255}}, Row{0, 0.4f, 1, 0.2f, {0, 102, 255, 51}}})
  {
    gl.glClearColor(row.r, row.g, row.b, row.a);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(GlimraGLTest::readPixel(gl, 3, 5), row.expected);
  }
  EXPECT_EQ(gl.glGetError(), GLenum(GL_NO_ERROR));
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.glDeleteRenderbuffers(1, &colour);
  gl.glDeleteFramebuffers(1, &frameBuffer);
}
