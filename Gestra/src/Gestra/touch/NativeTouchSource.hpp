// Gestra/touch/NativeTouchSource.hpp - the machine's touch and pen contacts as fingers, hands and pens of samples.
#pragma once

#include <Gestra/touch/CoordinateMappings.hpp>
#include <Gestra/touch/DigitizerConfiguration.hpp>
#include <Gestra/touch/SamplingTrackingSource.hpp>
#include <Gestra/touch/Screen.hpp>

#include <Torvik/media/PenEvent.hpp>
#include <Torvik/media/TouchEvent.hpp>

#include <QtCore/QMap>
#include <QtCore/QObject>

#include <memory>
#include <mutex>
#include <vector>

namespace Attrix
{
  class GraphicsCoordinates;
}

namespace Torvik
{
  template <typename T>
  class ChunkT;
  class Variant;
}

namespace Gestra
{
  class RawInputHandler;

  /// Keeps one record per live contact of the digitizers, maps and smooths
  /// its position, gives it stable ids and writes the contacts into each
  /// sample the cluster bridge asks for. Events arrive from the raw input
  /// handler's thread or the application's; `createSample` runs on the
  /// bridge's thread; the screens follow the Qt screens on the main thread.
  class NativeTouchSource : public QObject, public SamplingTrackingSource, public Screen::NativeTouchHandler
  {
    Q_OBJECT

  public:
    using NativeTouchConfig = Gestra::NativeTouchConfig;

    struct ContactId
    {
      uint64_t device = 0;
      int32_t id = 0;
      /// By id first (signed), then by device.
      bool operator<(const ContactId& o) const { return id != o.id ? id < o.id : device < o.device; }
    };

    struct Touch
    {
      Torvik::TouchEvent event;
      int32_t fingerId = -1;
      int32_t handId = -1;
      int32_t sampleCount = 1;
      int32_t lastEventSample = 1;
      Geomi::Vector2T<float> initLocation{0, 0};
      Geomi::Vector2T<float> location{0, 0};
      Geomi::Vector2T<float> previousLocation{0, 0};
      Geomi::Vector2T<float> filteredLocation{0, 0};
      float filterStrength = 0.0f;
    };

    struct Pen
    {
      Torvik::PenEvent event;
      int32_t penId = -1;
      int32_t sampleCount = 1;
      int32_t lastEventSample = 1;
      Geomi::Vector2T<float> initLocation{0, 0};
      Geomi::Vector2T<float> location{0, 0};
      Geomi::Vector2T<float> filteredLocation{0, 0};
      float filterStrength = 0.0f;
    };

    struct TouchScreen
    {
      float dotsPerInch = 0.0f;
      float physicalWidth = 0.0f;
      float physicalHeight = 0.0f;
      Geomi::RectT<float> geometry;
      int32_t group = 0;
    };

    /// A Qt GUI application must exist.
    NativeTouchSource();
    ~NativeTouchSource() override;

    /// Reads the "NativeTouch" sections; false only when the platform check fails.
    bool init(const Torvik::ChunkT<Torvik::ChunkT<Torvik::Variant>>& config, Attrix::GraphicsCoordinates* coordinates);

    void touchEvent(const Torvik::TouchEvent& event) override;
    void penEvent(const Torvik::PenEvent& event) override;
    void createSample(SampleData& sample) override;
    Geomi::RectT<float> trackingArea() const override;
    TouchScreenInfo screenInfo(const Geomi::Vector2T<float>& location) const override;

    /// The smoothed value of `f` towards `p` after `dt` seconds at strength `s`.
    static Geomi::Vector2T<float> filter(float s, float dt, Geomi::Vector2T<float> f, Geomi::Vector2T<float> p);

    // For tests and diagnostics.
    int32_t verificationFrameCount() const { return m_verificationFrameCount; }
    float filterStrength() const { return m_configs.filterStrength(); }
    bool rawInput() const { return m_configs.rawInput(); }
    bool hasRawInputHandler() const { return m_rawInputHandler != nullptr; }
    std::vector<TouchScreen> screens() const;

  private slots:
    void syncScreens();

  private:
    Geomi::Vector2T<float> eventLocation(const NativeTouchConfig* config, Geomi::Vector2T<float> raw,
                                         Geomi::Vector2T<float> location) const;

    mutable std::mutex m_mutex;
    DigitizerConfiguration m_configs;
    QMap<ContactId, Touch> m_touchContacts;
    QMap<ContactId, Pen> m_penContacts;
    // The screens are rebuilt on the main thread and read by screenInfo from
    // any thread: they have a lock of their own.
    mutable std::mutex m_screensMutex;
    std::vector<TouchScreen> m_screens;
    Attrix::GraphicsCoordinates* m_coordinates = nullptr;
    CoordinateMappings m_mappings;
    int32_t m_verificationFrameCount = 200;
    std::unique_ptr<RawInputHandler> m_rawInputHandler;
  };
}
