// Torvik/media/VideoCamera.cpp - video inputs, cameras, drivers and frame rates.
#include <Torvik/media/VideoCamera.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/media/CameraDriver.hpp>
#include <Torvik/media/CameraDriverFactory.hpp>

#include <cmath>
#include <vector>

namespace Torvik
{
  namespace
  {
    constexpr float frameRates[] = {0.0f, 5.0f, 10.0f, 15.0f, 30.0f, 60.0f, 120.0f};
  }

  float asFloat(FrameRate rate)
  {
    const int index = static_cast<int>(rate);
    if (index < 0 || index > FPS_120)
      return 0.0f;
    return frameRates[index];
  }

  FrameRate closestFrameRate(float fps)
  {
    int best = FPS_0;
    float bestDistance = std::fabs(fps - frameRates[0]);
    for (int i = 1; i <= FPS_120; ++i)
    {
      const float distance = std::fabs(fps - frameRates[i]);
      if (distance < bestDistance)
      {
        best = i;
        bestDistance = distance;
      }
    }
    return static_cast<FrameRate>(best);
  }

  VideoInput::~VideoInput() = default;

  Geomi::Vector2T<int> VideoInput::focalPoint() const { return Geomi::Vector2T<int>(width() / 2, height() / 2); }

  const void* VideoInput::captureAudio(int* samples)
  {
    if (samples)
      *samples = 0;
    return nullptr;
  }

  void VideoInput::getAudioParameters(int* channels, int* sampleRate, AudioSampleFormat* format) const
  {
    if (channels)
      *channels = 0;
    if (sampleRate)
      *sampleRate = 0;
    if (format)
      *format = ASF_UNKNOWN;
  }

  CameraDriver::~CameraDriver() = default;

  VideoCamera::VideoCamera(CameraDriver* driver) : m_driver(driver) {}

  VideoCamera::~VideoCamera() = default;

  CameraDriverFactory& VideoCamera::drivers()
  {
    static CameraDriverFactory factory;
    return factory;
  }

  const char* VideoCamera::featureName(FeatureType feature)
  {
    static const char* const names[] = {"brightness",   "exposure",      "sharpness", "white-balance", "hue",
                                        "saturation",   "gamma",         "shutter",   "gain",          "iris",
                                        "focus",        "temperature",   "trigger",   "trigger delay", "white shading",
                                        "frame rate",   "zoom",          "pan",       "tilt",          "optical filter",
                                        "capture size", "capure quality"};
    const int index = static_cast<int>(feature);
    if (index < 0 || index > CAPTURE_QUALITY)
      return "unknown";
    return names[index];
  }

  bool VideoCamera::hasMode(const CameraFeature& feature, FeatureMode mode)
  {
    const uint32_t count = std::min<uint32_t>(feature.num_modes, CameraFeature::maxModes);
    for (uint32_t i = 0; i < count; ++i)
      if (feature.modes[i] == mode)
        return true;
    return false;
  }

  void VideoCamera::setGamma(float value) { setFeatureValue(GAMMA, value); }
  void VideoCamera::setShutter(float value) { setFeatureValue(SHUTTER, value); }
  void VideoCamera::setGain(float value) { setFeatureValue(GAIN, value); }
  void VideoCamera::setExposure(float value) { setFeatureValue(EXPOSURE, value); }
  void VideoCamera::setBrightness(float value) { setFeatureValue(BRIGHTNESS, value); }
  void VideoCamera::setPan(float value) { setFeatureValue(PAN, value); }
  void VideoCamera::setTilt(float value) { setFeatureValue(TILT, value); }
  void VideoCamera::setFocus(float value) { setFeatureValue(FOCUS, value); }

  CameraDriverFactory::CameraDriverFactory() = default;

  CameraDriverFactory::~CameraDriverFactory()
  {
    for (CameraDriver* driver : m_drivers)
      delete driver;
  }

  void CameraDriverFactory::registerDriver(CameraDriver* driver)
  {
    if (!driver)
      return;
    const QString name = driver->driverName();
    if (m_drivers.contains(name))
      return;
    m_drivers.insert(name, driver);
  }

  CameraDriver* CameraDriverFactory::getCameraDriver(const QString& name) const
  {
    return m_drivers.value(name, nullptr);
  }

  void CameraDriverFactory::setDriverPreference(const QString& names)
  {
    m_preference = names.split(QLatin1Char(','), Qt::SkipEmptyParts);
  }

  CameraDriver* CameraDriverFactory::getPreferredCameraDriver()
  {
    if (m_preference.isEmpty())
      setDriverPreference(QStringLiteral("cmu"));
    std::vector<CameraInfo> cameras;
    for (const QString& name : m_preference)
    {
      CameraDriver* driver = getCameraDriver(name);
      Trace::trace("Torvik", Trace::DEBUG, "CameraDriverFactory::getPreferredCameraDriver # Checking driver %s = %p",
                   name.toUtf8().constData(), static_cast<void*>(driver));
      if (driver && driver->queryCameras(cameras) != 0)
        return driver;
    }
    return nullptr;
  }

  VideoCamera* CameraDriverFactory::createCamera(const QString& name)
  {
    CameraDriver* driver = getCameraDriver(name);
    return driver ? driver->createCamera() : nullptr;
  }

  VideoCamera* CameraDriverFactory::createPreferredCamera()
  {
    CameraDriver* driver = getPreferredCameraDriver();
    return driver ? driver->createCamera() : nullptr;
  }
}
