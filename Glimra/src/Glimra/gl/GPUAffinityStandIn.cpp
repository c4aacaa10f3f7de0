// Glimra/gl/GPUAffinityStandIn.cpp - the Linux stand-in for affinity contexts.
//
// The extension that binds a context to one GPU belongs to the other
// platform's GL binding and one vendor's professional drivers; nothing here
// offers it. The stand-in answers as the original does on a machine without
// it: no GPUs, empty queries, and context requests that fail with the
// original's first message.
#include <Glimra/gl/GPUAffinity.hpp>

#include <Torvik/log/Trace.hpp>

namespace Glimra
{
  GPUAffinity::GPUAffinity()
  {
    Torvik::Trace::info("GPUAffinity # WGL_NV_gpu_affinity supported: %s, enumerated %d GPUs",
                        "no (requires an NVIDIA Quadro-class GPU and driver)", 0);
  }

  GPUAffinity::~GPUAffinity()
  {
    // Nothing is ever made here, so the table stays empty.
    m_contexts.clear();
  }

  bool GPUAffinity::isSupported() const { return false; }

  QString GPUAffinity::gpuName(unsigned) const { return QString(); }

  QStringList GPUAffinity::displayGdiDeviceNames(unsigned) const { return QStringList(); }

  QStringList GPUAffinity::adapterInstanceIds(unsigned) const { return QStringList(); }

  std::vector<QRegion> GPUAffinity::gpuDesktopAreas() const { return {}; }

  std::vector<unsigned> GPUAffinity::gpusForDesktopArea(QRect) const { return {}; }

  void* GPUAffinity::createAffinityGLContext(unsigned, void*, const QSurfaceFormat&, void*, QString* error)
  {
    if (error)
      *error = "WGL_NV_gpu_affinity is not supported";
    return nullptr;
  }

  void GPUAffinity::destroyAffinityGLContext(void* context)
  {
    if (!context)
      return;
    if (m_contexts.find(context) == m_contexts.end())
    {
      Torvik::Trace::error("GPUAffinity::destroyAffinityGLContext # unknown context %p", context);
      return;
    }
    m_contexts.erase(context);
  }
}
