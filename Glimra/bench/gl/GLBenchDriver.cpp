// GLBenchDriver.cpp - the GL benchmarks' context, driver and frame set-up.
#include "GLBenchDriver.hpp"

#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/InitOpenGL.hpp>
#include <Glimra/render/RenderManager.hpp>

#include <QtCore/QDir>
#include <QtGui/QOpenGLFunctions_4_1_Core>
#include <QtGui/QOpenGLFunctions_4_5_Core>

namespace GlimraBench
{
  namespace
  {
    // The driver only passes the application's object through; it is never
    // read.
    alignas(16) char benchGfx[16];
  } // namespace

  // Each failing step returns early and leaves `driver` null, which is the one thing callers test.
  GLBenchDriver::GLBenchDriver()
  {
    QDir::addSearchPath(QStringLiteral("brimwork"), QStringLiteral(GLIMRA_DATA_DIR));
    QSurfaceFormat format;
    format.setVersion(4, 1);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    surface.setFormat(format);
    surface.create();
    context.setFormat(format);
    // The context has to be current before the function tables below can be initialised.
    if (!context.create() || !context.makeCurrent(&surface))
      return;
    gl = context.versionFunctions<QOpenGLFunctions_4_1_Core>();
    if (!gl || !gl->initializeOpenGLFunctions())
    {
      // Cleared so that `gl` never points to functions that failed to initialise.
      gl = nullptr;
      return;
    }
    // The 4.5 functions are optional: on a context without them a null pointer goes to initGl and
    // set-up continues.
    auto* gl45 = context.versionFunctions<QOpenGLFunctions_4_5_Core>();
    if (gl45 && !gl45->initializeOpenGLFunctions())
      gl45 = nullptr;
    Glimra::initOpenGL(*gl);
    driver = std::make_unique<Glimra::RenderDriverGL>(*reinterpret_cast<Glimra::GfxDriver*>(benchGfx), 0,
                                                      surface.screen(), format);
    driver->initGl(*gl, gl45);
    Glimra::RenderManager::setDrivers({driver.get()});
  }

  GLBenchDriver::~GLBenchDriver()
  {
    if (!driver)
      return;
    makeCurrent();
    // The render manager was given a raw pointer, so it is emptied before the driver is destroyed.
    Glimra::RenderManager::setDrivers({});
    // The explicit shutdown is made only when the driver has no worker.
    if (!driver->hasWorker())
      driver->deInitialize();
    driver.reset();
  }

  GLBenchFrame::GLBenchFrame(GLBenchDriver& bench, int side, bool withArea) : bench(bench)
  {
    if (!bench.driver)
      return;
    window.setSize({side, side});
    if (withArea)
    {
      auto area = std::make_unique<Glimra::MultiHead::Area>();
      area->setSize({side, side});
      window.addArea(std::move(area));
    }
    target.setSize({side, side});
    target.createTextureAttachment(GL_COLOR_ATTACHMENT0, Glimra::PixelFormat::rgbaUByte(true));
    target.createRenderBufferAttachment(Glimra::FrameBuffer::ATTACHMENT_DEPTH_STENCIL, GL_DEPTH24_STENCIL8);
    // The render context is given the address of the `window` member, which stays valid because
    // the frame cannot be copied.
    renderContext = std::make_unique<Glimra::RenderContext>(*bench.driver, &window);
    renderContext->initialize();
  }

  GLBenchFrame::~GLBenchFrame()
  {
    // The context stays current after this body too, while the members, `target` among them, are
    // destroyed. The frame must therefore go before the `bench` it refers to.
    bench.makeCurrent();
    renderContext.reset();
  }
} // namespace GlimraBench
