// DriverFixture.hpp - a GL render driver on a current 4.1 core context, the
// way a render thread holds one, for the tests of its GL objects.
#pragma once

#include "gl/GLTestSupport.hpp"

#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/StateGL.hpp>
#include <Glimra/render/InitOpenGL.hpp>
#include <Glimra/render/RenderManager.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace GlimraGLTest
{
  class DriverFixture : public testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(context.isValid());
      ASSERT_TRUE(context.makeCurrent());
      Glimra::initOpenGL(context.gl());
      driver = std::make_unique<Glimra::RenderDriverGL>(gfx, 0, context.surface().screen(), coreFormat());
      driver->initGl(context.gl(), context.gl45());
      Glimra::RenderManager::setDrivers({driver.get()});
    }

    void TearDown() override
    {
      Glimra::RenderManager::setDrivers({});
      if (driver)
      {
        context.makeCurrent();
        if (!driver->hasWorker())
          driver->deInitialize();
        driver.reset();
      }
    }

    QOpenGLFunctions_4_1_Core& gl() { return context.gl(); }
    Glimra::StateGL& state() { return driver->stateGl(); }

    Context context;
    Glimra::GfxDriver gfx;
    std::unique_ptr<Glimra::RenderDriverGL> driver;
  };

  /// A frame buffer with one RGBA8 texture as colour, for reading a texture
  /// or a rendering back; restores nothing.
  class ReadTarget
  {
  public:
    ReadTarget(QOpenGLFunctions_4_1_Core& gl, unsigned texture) : m_gl(gl)
    {
      gl.glGenFramebuffers(1, &m_frameBuffer);
      gl.glBindFramebuffer(GL_FRAMEBUFFER, m_frameBuffer);
      gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
      m_complete = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    ~ReadTarget()
    {
      m_gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
      m_gl.glDeleteFramebuffers(1, &m_frameBuffer);
    }
    bool isComplete() const { return m_complete; }
    /// Width x height RGBA pixels, rows from the bottom up.
    std::vector<uint8_t> read(int width, int height)
    {
      std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
      m_gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
      m_gl.glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      return pixels;
    }

  private:
    QOpenGLFunctions_4_1_Core& m_gl;
    GLuint m_frameBuffer = 0;
    bool m_complete = false;
  };
}
