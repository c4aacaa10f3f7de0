// Gestra/touch/Screen.hpp - the application's entry to touch tracking.
//
// A screen owns one tracking source, which hands finished samples to it on
// the source's own thread. The application thread calls `update` once per
// frame: queued samples are numbered and moved into a history of 256, and
// committed (post-process filters, motion against the sample before).
// Readers on other threads take committed samples through `sampleProvider`,
// holding its mutex while they read one.
#pragma once

#include <Gestra/touch/TouchScreenInfo.hpp>

#include <Gestra/touch/Sample.hpp>
#include <Gestra/touch/TrackedData.hpp>

#include <Torvik/base/FlagsT.hpp>
#include <Torvik/media/PenEvent.hpp>

#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace Attrix
{
  class GraphicsCoordinates;
}

namespace Torvik
{
  struct TouchEvent;
  template <typename T>
  class ChunkT;
  class Variant;
}

namespace Gestra
{
  class AsyncTrackingSource;
  class NetBridgeServer;
  class SampleConsumer;
  class TUIOWriter;
  class SampleData;
  class SampleProvider;
  class TouchImageProvider;
  struct ServerConfiguration;

  class Screen
  {
  public:
    using TouchScreenInfo = Gestra::TouchScreenInfo;

    /// The entry for native touch and pen events; never deleted through it.
    class NativeTouchHandler
    {
    public:
      virtual void penEvent(const Torvik::PenEvent& event) = 0;
      virtual void touchEvent(const Torvik::TouchEvent& event) = 0;

    protected:
      ~NativeTouchHandler() = default;
    };

    /// Runs on every committed sample but the first, on the application thread.
    class PostProcessFilter
    {
    public:
      virtual ~PostProcessFilter();
      virtual void process(SampleData& sample) = 0;
    };

    /// Makes the application's own tracking source from the configuration
    /// path; it may fill the server configuration.
    using TrackingSourceInit =
      std::function<std::shared_ptr<AsyncTrackingSource>(const QString& path, ServerConfiguration& server)>;

    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    /// Sets the screen up with the tracking source that the init function
    /// makes for `path`. False (logged) for an empty path, without an init
    /// function, or when it gives no source; an earlier source then stays.
    bool initialize(const QString& path, Attrix::GraphicsCoordinates* coordinates);
    /// Sets the screen up from a parsed touch configuration: the cluster
    /// bridge of its sources, the network bridge server of "Globals" and the
    /// TUIO writer of "TUIOSender". False (logged) when the bridge fails; an
    /// earlier source, server and writer then stay.
    bool initialize(const Torvik::ChunkT<Torvik::ChunkT<Torvik::Variant>>& config,
                    Attrix::GraphicsCoordinates* coordinates);
    /// A cluster bridge without sources, no server, writer or watchdog.
    void initializeDummy(Attrix::GraphicsCoordinates* coordinates);
    void setTrackingSourceInitFunction(TrackingSourceInit init);
    /// The network bridge server and the TUIO writer, or null.
    const NetBridgeServer* netBridgeServer() const;
    const TUIOWriter* tuioWriter() const;
    /// The camera image hook (not owned).
    void setTouchImageProvider(TouchImageProvider* provider);
    /// Registers the screen with the process watchdog or forgets it.
    void setWatchDogEnabled(bool enabled);

    /// Where a tracking source delivers its samples (from its own thread).
    SampleConsumer& sampleConsumer();

    /// Filters run in the order added; add and remove only while neither
    /// `update` nor `commitUpdate` runs.
    void addPostProcessFilter(const std::shared_ptr<PostProcessFilter>& filter);
    void removePostProcessFilter(const std::shared_ptr<PostProcessFilter>& filter);
    void setActive(bool active);

    /// Takes the queued samples into the history, waiting at most
    /// `timeoutMs` for the first; commits them when `commit` is set.
    void update(uint32_t timeoutMs, bool commit);
    /// Commits the stored samples: filters and motion for each new one.
    void commitUpdate();

    int64_t latestSampleNumber() const;
    int64_t pendingSampleNumber() const;
    /// The stored sample of that number, or a null handle outside the
    /// readable window; read it holding the provider's mutex.
    Sample sample(int64_t number);
    Sample latestSample();
    /// Waits at most `timeoutMs` until sample `number` is committed.
    bool waitForSample(int64_t number, uint32_t timeoutMs);
    /// 256 once a source is set, else 0.
    size_t ringBufferSize() const;
    /// 1 / the smoothed frame time; 0 before the first sample.
    float framesPerSecond() const;
    /// The source's tracking area; the empty rectangle without a source.
    Geomi::RectT<float> totalOutputArea() const;
    /// The source's display description; {0, -1, -1} without a source.
    TouchScreenInfo screenInfo(const Geomi::Vector2T<float>& location) const;
    /// Network bridge sources of the source; 0 (the cluster bridge that has
    /// them is not part of this build).
    size_t netBridgeSourcesCount() const;
    NativeTouchHandler* nativeTouchHandler();
    /// The read side for reader threads, owned by the screen; null after `stop`.
    SampleProvider* sampleProvider();

    // Synthetic input: objects of the application's own, written into the
    // stored, not yet committed sample `number` (normally
    // pendingSampleNumber()) between update(..., false) and commitUpdate(),
    // on the application thread and without a lock. Each object is marked
    // virtual with `flags` and keeps the first location of the object of
    // its id in sample number - 1, or starts where it is.

    /// The hand of that id, appended without fingers when the sample lacks it.
    void synthesizeHandInput(int64_t number, ObjectId handId, int sampleCount, const Geomi::Vector2T<float>& location,
                             Torvik::FlagsT<VirtualFlag, unsigned> flags);
    /// The finger of that id on the hand of that id; a missing hand is made
    /// at the finger location plus the tip direction. A hand holds at most
    /// five fingers: a sixth new finger is refused with a warning.
    void synthesizeFingerInput(int64_t number, ObjectId handId, int handSampleCount, ObjectId fingerId,
                               int fingerSampleCount, const Geomi::Vector2T<float>& location,
                               const Geomi::Vector2T<float>& motion, const Geomi::Vector2T<float>& tipDirection,
                               Torvik::FlagsT<VirtualFlag, unsigned> flags);
    /// A square marker of half-diagonal 50 turned by `rotation`, in the
    /// sample's "SquareMarkerTracker" results.
    void synthesizeMarkerInput(int64_t number, ObjectId markerId, int sampleCount, int64_t code,
                               const Geomi::Vector2T<float>& location, float rotation,
                               Torvik::FlagsT<VirtualFlag, unsigned> flags);
    /// A pen, and its marker in the sample's "PenTracker" results.
    void synthesizePenInput(int64_t number, ObjectId penId, int sampleCount, const Geomi::Vector2T<float>& location,
                            Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned> penFlags, float pressure,
                            uint64_t sourceDevice, Torvik::FlagsT<VirtualFlag, unsigned> flags);

    /// Ends the watchdog registration, then releases the source and the
    /// sample provider. A second call only logs again.
    void stop();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Gestra
