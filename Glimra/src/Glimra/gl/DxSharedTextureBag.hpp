// Glimra/gl/DxSharedTextureBag.hpp - the frames a Direct3D producer shares,
// handed to render threads and to readers of their pixels.
//
// Stand-in: no shared texture opens on this platform, so the bag never holds
// a frame. `addSharedHandle` answers false (the frame counter still counts
// the frame), `texture` is null, and `latestImage` waits for a frame that
// never comes: its future fails with `Async::BrokenPromise` when the bag
// goes. `clean` and `shutdown` have nothing to do.
#pragma once

#include <Glimra/gl/DxSharedTexture.hpp>

#include <Async/Future.hpp>

#include <cstdint>
#include <memory>

namespace Glimra
{
  class RenderContext;
  class Texture;

  class DxSharedTextureBag
  {
  public:
    DxSharedTextureBag();
    DxSharedTextureBag(const DxSharedTextureBag&) = delete;
    DxSharedTextureBag& operator=(const DxSharedTextureBag&) = delete;
    ~DxSharedTextureBag();

    /// False: the texture cannot be opened here.
    bool addSharedHandle(void* sharedHandle);
    /// Frames offered so far.
    uint64_t frameCounter() const;
    /// Waits for a frame numbered at least `minimumFrame`.
    Async::Future<DxSharedTexture::MappedImage> latestImage(uint64_t minimumFrame);
    /// Null: no frame is ever ready.
    const Texture* texture(RenderContext& context);

    static void clean();
    static void shutdown();

  private:
    struct D;
    std::unique_ptr<D> m_d;
  };
}
