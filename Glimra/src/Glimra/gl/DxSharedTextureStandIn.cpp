// DxSharedTextureStandIn.cpp - shared textures on a platform without Direct3D.
#include <Glimra/gl/DxSharedTexture.hpp>

#include <Torvik/log/Trace.hpp>

namespace Glimra
{
  DxSharedTexture::DxSharedTexture() = default;
  DxSharedTexture::~DxSharedTexture() = default;

  std::shared_ptr<DxSharedTexture> DxSharedTexture::create(void*, uint64_t)
  {
    Torvik::Trace::warning("DxSharedTexture # CreateDXGIFactory1 failed: %s", "not available on this platform");
    return nullptr;
  }

  bool DxSharedTexture::isSupported() { return false; }
}
