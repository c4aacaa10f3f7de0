// Glimra/gl/DxInterop.hpp - sharing GL objects with a Direct3D device.
//
// Stand-in: Direct3D does not exist on this platform, so the interop never
// starts. `init` marks the object initialised and answers false without
// looking anything up; a render context then hands out no interop.
#pragma once

namespace Glimra
{
  class DxInterop
  {
  public:
    DxInterop() = default;
    DxInterop(const DxInterop&) = delete;
    DxInterop& operator=(const DxInterop&) = delete;

    /// Always false here; sets `isInitialized`.
    bool init();
    bool isInitialized() const { return m_initialized; }

  private:
    bool m_initialized = false;
  };
}
