// Glimra/gl/DxSharedTexture.hpp - a texture shared by a Direct3D producer.
//
// Stand-in: this platform has no Direct3D, so no shared texture can be
// opened. `isSupported` is false and `create` logs why and returns null;
// callers treat that as any failed open.
#pragma once

#include <cstdint>
#include <memory>

namespace Glimra
{
  class Image;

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

  private:
    DxSharedTexture();
  };
}
