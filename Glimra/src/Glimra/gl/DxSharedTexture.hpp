// Glimra/gl/DxSharedTexture.hpp - a texture shared by a Direct3D producer.
//
// Stand-in: this platform has no Direct3D, so no shared texture can be
// opened. `isSupported` is false and `create` logs why and returns null;
// callers treat that as any failed open. The operations of an opened texture
// answer as those of a texture that holds no frame: nothing is acquired, no
// render thread can show it, and an image request fails.
#pragma once

#include <cstdint>
#include <memory>

namespace Async
{
  template <typename T>
  class Future;
}
namespace Geomi
{
  template <typename T>
  class SizeT;
}
namespace Torvik
{
  class TimeStamp;
}

namespace Glimra
{
  class Image;
  class RenderContext;
  class Texture;

  class DxSharedTexture : public std::enable_shared_from_this<DxSharedTexture>
  {
  public:
    /// The pixels of one frame, viewed in mapped memory.
    struct MappedImage
    {
      std::shared_ptr<Image> image;
      uint64_t frameNumber = 0;
    };

    DxSharedTexture(const DxSharedTexture&) = delete;
    DxSharedTexture& operator=(const DxSharedTexture&) = delete;
    ~DxSharedTexture();

    /// Always null here, after logging "not available on this platform".
    static std::shared_ptr<DxSharedTexture> create(void* sharedHandle, uint64_t frameNumber);
    /// Always false here.
    static bool isSupported();
    /// An object that opened nothing, for tests of the operations below:
    /// `create` never hands one out on this platform.
    static std::shared_ptr<DxSharedTexture> createUnopenedForTesting(uint64_t frameNumber);

    /// Takes the producer's frame `frameNumber`; here the keyed mutex cannot
    /// be taken: logs why and keeps the old frame.
    void acquire(unsigned threadMask, uint64_t frameNumber);
    /// Gives the frame back to the producer; true, since nothing is held.
    bool release();
    /// Whether render thread `threadIndex` needs nothing more from this
    /// texture; true, since no render thread can show it.
    bool checkStatus(unsigned threadIndex);
    /// The texture for the calling render thread; null here.
    const Texture* texture(RenderContext& r, bool mayUpload);
    /// The current frame as a CPU image; here a failed future ("Failed to
    /// lock the shared texture").
    Async::Future<MappedImage> image();
    uint64_t frameNumber() const;
    /// The creation time, later the frame time of the last `texture` call.
    Torvik::TimeStamp lastUsed();
    /// This object's duplicate of the shared handle; null, none was made.
    void* sharedHandle() const;
    /// The texture's width and height; 0 x 0, none was opened.
    Geomi::SizeT<int> size();

  private:
    DxSharedTexture();
    struct D;
    std::unique_ptr<D> m_d;
  };
}
