// Glimra/gl/GlxEntryPoints.hpp - GLX entry points by name, and the calling
// thread's current GLX display, drawable, context and screen: what the GLX
// forms of the GPU extensions (swap groups, GPU association) act on.
//
// GlimraGL links no GL library, so every GLX function is resolved at run
// time through glXGetProcAddressARB of the GL library that the process has
// already loaded (Qt's GUI library loads it); a process without one gets no
// entry points and loads nothing. glXGetProcAddressARB answers any name,
// offered or not, so an extension is offered only when the GLX extension
// string of the current display and screen names it.
//
// The types are the GLX ones without the X headers: a display is a
// `Display*`, a drawable an XID, a context a `GLXContext`.
#pragma once

#include <QtCore/QByteArray>

namespace Glimra::Glx
{
  using Function = void (*)();
  /// The signature of glXGetProcAddressARB.
  using ProcAddressResolver = Function (*)(const unsigned char* name);

  /// The entry point of that name, through the resolver set for testing or
  /// the process's glXGetProcAddressARB; nullptr when neither is there.
  Function procAddress(const char* name);

  /// Puts `resolver` in place of glXGetProcAddressARB for every later
  /// lookup (nullptr: the system's again). For tests.
  void setProcAddressResolverForTesting(ProcAddressResolver resolver);

  /// The calling thread's current GLX state, read with glXGetCurrentDisplay,
  /// glXGetCurrentDrawable and glXGetCurrentContext; a null display when no
  /// GLX context is current (or GLX is not there).
  struct Current
  {
    void* display = nullptr;
    unsigned long drawable = 0;
    void* context = nullptr;
  };
  Current current();

  /// The X screen of the current context (glXQueryContext with GLX_SCREEN);
  /// 0 when the display is null or the query fails.
  int screen(const Current& state);

  /// The GLX extensions offered on the display's screen
  /// (glXQueryExtensionsString); empty for a null display.
  QByteArray extensions(const Current& state, int screen);

  /// True when `name` is one whole word of a space-separated extension list.
  bool listsExtension(const QByteArray& extensions, const char* name);
}
