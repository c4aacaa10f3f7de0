// Glimra/gl/GPUAssociationStandIn.cpp - the Linux stand-in for the GPU
// association queries: nothing resolves them here, so the answers are "not
// supported" and zeros.
#include <Glimra/gl/GPUAssociation.hpp>

namespace Glimra
{
  bool GPUAssociation::isSupported() { return false; }

  unsigned GPUAssociation::numGPUs() { return 0; }

  unsigned GPUAssociation::gpuId(QOpenGLContext&) { return 0; }

  unsigned GPUAssociation::gpuRam(unsigned) { return 0; }
}
