// Tests of the video-input defaults, frame rates and the camera-driver
// factory, with drivers and cameras made here (there is no camera).
#include <Torvik/media/CameraDriver.hpp>
#include <Torvik/media/CameraDriverFactory.hpp>
#include <Torvik/media/FrameRate.hpp>
#include <Torvik/media/VideoCamera.hpp>

#include "support/TraceTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>
#include <vector>

using Torvik::VideoCamera;

namespace
{
  // Replaces camera hardware with two fakes, so that the camera defaults, the frame-rate
  // conversions and the driver factory can be checked without a device. The fake driver reports a
  // chosen number of cameras, counts how often it is asked and notes its own destruction; the fake
  // camera has a fixed size and records the feature values it is given. The factory test registers
  // drivers, changes the preference list and then reads those counters to see which drivers were
  // asked and which were deleted with the factory.
  class FakeCamera : public VideoCamera
  {
  public:
    // The default size is odd on purpose: the focal point is half of it with the fraction dropped,
    // 641 / 2 = 320 and 481 / 2 = 240.
    explicit FakeCamera(Torvik::CameraDriver* driver, int w = 641, int h = 481) : VideoCamera(driver), m_w(w), m_h(h) {}
    const Torvik::VideoImage* captureImage() override { return nullptr; }
    int width() const override { return m_w; }
    int height() const override { return m_h; }
    float fps() const override { return 30.0f; }
    Torvik::ImageFormat imageFormat() const override { return Torvik::FORMAT_RGB; }
    unsigned size() const override { return 0; }
    bool start() override { return true; }
    bool stop() override { return true; }
    bool close() override { return true; }
    bool open(uint64_t, int, int, Torvik::ImageFormat, Torvik::FrameRate) override { return true; }
    void getFeatures(std::vector<CameraFeature>*) override {}
    void setFeature(FeatureType) override {}
    // Keeps the calls in order, so that a test can check both the feature a setter chose and the
    // value it passed.
    void setFeatureValue(FeatureType feature, float value) override { values.emplace_back(feature, value); }
    void setFeatureRaw(FeatureType, int32_t) override {}
    void setWhiteBalance(float, float) override {}
    bool enableTrigger(bool) override { return false; }
    bool setTriggerMode(int) override { return false; }
    bool setTriggerPolarity(bool) override { return false; }
    bool disableAutoExposure() override { return false; }
    bool sendSoftwareTrigger() override { return false; }
    bool setCaptureTimeout(int) override { return false; }
    Torvik::CameraInfo cameraInfo() override { return {}; }

    std::vector<std::pair<FeatureType, float>> values;

  private:
    int m_w, m_h;
  };

  class FakeDriver : public Torvik::CameraDriver
  {
  public:
    // The counter is optional. When given it must outlive the driver, whose destructor writes to
    // it.
    FakeDriver(QString name, size_t cameras, int* deleted = nullptr)
      : m_name(std::move(name)), m_cameras(cameras), m_deleted(deleted)
    {
    }
    ~FakeDriver() override
    {
      if (m_deleted)
        ++*m_deleted;
    }
    size_t queryCameras(std::vector<Torvik::CameraInfo>& cameras) override
    {
      ++queries;
      // The size on entry shows whether the caller handed over an empty list, since this method
      // appends and does not clear.
      seenBefore = cameras.size();
      for (size_t i = 0; i < m_cameras; ++i)
        cameras.push_back({i, "vendor", "model", m_name});
      return m_cameras;
    }
    // The caller owns the new camera, which points back to this driver.
    VideoCamera* createCamera() override { return new FakeCamera(this); }
    QString driverName() const override { return m_name; }

    int queries = 0;
    size_t seenBefore = 0;

  private:
    QString m_name;
    size_t m_cameras;
    int* m_deleted;
  };
}

TEST(FrameRateTest, ConversionsBothWays)
{
  // A rate halfway between two steps goes to the lower one: 90 is 30 away from both 60 and 120 and
  // gives 60. Values outside the range go to its nearest end, and NaN, which compares false with
  // everything, must still end at zero.
  const std::pair<float, Torvik::FrameRate> closest[] = {
    {7.5f, Torvik::FPS_5},  {90.0f, Torvik::FPS_60}, {2.4f, Torvik::FPS_0},         {1000.0f, Torvik::FPS_120},
    {-3.0f, Torvik::FPS_0}, {22.5f, Torvik::FPS_15}, {std::nanf(""), Torvik::FPS_0}};
  for (auto [fps, rate] : closest)
    EXPECT_EQ(Torvik::closestFrameRate(fps), rate) << fps;
  EXPECT_EQ(Torvik::asFloat(Torvik::FPS_120), 120.0f);
  EXPECT_EQ(Torvik::asFloat(Torvik::FPS_15), 15.0f);
  // Numbers that match no rate convert to 0 instead of failing.
  EXPECT_EQ(Torvik::asFloat(static_cast<Torvik::FrameRate>(7)), 0.0f);
  EXPECT_EQ(Torvik::asFloat(static_cast<Torvik::FrameRate>(-1)), 0.0f);
}

