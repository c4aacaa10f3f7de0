// Glimra/gl/GPUAffinity.hpp - the machine's GPUs, the desktop areas each one
// drives, and OpenGL contexts bound to one chosen GPU (affinity contexts).
//
// Affinity contexts exist only through one vendor's extension of the other
// platform's GL binding. The Linux layer (GPUAffinityStandIn.cpp) enumerates
// no GPUs: every query is empty and every context request fails.
#pragma once

#include <QtCore/QRect>
#include <QtCore/QStringList>
#include <QtGui/QRegion>

#include <map>
#include <vector>

class QSurfaceFormat;

namespace Glimra
{
  class GPUAffinity
  {
  public:
    /// Enumerates the GPUs and logs what it found.
    GPUAffinity();
    /// Destroys every context still made here.
    ~GPUAffinity();
    GPUAffinity(const GPUAffinity&) = delete;
    GPUAffinity& operator=(const GPUAffinity&) = delete;

    bool isSupported() const;
    /// Empty for an unknown index.
    QString gpuName(unsigned gpuIndex) const;
    QStringList displayGdiDeviceNames(unsigned gpuIndex) const;
    QStringList adapterInstanceIds(unsigned gpuIndex) const;
    /// One desktop region per GPU.
    std::vector<QRegion> gpuDesktopAreas() const;
    /// The GPUs whose region meets `area`, ascending.
    std::vector<unsigned> gpusForDesktopArea(QRect area) const;
    /// A new context bound to the GPU for the window, or null with the
    /// reason in `*error` (when not null).
    void* createAffinityGLContext(unsigned gpuIndex, void* windowHandle, const QSurfaceFormat& format,
                                  void* shareContext, QString* error);
    /// Deletes a context made here; null does nothing, an unknown one is
    /// logged.
    void destroyAffinityGLContext(void* context);

  private:
    /// Contexts made here, with the device contexts they were made on.
    std::map<void*, void*> m_contexts;
  };
}
