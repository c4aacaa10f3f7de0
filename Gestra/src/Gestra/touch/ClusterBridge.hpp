// Gestra/touch/ClusterBridge.hpp - network bridge, TUIO and native touch sources merged into one paced stream.
#pragma once

#include <Gestra/touch/AsyncTrackingSource.hpp>
#include <Gestra/touch/NetBridgeClient.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/SamplingTrackingSource.hpp>
#include <Gestra/touch/Screen.hpp>

#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/thread/Thread.hpp>
#include <Torvik/time/Timer.hpp>

#include <atomic>
#include <memory>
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
  class SampleConsumer;

  /// Runs the thread "ClusterBridge": each pass merges the newest samples of
  /// the network bridge clients and the objects of the sampling sources
  /// (TUIO trackers, the native touch source) into one sample for the
  /// consumer. Without network input samples are made on demand from
  /// `update`, at most "max-input-fps" times a second.
  class ClusterBridge : public Torvik::Thread, public AsyncTrackingSource
  {
  public:
    class NetBridgeSource : public NetBridgeClient
    {
    public:
      int missedGrabs = 0;
      int64_t lastSampleNumber = -1;
    };

    /// Passes in a row after which a silent network source's sample is no
    /// longer repeated.
    static constexpr int maxRepeats = 20;

    /// `clock` paces the samples (tests give a clock of their own).
    explicit ClusterBridge(SampleConsumer& consumer, Torvik::Timer::Clock clock = &Torvik::Timer::steadyNs);
    ~ClusterBridge() override;

    bool init(const Torvik::ChunkT<Torvik::ChunkT<Torvik::Variant>>& config, Attrix::GraphicsCoordinates* coordinates);

    Geomi::RectT<float> trackingArea() const override;
    void update() override;
    void setActive(bool active) override;

    Screen::NativeTouchHandler* nativeTouchHandler() const;
    size_t netBridgeSourcesCount() const { return m_netBridgeSources.size(); }
    size_t samplingSourcesCount() const { return m_samplingSources.size(); }
    float maxInputFps() const { return m_maxInputFps; }
    bool isUpdateDriven() const { return m_updateDriven; }

    /// Adds a sampling source before `init` (the application's own, or a test's).
    void addSamplingSource(std::shared_ptr<SamplingTrackingSource> source);

    void childLoop() override;

  private:
    bool loadConfiguration(const Torvik::ChunkT<Torvik::ChunkT<Torvik::Variant>>& config,
                           Attrix::GraphicsCoordinates* coordinates);
    void stop();
    /// Joins the network clients' threads before they are released.
    void stopNetBridgeSources();
    /// Completes `sample` from the sampling sources and hands it over; with `mutex` held.
    void produce(SampleData& sample);

    SampleConsumer& m_consumer;
    std::vector<std::shared_ptr<NetBridgeSource>> m_netBridgeSources;
    std::vector<std::shared_ptr<SamplingTrackingSource>> m_samplingSources;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_updateDriven{false};
    Torvik::Mutex m_mutex;
    Torvik::Timer m_frameTimer;
    SampleData m_sample;
    float m_maxInputFps = 125.0f;
    Torvik::Condition m_wakeCondition;
    bool m_firstFrame = true;
  };
}