TEST(VideoCameraTest, DefaultsFeaturesAndSetters)
{
  // A camera without a driver is allowed; the defaults below do not need one.
  FakeCamera camera(nullptr);
  EXPECT_EQ(camera.focalPoint().x, 320);
  EXPECT_EQ(camera.focalPoint().y, 240);
  // Starts at 9, so that the zero below must have been written by the call.
  int samples = 9;
  EXPECT_EQ(camera.captureAudio(&samples), nullptr);
  EXPECT_EQ(samples, 0);
  // The ones must be overwritten for the sum below to be zero.
  int channels = 1, rate = 1;
  Torvik::AudioSampleFormat format = Torvik::ASF_FLOAT32;
  camera.getAudioParameters(&channels, &rate, &format);
  EXPECT_EQ(channels + rate + static_cast<int>(format), 0);
  EXPECT_EQ(camera.uid(), 0u);

  camera.setBrightness(0.5f);
  camera.setExposure(0.1f);
  camera.setGamma(0.2f);
  camera.setShutter(0.3f);
  camera.setGain(0.4f);
  camera.setFocus(0.6f);
  camera.setPan(0.7f);
  camera.setTilt(0.8f);
  // Each setter has its own value, so a setter that forwards to the wrong feature shows up as a
  // wrong pair.
  const std::vector<std::pair<VideoCamera::FeatureType, float>> expected = {
    {VideoCamera::BRIGHTNESS, 0.5f}, {VideoCamera::EXPOSURE, 0.1f}, {VideoCamera::GAMMA, 0.2f},
    {VideoCamera::SHUTTER, 0.3f},    {VideoCamera::GAIN, 0.4f},     {VideoCamera::FOCUS, 0.6f},
    {VideoCamera::PAN, 0.7f},        {VideoCamera::TILT, 0.8f}};
  EXPECT_EQ(camera.values, expected);

  EXPECT_STREQ(VideoCamera::featureName(VideoCamera::WHITE_BALANCE), "white-balance");
  EXPECT_STREQ(VideoCamera::featureName(VideoCamera::TRIGGER_DELAY), "trigger delay");
  EXPECT_STREQ(VideoCamera::featureName(VideoCamera::CAPTURE_QUALITY), "capure quality");
  // A number without a name gives a fixed text and not a null pointer.
  EXPECT_STREQ(VideoCamera::featureName(static_cast<VideoCamera::FeatureType>(22)), "unknown");

  VideoCamera::CameraFeature feature;
  feature.num_modes = 1;
  feature.modes[0] = VideoCamera::MODE_MANUAL;
  feature.modes[1] = VideoCamera::MODE_AUTO; // beyond the count: not a mode
  EXPECT_TRUE(VideoCamera::hasManualMode(feature));
  EXPECT_FALSE(VideoCamera::hasAutoMode(feature));
  feature.num_modes = 1000; // a count beyond the list is cut to it
  // With the larger count the second entry is in reach, so the automatic mode is found now.
  EXPECT_TRUE(VideoCamera::hasAutoMode(feature));
}

TEST(CameraDriverFactoryTest, RegistryAndPreference)
{
  // The factory deletes the drivers registered with it, so a copy would delete them a second time.
  static_assert(!std::is_copy_constructible_v<Torvik::CameraDriverFactory>);
  static_assert(!std::is_copy_assignable_v<Torvik::CameraDriverFactory>);
  TraceTestSupport::initializeBare();

  // Declared outside the block, because the drivers increment it while the factory is being
  // destroyed.
  int deleted = 0;
  {
    Torvik::CameraDriverFactory factory;
    auto* cmu = new FakeDriver("cmu", 0, &deleted);
    auto* v4l = new FakeDriver("v4l", 2, &deleted);
    factory.registerDriver(cmu);
    factory.registerDriver(v4l);
    // The name is already in use, so this driver must be turned away. It sits on the stack and
    // dies before the factory, which must therefore neither keep nor delete it.
    FakeDriver twin("cmu", 5);
    factory.registerDriver(&twin);
    EXPECT_EQ(factory.getCameraDriver("cmu"), cmu);
    // Names are matched with their case.
    EXPECT_EQ(factory.getCameraDriver("CMU"), nullptr);

    // No preference: only "cmu" is asked, and it becomes the preference.
    EXPECT_EQ(factory.getPreferredCameraDriver(), nullptr);
    EXPECT_EQ(factory.driverPreference(), QStringList{"cmu"});
    EXPECT_EQ(cmu->queries, 1);
    EXPECT_EQ(v4l->queries, 0);

    // Empty entries are dropped when the list is split.
    factory.setDriverPreference("a,,b");
    EXPECT_EQ(factory.driverPreference(), (QStringList{"a", "b"}));
    // Spaces are kept. The second entry is " v4l", which names no driver, and "cmu" has no
    // cameras, so nothing is preferred.
    factory.setDriverPreference("cmu, v4l");
    EXPECT_EQ(factory.driverPreference(), (QStringList{"cmu", " v4l"}));
    EXPECT_EQ(factory.getPreferredCameraDriver(), nullptr);

    factory.setDriverPreference("missing,cmu,v4l");
    // The list is walked in order: an unknown name is passed over, "cmu" finds no camera, and
    // "v4l" with its two is chosen.
    EXPECT_EQ(factory.getPreferredCameraDriver(), v4l);
    EXPECT_EQ(v4l->seenBefore, 0u);

    // Declared after the factory and so destroyed before it, while the driver the camera points to
    // still exists.
    std::unique_ptr<VideoCamera> camera(factory.createPreferredCamera());
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->driver(), v4l);
    // Asking by name skips the camera count: "cmu" reports none and still creates one.
    std::unique_ptr<VideoCamera> named(factory.createCamera("cmu"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->driver(), cmu);
    EXPECT_EQ(factory.createCamera("none"), nullptr);
  }
  // The two registered drivers, each deleted once.
  EXPECT_EQ(deleted, 2);
  // Repeated calls must return the same factory object.
  EXPECT_EQ(&VideoCamera::drivers(), &VideoCamera::drivers());
}
