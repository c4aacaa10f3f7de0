// Torvik/media/VideoCamera.hpp - a video input with adjustable camera features.
#pragma once

#include <Torvik/media/FrameRate.hpp>
#include <Torvik/media/VideoInput.hpp>

#include <cstdint>
#include <vector>

namespace Torvik
{
  class CameraDriver;
  class CameraDriverFactory;
  struct CameraInfo;

  class VideoCamera : public VideoInput
  {
  public:
    enum FeatureType
    {
      BRIGHTNESS = 0,
      EXPOSURE = 1,
      SHARPNESS = 2,
      WHITE_BALANCE = 3,
      HUE = 4,
      SATURATION = 5,
      GAMMA = 6,
      SHUTTER = 7,
      GAIN = 8,
      IRIS = 9,
      FOCUS = 10,
      TEMPERATURE = 11,
      TRIGGER = 12,
      TRIGGER_DELAY = 13,
      WHITE_SHADING = 14,
      FRAME_RATE = 15,
      ZOOM = 16,
      PAN = 17,
      TILT = 18,
      OPTICAL_FILTER = 19,
      CAPTURE_SIZE = 20,
      CAPTURE_QUALITY = 21,
    };

    enum FeatureMode
    {
      MODE_MANUAL = 0,
      MODE_AUTO = 1,
      MODE_ONE_PUSH_AUTO = 2,
    };

    /// One adjustable feature of a camera.
    struct CameraFeature
    {
      static constexpr unsigned maxModes = 4;

      FeatureType id = BRIGHTNESS;
      float min = 0.0f;
      float max = 0.0f;
      float value = 0.0f;
      bool available = false;
      bool isOn = false;
      /// How many entries of `modes` are used.
      uint32_t num_modes = 0;
      FeatureMode modes[maxModes] = {};
      FeatureMode currentMode = MODE_MANUAL;
    };

    /// A camera made by `driver` (not owned).
    explicit VideoCamera(CameraDriver* driver);
    ~VideoCamera() override;

    CameraDriver* driver() const { return m_driver; }
    /// The process-wide driver registry.
    static CameraDriverFactory& drivers();
    /// The name of a feature; "unknown" for a value outside the enumeration.
    static const char* featureName(FeatureType feature);
    /// Whether `mode` is among the feature's first num_modes modes.
    static bool hasMode(const CameraFeature& feature, FeatureMode mode);
    static bool hasManualMode(const CameraFeature& feature) { return hasMode(feature, MODE_MANUAL); }
    static bool hasAutoMode(const CameraFeature& feature) { return hasMode(feature, MODE_AUTO); }

    // VideoInput: each setter sets the matching feature.
    void setGamma(float value) override;
    void setShutter(float value) override;
    void setGain(float value) override;
    void setExposure(float value) override;
    void setBrightness(float value) override;

    /// Opens the camera `euid` with that frame size, format and rate.
    virtual bool open(uint64_t euid, int width, int height, ImageFormat format, FrameRate rate) = 0;
    /// Fills `features` with the camera's features.
    virtual void getFeatures(std::vector<CameraFeature>* features) = 0;
    /// Switches a feature to automatic control.
    virtual void setFeature(FeatureType feature) = 0;
    /// Sets a feature to a relative value in 0..1.
    virtual void setFeatureValue(FeatureType feature, float value) = 0;
    /// Sets a feature to a value in the camera's own units.
    virtual void setFeatureRaw(FeatureType feature, int32_t value) = 0;
    virtual void setPan(float value);
    virtual void setTilt(float value);
    virtual void setFocus(float value);
    virtual void setWhiteBalance(float u, float v) = 0;
    virtual bool enableTrigger(bool enable) = 0;
    virtual bool setTriggerMode(int mode) = 0;
    virtual bool setTriggerPolarity(bool activeHigh) = 0;
    virtual bool disableAutoExposure() = 0;
    virtual bool sendSoftwareTrigger() = 0;
    virtual bool setCaptureTimeout(int milliseconds) = 0;
    virtual CameraInfo cameraInfo() = 0;

  private:
    CameraDriver* m_driver;
  };
}
