// Glimra/gl/DxInterop.hpp - the table of entry points that share GL objects
// with a Direct3D device.
//
// Stand-in: Direct3D does not exist on this platform, so no entry point can
// be found. `init` logs each of the eight lookups as failed, marks the table
// initialised and answers false; the pointers stay null and a render context
// then hands out no interop. A plain copyable value, as on a platform that
// has the extension.
#pragma once

namespace Glimra
{
  class DxInterop
  {
  public:
    // The extension's entry points; HANDLE is void*, BOOL int, GLuint and
    // GLenum unsigned, GLint int.
    using SetResourceShareHandleFn = int (*)(void* dxObject, void* shareHandle);
    using OpenDeviceFn = void* (*)(void* dxDevice);
    using CloseDeviceFn = int (*)(void* device);
    using RegisterObjectFn = void* (*)(void* device, void* dxObject, unsigned name, unsigned type, unsigned access);
    using UnregisterObjectFn = int (*)(void* device, void* object);
    using ObjectAccessFn = int (*)(void* object, unsigned access);
    using LockObjectsFn = int (*)(void* device, int count, void** objects);
    using UnlockObjectsFn = int (*)(void* device, int count, void** objects);

    SetResourceShareHandleFn wglDXSetResourceShareHandleNV = nullptr;
    OpenDeviceFn wglDXOpenDeviceNV = nullptr;
    CloseDeviceFn wglDXCloseDeviceNV = nullptr;
    RegisterObjectFn wglDXRegisterObjectNV = nullptr;
    UnregisterObjectFn wglDXUnregisterObjectNV = nullptr;
    ObjectAccessFn wglDXObjectAccessNV = nullptr;
    LockObjectsFn wglDXLockObjectsNV = nullptr;
    UnlockObjectsFn wglDXUnlockObjectsNV = nullptr;

    /// Resolves the entry points once (a failed table is never retried) and
    /// answers `isAvailable`; always false here.
    bool init();
    bool isInitialized() const { return m_initialized; }
    /// Whether `init` found all eight entry points.
    bool isAvailable() const { return m_available; }

  private:
    bool m_initialized = false;
    bool m_available = false;
  };
}
