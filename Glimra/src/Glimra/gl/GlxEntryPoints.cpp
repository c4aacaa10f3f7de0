// Glimra/gl/GlxEntryPoints.cpp - GLX entry points resolved by name from the
// GL library already in the process.
#include <Glimra/gl/GlxEntryPoints.hpp>

#include <dlfcn.h>

#include <atomic>
#include <cstring>

// Last: the X headers define macros (None, Bool, Status) that would rewrite
// names in the headers above.
#include <GL/glx.h>

namespace Glimra::Glx
{
  namespace
  {
    std::atomic<ProcAddressResolver> s_testResolver{nullptr};
    std::atomic<ProcAddressResolver> s_systemResolver{nullptr};

    // glXGetProcAddressARB of a GL library that is loaded already: the
    // libraries are asked without loading (a program that draws has one of
    // them, one that does not must not get one). Found once; until then
    // every lookup asks again, since the GL library may come later. The
    // handle stays open, so the function stays valid.
    ProcAddressResolver systemResolver()
    {
      if (ProcAddressResolver found = s_systemResolver.load(std::memory_order_acquire))
        return found;
      for (const char* library : {"libGL.so.1", "libGLX.so.0"})
      {
        void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (!handle)
          continue;
        if (void* symbol = dlsym(handle, "glXGetProcAddressARB"))
        {
          auto resolver = reinterpret_cast<ProcAddressResolver>(symbol);
          s_systemResolver.store(resolver, std::memory_order_release);
          return resolver;
        }
        dlclose(handle);
      }
      return nullptr;
    }

    template <typename F>
    F resolve(const char* name)
    {
      return reinterpret_cast<F>(procAddress(name));
    }
  }

  Function procAddress(const char* name)
  {
    ProcAddressResolver resolver = s_testResolver.load(std::memory_order_acquire);
    if (!resolver)
      resolver = systemResolver();
    return resolver ? resolver(reinterpret_cast<const unsigned char*>(name)) : nullptr;
  }

  void setProcAddressResolverForTesting(ProcAddressResolver resolver)
  {
    s_testResolver.store(resolver, std::memory_order_release);
  }

  Current current()
  {
    Current state;
    auto getDisplay = resolve<Display* (*)()>("glXGetCurrentDisplay");
    if (!getDisplay)
      return state;
    state.display = getDisplay();
    if (!state.display)
      return state;
    if (auto getDrawable = resolve<GLXDrawable (*)()>("glXGetCurrentDrawable"))
      state.drawable = getDrawable();
    if (auto getContext = resolve<GLXContext (*)()>("glXGetCurrentContext"))
      state.context = getContext();
    return state;
  }

  int screen(const Current& state)
  {
    if (!state.display || !state.context)
      return 0;
    auto queryContext = resolve<int (*)(Display*, GLXContext, int, int*)>("glXQueryContext");
    int value = 0;
    if (!queryContext || queryContext(static_cast<Display*>(state.display), static_cast<GLXContext>(state.context),
                                      GLX_SCREEN, &value) != Success)
      return 0;
    return value;
  }

  QByteArray extensions(const Current& state, int screen)
  {
    if (!state.display)
      return {};
    auto queryExtensions = resolve<const char* (*)(Display*, int)>("glXQueryExtensionsString");
    if (!queryExtensions)
      return {};
    const char* list = queryExtensions(static_cast<Display*>(state.display), screen);
    return list ? QByteArray(list) : QByteArray();
  }

  bool listsExtension(const QByteArray& extensions, const char* name)
  {
    const int length = int(std::strlen(name));
    if (length == 0)
      return false;
    for (int at = extensions.indexOf(name); at >= 0; at = extensions.indexOf(name, at + 1))
    {
      const bool startsWord = at == 0 || extensions.at(at - 1) == ' ';
      const bool endsWord = at + length == extensions.size() || extensions.at(at + length) == ' ';
      if (startsWord && endsWord)
        return true;
    }
    return false;
  }
}
