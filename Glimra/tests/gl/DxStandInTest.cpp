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

namespace
{
  const QString dxUnavailable = "DxSharedTexture # CreateDXGIFactory1 failed: not available on this platform";

  // The interop: initialised, refused.
  TEST(DxInterop, InitIsRefused)
  {
    Glimra::DxInterop interop;
    EXPECT_FALSE(interop.isInitialized());
    EXPECT_FALSE(interop.init());
    EXPECT_TRUE(interop.isInitialized());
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
  }
}
