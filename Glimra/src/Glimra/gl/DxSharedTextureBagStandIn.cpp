// DxSharedTextureBagStandIn.cpp - the shared-texture bag on a platform
// without Direct3D: requests wait until the bag goes.
#include <Glimra/gl/DxSharedTextureBag.hpp>

#include <Async/Promise.hpp>

#include <mutex>
#include <vector>

namespace Glimra
{
  struct DxSharedTextureBag::D
  {
    // Any thread may ask for an image; the producer counts frames.
    std::mutex mutex;
    std::vector<Async::Promise<DxSharedTexture::MappedImage>> requests;
    uint64_t frameCounter = 0;
  };

  DxSharedTextureBag::DxSharedTextureBag() : m_d(std::make_unique<D>()) {}

  // The unfulfilled promises break as they go: every waiting future fails
  // with Async::BrokenPromise.
  DxSharedTextureBag::~DxSharedTextureBag() = default;

  bool DxSharedTextureBag::addSharedHandle(void* sharedHandle)
  {
    std::lock_guard lock(m_d->mutex);
    const uint64_t frame = ++m_d->frameCounter;
    return DxSharedTexture::create(sharedHandle, frame) != nullptr;
  }

  uint64_t DxSharedTextureBag::frameCounter() const
  {
    std::lock_guard lock(m_d->mutex);
    return m_d->frameCounter;
  }

  Async::Future<DxSharedTexture::MappedImage> DxSharedTextureBag::latestImage(uint64_t)
  {
    std::lock_guard lock(m_d->mutex);
    m_d->requests.emplace_back();
    return m_d->requests.back().getFuture();
  }

  const Texture* DxSharedTextureBag::texture(RenderContext&) { return nullptr; }

  void DxSharedTextureBag::clean() {}
  void DxSharedTextureBag::shutdown() {}
}
