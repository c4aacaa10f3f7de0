// Glimra/gl/GPUAssociation.hpp - which GPU a context runs on, how many GPUs
// there are and how much memory one has, where the GPU driver tells.
//
// The Linux form (GPUAssociationGlx.cpp) is GLX_AMD_gpu_association, looked
// up by name on every call and offered only when the GLX extension string of
// the current display names it. Without a current GLX context, or on a
// driver without the extension (Mesa, for one), isSupported() is false and
// the queries answer 0 without calling the driver.
#pragma once

class QOpenGLContext;

namespace Glimra
{
  class GPUAssociation
  {
  public:
    static bool isSupported();
    static unsigned numGPUs();
    /// The GPU of the context, from its native GLX handle; a context whose
    /// native handle is no GLX context asks with a null handle.
    static unsigned gpuId(QOpenGLContext& context);
    /// Megabytes; 0 when the driver leaves the value untouched.
    static unsigned gpuRam(unsigned gpuId);
  };
}
