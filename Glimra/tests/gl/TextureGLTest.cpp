// Texture upload on a real context: allocation checks and their self-heal,
// every upload method for whole images and dirty rectangles, uploads on the
// GL worker, and refused uploads.
#include "gl/DriverFixture.hpp"

#include <Glimra/gl/TextureGL.hpp>
#include <Glimra/render/Texture.hpp>
#include <TestSupport/LogCapture.hpp>

#include <Async/ManualExecutor.hpp>

#include <QRect>

#include <memory>
#include <semaphore>

namespace
{
  using Glimra::TextureGL;

  /// Restores the process-wide upload settings a test changes.
  class TextureGLSettings
  {
  public:
    TextureGLSettings() : m_method(TextureGL::defaultUploadMethod()), m_async(TextureGL::isAsyncUploadingEnabled()) {}
    ~TextureGLSettings()
    {
      TextureGL::setDefaultUploadMethod(m_method);
      TextureGL::setAsyncUploadingEnabled(m_async);
    }

  private:
    TextureGL::UploadMethod m_method;
    bool m_async;
  };

  /// An RGBA image whose every pixel differs from its neighbours.
  std::shared_ptr<uint8_t[]> texturePattern(int width, int height, uint8_t seed)
  {
    std::shared_ptr<uint8_t[]> bytes(new uint8_t[size_t(width) * size_t(height) * 4]);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
      {
        uint8_t* p = bytes.get() + (size_t(y) * size_t(width) + size_t(x)) * 4;
        p[0] = uint8_t(x * 7 + seed);
        p[1] = uint8_t(y * 3 + seed);
        p[2] = uint8_t((x ^ y) + seed);
        p[3] = 255;
      }
    return bytes;
  }

  void texturePaint(uint8_t* bytes, int width, const QRect& rect, uint8_t value)
  {
    for (int y = rect.top(); y <= rect.bottom(); ++y)
      for (int x = rect.left(); x <= rect.right(); ++x)
      {
        uint8_t* p = bytes + (size_t(y) * size_t(width) + size_t(x)) * 4;
        p[0] = value;
        p[1] = uint8_t(255 - value);
        p[2] = uint8_t(x);
        p[3] = 128;
      }
  }

  class TextureGLTest : public GlimraGLTest::DriverFixture
  {
  protected:
    /// The texture's level 0 as RGBA bytes.
    std::vector<uint8_t> readBack(const TextureGL& texture)
    {
      GlimraGLTest::ReadTarget target(gl(), texture.handle());
      EXPECT_TRUE(target.isComplete());
      auto pixels = target.read(texture.width(), texture.height());
      // The driver's cached frame-buffer bindings are as before.
      gl().glBindFramebuffer(GL_READ_FRAMEBUFFER, state().currentReadFrameBuffer);
      gl().glBindFramebuffer(GL_DRAW_FRAMEBUFFER, state().currentDrawFrameBuffer);
      return pixels;
    }

    TextureGLSettings settings;
  };

  constexpr int textureWidth = 1024;
  constexpr int textureHeight = 600;

  std::vector<uint8_t> textureBytes(const uint8_t* data, int width, int height)
  {
    return std::vector<uint8_t>(data, data + size_t(width) * size_t(height) * 4);
  }

  class TextureGLMethods : public TextureGLTest, public testing::WithParamInterface<Glimra::UploadMethod>
  {};

