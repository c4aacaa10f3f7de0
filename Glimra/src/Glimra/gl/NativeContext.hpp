// Glimra/gl/NativeContext.hpp - adopting a GL context the application made
// itself (a GLXContext and its X window) into a QOpenGLContext.
//
// The render window and the driver's worker adopt through this one function,
// so a test can make adoption fail and see the fallback.
#pragma once

class QOpenGLContext;

namespace Glimra
{
  /// Gives `context` the native GLX context `nativeContext` (a GLXContext)
  /// with its X window `nativeWindow` and creates it; false when creation
  /// fails (or when failing was asked for by setAdoptionFailsForTesting).
  bool adoptNativeContext(QOpenGLContext& context, void* nativeContext, void* nativeWindow);
  /// Makes every later adoption fail (true) or work again (false).
  void setAdoptionFailsForTesting(bool fail);
}
