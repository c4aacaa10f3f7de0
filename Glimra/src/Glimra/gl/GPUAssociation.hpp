// Glimra/gl/GPUAssociation.hpp - which GPU a context runs on, how many GPUs
// there are and how much memory one has, where the GPU driver tells.
//
// Only one vendor's extension of the other platform's GL binding answers
// these; the Linux layer (GPUAssociationStandIn.cpp) answers "not
// supported" and zeros.
#pragma once

class QOpenGLContext;

namespace Glimra
{
  class GPUAssociation
  {
  public:
    static bool isSupported();
    static unsigned numGPUs();
    static unsigned gpuId(QOpenGLContext& context);
    /// Megabytes.
    static unsigned gpuRam(unsigned gpuId);
  };
}
