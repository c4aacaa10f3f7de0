// Glimra/gl/GPUAssociationGlx.cpp - the GPU association queries over
// GLX_AMD_gpu_association.
#include <Glimra/gl/GPUAssociation.hpp>

#include <Glimra/gl/GlxEntryPoints.hpp>

#include <QtGui/QOpenGLContext>
#include <QtPlatformHeaders/QGLXNativeContext>

#include <GL/glx.h>
#include <GL/glxext.h>

namespace Glimra
{
  namespace
  {
    template <typename F>
    F gpuAssociationFunction(const char* name)
    {
      return reinterpret_cast<F>(Glx::procAddress(name));
    }

    // glXGetProcAddressARB answers every name: the extension string of the
    // current display says whether the driver offers the functions, so the
    // queries below never call a function the driver does not have.
    bool gpuAssociationOffered()
    {
      const Glx::Current state = Glx::current();
      return Glx::listsExtension(Glx::extensions(state, Glx::screen(state)), "GLX_AMD_gpu_association");
    }
  }

  bool GPUAssociation::isSupported()
  {
    return gpuAssociationOffered() && gpuAssociationFunction<PFNGLXGETGPUIDSAMDPROC>("glXGetGPUIDsAMD") != nullptr;
  }

  unsigned GPUAssociation::numGPUs()
  {
    if (!isSupported())
      return 0;
    // With a maximum count of 0 and no array the extension returns the
    // number of GPUs.
    return gpuAssociationFunction<PFNGLXGETGPUIDSAMDPROC>("glXGetGPUIDsAMD")(0, nullptr);
  }

  unsigned GPUAssociation::gpuId(QOpenGLContext& context)
  {
    if (!gpuAssociationOffered())
      return 0;
    auto contextGpuId = gpuAssociationFunction<PFNGLXGETCONTEXTGPUIDAMDPROC>("glXGetContextGPUIDAMD");
    if (!contextGpuId)
      return 0;
    const GLXContext handle = qvariant_cast<QGLXNativeContext>(context.nativeHandle()).context();
    return contextGpuId(handle);
  }

  unsigned GPUAssociation::gpuRam(unsigned gpuId)
  {
    if (!gpuAssociationOffered())
      return 0;
    auto gpuInfo = gpuAssociationFunction<PFNGLXGETGPUINFOAMDPROC>("glXGetGPUInfoAMD");
    if (!gpuInfo)
      return 0;
    // The extension gives the memory in megabytes.
    unsigned value = 0;
    gpuInfo(gpuId, GLX_GPU_RAM_AMD, GL_UNSIGNED_INT, 1, &value);
    return value;
  }
}
