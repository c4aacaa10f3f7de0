// DxSharedTextureStandIn.cpp - shared textures on a platform without Direct3D.
#include <Glimra/gl/DxSharedTexture.hpp>

#include <Async/Future.hpp>
#include <Geomi/SizeT.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <atomic>
#include <stdexcept>

namespace Glimra
{
  // Answers the shared-texture interface where no Direct3D exists: create logs a warning and
  // returns null, and isSupported is false, so a caller must be ready for a null texture.
  // createUnopenedForTesting gives an object whose only state is its frame number and creation
  // time; its handle and texture are null and its size is 0 x 0. Its release and checkStatus
  // answer true without looking at that state.
  struct DxSharedTexture::D
  {
    // The frame given at creation; no later acquisition can succeed.
    std::atomic<uint64_t> frameNumber{0};
    // Creation time; no render thread ever uses the texture.
    Torvik::TimeStamp lastUsed = Torvik::TimeStamp::currentTime();
  };

  DxSharedTexture::DxSharedTexture() : m_d(std::make_unique<D>()) {}
  DxSharedTexture::~DxSharedTexture() = default;

  std::shared_ptr<DxSharedTexture> DxSharedTexture::create(void*, uint64_t)
  {
    Torvik::Trace::warning("DxSharedTexture # CreateDXGIFactory1 failed: %s", "not available on this platform");
    return nullptr;
  }

  bool DxSharedTexture::isSupported() { return false; }

  std::shared_ptr<DxSharedTexture> DxSharedTexture::createUnopenedForTesting(uint64_t frameNumber)
  {
    std::shared_ptr<DxSharedTexture> texture(new DxSharedTexture());
    // Stored after construction, since the constructor takes no argument and leaves 0; nobody else
    // holds the pointer yet.
    texture->m_d->frameNumber = frameNumber;
    return texture;
  }

  void DxSharedTexture::acquire(unsigned, uint64_t)
  {
    Torvik::Trace::error("DxSharedTexture # AcquireSync failed: %s", "not available on this platform");
  }

  bool DxSharedTexture::release() { return true; }

  bool DxSharedTexture::checkStatus(unsigned) { return true; }

  const Texture* DxSharedTexture::texture(RenderContext&, bool) { return nullptr; }

  Async::Future<DxSharedTexture::MappedImage> DxSharedTexture::image()
  {
    // The failure travels inside the returned future, so a caller meets it when taking the result.
    return Async::makeFuture<MappedImage>(std::runtime_error("Failed to lock the shared texture"));
  }

  uint64_t DxSharedTexture::frameNumber() const { return m_d->frameNumber; }

  Torvik::TimeStamp DxSharedTexture::lastUsed() { return m_d->lastUsed; }

  void* DxSharedTexture::sharedHandle() const { return nullptr; }

  Geomi::SizeT<int> DxSharedTexture::size() { return Geomi::SizeT<int>(0, 0); }
}
