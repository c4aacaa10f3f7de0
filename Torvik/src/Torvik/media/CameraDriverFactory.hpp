// Torvik/media/CameraDriverFactory.hpp - camera drivers by name and by preference.
#pragma once

#include <Torvik/base/NotCopyable.hpp>

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Torvik
{
  class CameraDriver;
  class VideoCamera;

  /// Owns the registered drivers and picks one by a preference list. It is
  /// not copied: two factories would delete the same drivers.
  class CameraDriverFactory : public Patterns::NotCopyable
  {
  public:
    CameraDriverFactory();
    /// Deletes every registered driver.
    ~CameraDriverFactory();

    /// Registers the driver under its name and takes it over, unless a
    /// driver of that name is there already: then nothing changes and the
    /// caller keeps the driver.
    void registerDriver(CameraDriver* driver);
    /// The driver of exactly that name, or null.
    CameraDriver* getCameraDriver(const QString& name) const;
    /// The preference becomes `names` split at "," with empty parts dropped
    /// (the parts are not trimmed).
    void setDriverPreference(const QString& names);
    const QStringList& driverPreference() const { return m_preference; }
    /// The first driver of the preference list that finds a camera; the
    /// preference "cmu" when none is set. Null when none finds one.
    CameraDriver* getPreferredCameraDriver();
    /// A camera of the named driver, or null.
    VideoCamera* createCamera(const QString& name);
    /// A camera of the preferred driver, or null.
    VideoCamera* createPreferredCamera();

  private:
    QMap<QString, CameraDriver*> m_drivers;
    QStringList m_preference;
  };
}