  // Each method transfers the whole image, then only two dirty rectangles;
  // the texture then equals the changed source.
  TEST_P(TextureGLMethods, WholeImageThenDirtyRectangles)
  {
    TextureGL::setDefaultUploadMethod(GetParam());
    TestSupport::LogCapture log;
    auto source = texturePattern(textureWidth, textureHeight, 11);
    Glimra::Texture texture;
    texture.setData(textureWidth, textureHeight, Glimra::PixelFormat::rgbaUByte(true), source.get());
    TextureGL& object = driver->handle(texture);
    EXPECT_TRUE(object.upload(texture, 0, {}));
    EXPECT_EQ(readBack(object), textureBytes(source.get(), textureWidth, textureHeight));

    const QRect first(10, 20, 30, 5);
    const QRect second(700, 590, 324, 10);
    texturePaint(source.get(), textureWidth, first, 40);
    texturePaint(source.get(), textureWidth, second, 200);
    texture.addDirtyRect(first);
    texture.addDirtyRect(second);
    EXPECT_FALSE(object.isUploaded(texture));
    EXPECT_TRUE(object.upload(texture, 0, {}));
    EXPECT_TRUE(object.isUploaded(texture));
    EXPECT_EQ(readBack(object), textureBytes(source.get(), textureWidth, textureHeight));
    EXPECT_EQ(gl().glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts().join('\n').toStdString();
    driver->postFrame();
  }

  INSTANTIATE_TEST_SUITE_P(Methods, TextureGLMethods,
                           testing::Values(Glimra::METHOD_TEXTURE, Glimra::METHOD_BUFFER_UPLOAD,
                                           Glimra::METHOD_BUFFER_MAP, Glimra::METHOD_BUFFER_MAP_NOSYNC,
                                           Glimra::METHOD_BUFFER_MAP_NOSYNC_ORPHAN));

  // Storage the driver cannot commit is reported; without data smaller
  // storage is tried until one fits.
  TEST_F(TextureGLTest, DatalessOversizeSelfHeals)
  {
    TestSupport::LogCapture log;
    Glimra::Texture texture;
    texture.setData(40000, 1, Glimra::PixelFormat::rgbaUByte(true), nullptr);
    TextureGL& object = driver->handle(texture);
    EXPECT_TRUE(object.upload(texture, 0, {}));
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              QStringList{"TextureGL::upload # TEXTURE ALLOCATION FAILED: requested 40000x1, driver reports 0x0 "
                          "(glGetError 0x501). Stale storage will render as CROPPED/CUT content."});
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING),
              QStringList{"TextureGL::upload # self-heal: committed 10000x256 instead of 40000x1 (soft, not cut)"});
    // The object keeps the requested size.
    EXPECT_EQ(object.width(), 40000);
    EXPECT_EQ(object.height(), 1);
    GLint width = 0;
    gl().glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 10000);
  }

  // Storage below 1024 on both sides is not checked: a shortfall there is not reported.
  TEST_F(TextureGLTest, SmallStorageIsNotChecked)
  {
    TestSupport::LogCapture log;
    Glimra::Texture texture;
    texture.setData(1000, 1000, Glimra::PixelFormat::rgbaUByte(true), nullptr);
    EXPECT_TRUE(driver->handle(texture).upload(texture, 0, {}));
    EXPECT_TRUE(log.texts().filter("TextureGL::upload").isEmpty()) << log.texts().join('\n').toStdString();
  }

  TEST_F(TextureGLTest, MultisampledDataIsRefused)
  {
    TestSupport::LogCapture log;
    auto source = texturePattern(8, 8, 1);
    Glimra::Texture texture;
    texture.setData(8, 8, Glimra::PixelFormat::rgbaUByte(true), source.get());
    texture.setSamples(4);
    TextureGL& object = driver->handle(texture);
    EXPECT_TRUE(object.upload(texture, 0, {}));
    EXPECT_EQ(object.target(), GLenum(GL_TEXTURE_2D_MULTISAMPLE));
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              QStringList{"TextureGL::upload # Trying to upload data to multisampled texture"});
    EXPECT_EQ(gl().glGetError(), GLenum(GL_NO_ERROR));
  }

  // With the switch off, a texture that permits it still uploads at once.
  TEST_F(TextureGLTest, SwitchOffUploadsAtOnce)
  {
    TextureGL::setAsyncUploadingEnabled(false);
    auto source = texturePattern(64, 32, 5);
    Glimra::Texture texture;
    texture.setData(64, 32, Glimra::PixelFormat::rgbaUByte(true), std::shared_ptr<const void>(source, source.get()));
    ASSERT_TRUE(texture.allowAsyncUpload());
    TextureGL& object = driver->handle(texture);
    EXPECT_TRUE(object.upload(texture, 0, TextureGL::UPLOAD_ASYNC));
    EXPECT_FALSE(object.isAsynchronous());
    EXPECT_EQ(readBack(object), textureBytes(source.get(), 64, 32));
  }

  // On the worker: false while pending, nothing more queued by a second
  // call, then true once the worker's fence has passed.
  TEST_F(TextureGLTest, AsynchronousUploadOnTheWorker)
  {
    ASSERT_TRUE(driver->hasWorker());
    TextureGL::setAsyncUploadingEnabled(true);
    auto source = texturePattern(256, 128, 9);
    Glimra::Texture texture;
    texture.setData(256, 128, Glimra::PixelFormat::rgbaUByte(true), std::shared_ptr<const void>(source, source.get()));
    TextureGL& object = driver->handle(texture);

    // Hold the worker so that the upload stays pending while we look.
    std::binary_semaphore go(0);
    std::binary_semaphore holding(0);
    driver->workerThreadExecutor().add([&] {
      holding.release();
      go.acquire();
    });
    holding.acquire();

    EXPECT_FALSE(object.upload(texture, 0, TextureGL::UPLOAD_ASYNC));
    EXPECT_TRUE(object.isAsynchronous());
    EXPECT_EQ(object.busy(), 1);
    EXPECT_FALSE(object.upload(texture, 0, TextureGL::UPLOAD_ASYNC));
    EXPECT_EQ(object.busy(), 1) << "a second task was queued";
    EXPECT_FALSE(object.isUploaded(texture));

    go.release();
    EXPECT_TRUE(GlimraGLTest::processUntil([&] { return object.busy() == 0 && object.isUploaded(texture); }));
    EXPECT_TRUE(object.upload(texture, 0, TextureGL::UPLOAD_ASYNC));
    gl().glFinish();
    EXPECT_EQ(readBack(object), textureBytes(source.get(), 256, 128));
  }
}
