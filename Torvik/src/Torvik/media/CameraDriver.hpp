// Torvik/media/CameraDriver.hpp - the abstract driver that finds and makes cameras.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace Torvik
{
  class VideoCamera;

  /// One camera that a driver found.
  struct CameraInfo
  {
    uint64_t euid = 0;
    QString vendor;
    QString model;
    /// The driver's name of the camera's kind.
    QString driver;
  };

  class CameraDriver
  {
  public:
    virtual ~CameraDriver();
    /// Appends the cameras this driver finds to `cameras`; returns how many
    /// it found, 0 for none.
    virtual size_t queryCameras(std::vector<CameraInfo>& cameras) = 0;
    /// A new camera, owned by the caller, or null.
    virtual VideoCamera* createCamera() = 0;
    virtual QString driverName() const = 0;
  };
}
