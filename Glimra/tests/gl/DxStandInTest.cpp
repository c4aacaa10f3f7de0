// The Direct3D stand-ins answer "not available" truly: the interop never
// starts, no shared texture opens, the bag holds no frame and its waiting
// requests break when it goes; a context hands out no interop.
#include "gl/RenderContextFixture.hpp"

#include <Glimra/gl/DxInterop.hpp>
#include <Glimra/gl/DxSharedTexture.hpp>
#include <Glimra/gl/DxSharedTextureBag.hpp>
#include <Glimra/render/InitOpenGL.hpp>
#include <TestSupport/LogCapture.hpp>

#include <Async/FutureException.hpp>
#include <Geomi/SizeT.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <stdexcept>

namespace
{
  const QString dxUnavailable = "DxSharedTexture # CreateDXGIFactory1 failed: not available on this platform";

  // The interop: every lookup reported once, initialised, refused, no
  // entry point set; a copy carries the state, and a second init asks
  // nothing again.
  TEST(DxInterop, InitIsRefused)
  {
    Glimra::DxInterop interop;
    EXPECT_FALSE(interop.isInitialized());
    EXPECT_FALSE(interop.isAvailable());
    TestSupport::LogCapture log;
    EXPECT_FALSE(interop.init());
    EXPECT_TRUE(interop.isInitialized());
    EXPECT_FALSE(interop.isAvailable());
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    ASSERT_EQ(errors.size(), 8);
    EXPECT_EQ(errors.front(),
              "wglGetProcAddress(\"wglDXSetResourceShareHandleNV\") failed: not available on this platform");
    EXPECT_EQ(errors.back(), "wglGetProcAddress(\"wglDXUnlockObjectsNV\") failed: not available on this platform");
    EXPECT_EQ(interop.wglDXSetResourceShareHandleNV, nullptr);
    EXPECT_EQ(interop.wglDXOpenDeviceNV, nullptr);
    EXPECT_EQ(interop.wglDXCloseDeviceNV, nullptr);
    EXPECT_EQ(interop.wglDXRegisterObjectNV, nullptr);
    EXPECT_EQ(interop.wglDXUnregisterObjectNV, nullptr);
    EXPECT_EQ(interop.wglDXObjectAccessNV, nullptr);
    EXPECT_EQ(interop.wglDXLockObjectsNV, nullptr);
    EXPECT_EQ(interop.wglDXUnlockObjectsNV, nullptr);

    Glimra::DxInterop copy = interop;
    EXPECT_TRUE(copy.isInitialized());
    EXPECT_FALSE(copy.init());
    EXPECT_FALSE(interop.init());
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR).size(), 8);
  }

  // Each operation of a texture that opened nothing answers as a texture
  // without a frame: the keyed mutex cannot be taken (logged, old frame
  // kept), release and status need nothing, no texture, the image fails to
  // lock, no handle, no size, last used at creation.
  TEST(DxSharedTexture, OperationsOfAnUnopenedTexture)
  {
    const Torvik::TimeStamp before = Torvik::TimeStamp::currentTime();
    std::shared_ptr<Glimra::DxSharedTexture> texture = Glimra::DxSharedTexture::createUnopenedForTesting(7);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->frameNumber(), 7u);
    TestSupport::LogCapture log;
    texture->acquire(0x3, 8);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              QStringList{"DxSharedTexture # AcquireSync failed: not available on this platform"});
    EXPECT_EQ(texture->frameNumber(), 7u);
    EXPECT_TRUE(texture->release());
    EXPECT_TRUE(texture->checkStatus(0));
    EXPECT_TRUE(texture->checkStatus(31));
    EXPECT_EQ(texture->sharedHandle(), nullptr);
    EXPECT_EQ(texture->size(), Geomi::SizeT<int>(0, 0));
    EXPECT_GE(texture->lastUsed().value(), before.value());
    EXPECT_LE(texture->lastUsed().value(), Torvik::TimeStamp::currentTime().value());
    Async::Future<Glimra::DxSharedTexture::MappedImage> image = texture->image();
    ASSERT_TRUE(image.isReady());
    try
    {
      std::move(image).get();
      ADD_FAILURE() << "the image of an unopened texture was delivered";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_STREQ(e.what(), "Failed to lock the shared texture");
    }
  }

  // A shared texture: unsupported; opening one logs why and gives null.
  TEST(DxSharedTexture, CreateLogsAndFails)
  {
    EXPECT_FALSE(Glimra::DxSharedTexture::isSupported());
    TestSupport::LogCapture log;
    int handle = 0;
    EXPECT_EQ(Glimra::DxSharedTexture::create(&handle, 1), nullptr);
    EXPECT_EQ(log.texts(), QStringList{dxUnavailable});
  }

  // The bag: every frame refused but counted, requests wait and break when
  // the bag goes, no texture, harmless cleaning.
  TEST(DxSharedTextureBag, HoldsNoFrame)
  {
    auto bag = std::make_unique<Glimra::DxSharedTextureBag>();
    TestSupport::LogCapture log;
    int handle = 0;
    EXPECT_FALSE(bag->addSharedHandle(&handle));
    EXPECT_FALSE(bag->addSharedHandle(&handle));
    EXPECT_EQ(bag->frameCounter(), 2u);
    EXPECT_EQ(log.texts(), (QStringList{dxUnavailable, dxUnavailable}));
    Async::Future<Glimra::DxSharedTexture::MappedImage> waiting = bag->latestImage(0);
    Glimra::DxSharedTextureBag::clean();
    EXPECT_FALSE(waiting.isReady());
    bag.reset();
    ASSERT_TRUE(waiting.isReady());
    EXPECT_THROW(std::move(waiting).get(), Async::BrokenPromise);
    Glimra::DxSharedTextureBag::shutdown();
  }

  class DxContext : public GlimraGLTest::RenderContextFixture
  {};

  // A context's interop is null whatever the vendor; the bag gives it no
  // texture.
  TEST_F(DxContext, NoInteropAndNoTexture)
  {
    Glimra::RenderContext& rc = makeContext();
    const std::array<QByteArray, 4> real = Glimra::glVersion();
    for (const char* vendor : {"Intel", "Mesa"})
    {
      SCOPED_TRACE(vendor);
      Glimra::setGlVersionForTesting({vendor, real[1], real[2], real[3]});
      EXPECT_EQ(rc.dxInteropApi(), nullptr);
    }
    Glimra::setGlVersionForTesting(real);
    Glimra::DxSharedTextureBag bag;
    EXPECT_EQ(bag.texture(rc), nullptr);
    std::shared_ptr<Glimra::DxSharedTexture> texture = Glimra::DxSharedTexture::createUnopenedForTesting(1);
    EXPECT_EQ(texture->texture(rc, true), nullptr);
    EXPECT_EQ(texture->texture(rc, false), nullptr);
  }
}
