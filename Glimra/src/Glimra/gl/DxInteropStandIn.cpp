// DxInteropStandIn.cpp - the interop of a platform without Direct3D.
#include <Glimra/gl/DxInterop.hpp>

#include <Torvik/log/Trace.hpp>

#include <initializer_list>

namespace Glimra
{
  bool DxInterop::init()
  {
    if (m_initialized)
      return m_available;
    // No lookup can succeed here; each is reported as a failed lookup would
    // be, once, and the pointers stay null.
    for (const char* name :
         {"wglDXSetResourceShareHandleNV", "wglDXOpenDeviceNV", "wglDXCloseDeviceNV", "wglDXRegisterObjectNV",
          "wglDXUnregisterObjectNV", "wglDXObjectAccessNV", "wglDXLockObjectsNV", "wglDXUnlockObjectsNV"})
      Torvik::Trace::error("wglGetProcAddress(\"%s\") failed: %s", name, "not available on this platform");
    m_initialized = true;
    m_available = false;
    return m_available;
  }
}
