// Glimra/gl/NativeContext.cpp - adopting a native GLX context.
#include <Glimra/gl/NativeContext.hpp>

#include <QtGui/QOpenGLContext>
#include <QtPlatformHeaders/QGLXNativeContext>

#include <atomic>
#include <cstdint>

namespace Glimra
{
  namespace
  {
    std::atomic<bool> s_adoptionFails{false};
  }

  bool adoptNativeContext(QOpenGLContext& context, void* nativeContext, void* nativeWindow)
  {
    // The flag is atomic because adoption may run on another thread than the one that sets it.
    if (s_adoptionFails)
      return false;
    const QGLXNativeContext native(static_cast<GLXContext>(nativeContext), nullptr, Window(uintptr_t(nativeWindow)));
    // The handle has to be set before create(), which then wraps the existing GLX context instead
    // of making a new one.
    context.setNativeHandle(QVariant::fromValue(native));
    return context.create();
  }

  void setAdoptionFailsForTesting(bool fail) { s_adoptionFails = fail; }
}
