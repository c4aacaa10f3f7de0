// Gestra/Screen.cpp - the screen's sample pipeline: input queue, history,
// commit and the reading side.
#include <Gestra/touch/Screen.hpp>

#include <Gestra/touch/AsyncTrackingSource.hpp>
#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/ClusterBridge.hpp>
#include <Gestra/touch/MarkerData.hpp>
#include <Gestra/touch/NetBridgeServer.hpp>
#include <Gestra/touch/PenMarkerResults.hpp>
#include <Gestra/touch/SampleConsumer.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/SampleProvider.hpp>
#include <Gestra/touch/ServerConfiguration.hpp>
#include <Gestra/touch/SquareMarkerResults.hpp>
#include <Gestra/touch/TUIOWriter.hpp>

#include <Torvik/crash/CrashHandler.hpp>
#include <Torvik/formats/ChunkConfig.hpp>
#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/memory/BlockRingBuffer.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/thread/WatchDog.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sstream>
#include <vector>

namespace Gestra
{
  namespace
  {
    /// Samples kept in the history: sample n lives in slot n mod 256.
    constexpr int64_t historySize = 256;
    /// Samples handed over by the source and not yet taken by `update`.
    constexpr int inputQueueSize = 16;

    /// The read side of a screen, for reader threads.
    class ScreenSampleProvider : public SampleProvider
    {
    public:
      ScreenSampleProvider(Screen& screen, Torvik::Mutex& mutex) : m_screen(screen), m_mutex(mutex) {}

      // SampleProvider
      int64_t pendingSampleNumber() const override { return m_screen.pendingSampleNumber(); }
      bool waitForSample(int64_t number, uint32_t timeoutMs) override
      {
        return m_screen.waitForSample(number, timeoutMs);
      }
      int64_t latestSampleNumber() const override { return m_screen.latestSampleNumber(); }
      Sample sample(int64_t number) override { return m_screen.sample(number); }
      Torvik::Mutex& mutex() override { return m_mutex; }
      float framesPerSecond() const override { return m_screen.framesPerSecond(); }
      Geomi::RectT<float> trackingArea() const override { return m_screen.totalOutputArea(); }
      Screen* screen() override { return &m_screen; }

    private:
      Screen& m_screen;
      Torvik::Mutex& m_mutex;
    };
    /// Drops the sample's marker pointers into `results`, which is being replaced.
    void forgetMarkersOf(SampleData& sample, const CVResults* results)
    {
      if (results)
        std::erase_if(sample.markers, [results](const MarkerData* marker) { return marker->origin() == results; });
    }
  } // namespace

  /// The screen's state. The producer's thread touches only the input queue's
  /// writing side under `inputMutex`; the application thread owns the
  /// reading side and the history, which it changes under `screenMutex`.
  class Screen::D : public SampleConsumer
  {
  public:
    explicit D(Screen& screen) : history(static_cast<size_t>(historySize)), inputQueue(inputQueueSize)
    {
      sampleProvider = std::make_unique<ScreenSampleProvider>(screen, screenMutex);
    }

    // SampleConsumer
    void consumeSample(SampleData&& sample) override;

    void processSample(SampleData& sample);
    void commitLocked();
    void initWatchdog();
    void postProcess(SampleData& sample);
    /// The stored sample `number` for synthetic input, or null (logged) for a negative number.
    SampleData* synthesisTarget(int64_t number, const char* who);
    /// The first location of the object `id` in sample number - 1, or `location`.
    Geomi::Vector2T<float> firstLocation(Screen& screen, int64_t number, ObjectId id,
                                         const Geomi::Vector2T<float>& location);

    Torvik::Mutex screenMutex;
    Torvik::Condition committedCondition;
    std::shared_ptr<AsyncTrackingSource> trackingSource;
    std::unique_ptr<SampleProvider> sampleProvider;
    TouchImageProvider* touchImageProvider = nullptr;
    std::shared_ptr<Torvik::WatchDog> watchDog;
    std::vector<SampleData> history;
    std::atomic<int64_t> latestSampleNumber{-1};
    std::atomic<int64_t> pendingSampleNumber{-1};
    Torvik::Mutex inputMutex;
    Torvik::BlockRingBuffer<SampleData> inputQueue;
    Torvik::Condition inputCondition;
    /// Smoothed time between input samples in seconds; written under inputMutex.
    std::atomic<float> averageFrameTime{0.0f};
    Attrix::GraphicsCoordinates* graphicsCoordinates = nullptr;
    NativeTouchHandler* nativeTouchHandler = nullptr;
    TrackingSourceInit trackingSourceInit;
    std::vector<std::shared_ptr<PostProcessFilter>> postProcessFilters;
    std::unique_ptr<NetBridgeServer> netBridgeServer;
    std::unique_ptr<TUIOWriter> tuioWriter;

    void initializeNetBridgeServer(const ServerConfiguration& server);
  };

  void Screen::D::initializeNetBridgeServer(const ServerConfiguration& server)
  {
    if (server.port <= 0)
      return;
    netBridgeServer.reset();
    netBridgeServer = std::make_unique<NetBridgeServer>(server.host, server.port, server.writeTimeoutMs);
    netBridgeServer->setImageProvider(touchImageProvider);
    // A server that cannot listen logs it itself.
    netBridgeServer->start(sampleProvider.get());
  }

  Screen::PostProcessFilter::~PostProcessFilter() = default;

  void Screen::D::consumeSample(SampleData&& sample)
  {
    Torvik::Guard lock(inputMutex);
    int granted = 0;
    SampleData* slot = inputQueue.acquireWrite(1, granted);
    // A full queue drops the sample: a slow application never blocks the producer.
    if (granted == 0)
      return;
    const float average = averageFrameTime.load();
    const float smoothed = average == 0.0f ? sample.dt : sample.dt * 0.01f + average * 0.99f;
    averageFrameTime.store(smoothed);
    sample.dt = smoothed;
    *slot = std::move(sample);
    inputCondition.wakeAll();
    inputQueue.commitWrite(1);
  }

  void Screen::D::processSample(SampleData& sample)
  {
    const int64_t number = pendingSampleNumber.load() + 1;
    SampleData& stored = history[static_cast<size_t>(number % historySize)];
    stored = std::move(sample);
    stored.index = number;
    pendingSampleNumber.store(number);

    // Pens of a pen tracker reach readers as pens, not as markers.
    const auto penResults = stored.findCVResults(PenMarkerResults::typeName);
    if (!penResults)
      return;
    const size_t count = penResults->markerCount();
    for (size_t i = 0; i < count; ++i)
      stored.pens.push_back(PenData::fromPenMarker(*penResults->marker(static_cast<int>(i))));
    std::erase_if(stored.markers, [](const MarkerData* marker) {
      return marker->origin() && marker->origin()->type() == PenMarkerResults::typeName;
    });
    stored.cvResults.erase(PenMarkerResults::typeName);
  }

  void Screen::D::commitLocked()
  {
    const int64_t pending = pendingSampleNumber.load();
    const int64_t latest = latestSampleNumber.load();
    // At most 255 samples at once, and sample 0, which has no predecessor,
    // is never post-processed.
    const int64_t first = std::max({pending - historySize + 1, int64_t{0}, latest}) + 1;
    for (int64_t i = first; i <= pending; ++i)
    {
      SampleData& current = history[static_cast<size_t>(i % historySize)];
      postProcess(current);
      current.update(history[static_cast<size_t>((i - 1) % historySize)]);
    }
    latestSampleNumber.store(pending);
    committedCondition.wakeAll();
  }

  void Screen::D::postProcess(SampleData& sample)
  {
    for (const auto& filter : postProcessFilters)
      filter->process(sample);
  }

  void Screen::D::initWatchdog()
  {
    if (!Torvik::WatchDog::isEnabled())
    {
      Torvik::Trace::info("Watchdog disabled");
      return;
    }
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Screen::initWatchdog # Watchdog enabled");
    watchDog = Torvik::WatchDog::instance();
    watchDog->setInterval(30.0f);
    watchDog->hostIsAlive(this, "Gestra::Screen::initialize");
  }

  Screen::Screen() : m_d(std::make_unique<D>(*this)) {}

  Screen::~Screen()
  {
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Screen::~Screen");
    stop();
    m_d.reset();
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Gestra::Screen Finished");
  }

  bool Screen::initialize(const QString& path, Attrix::GraphicsCoordinates* coordinates)
  {
    if (path.isEmpty())
    {
      Torvik::Trace::error("Screen::initialize # no configuration file specified");
      return false;
    }
    Torvik::Trace::info("Using touch configuration file '%s'", path.toUtf8().constData());
    Torvik::CrashHandler::setAttachmentFile("config.txt", path, {});
    if (m_d->trackingSourceInit)
    {
      ServerConfiguration server;
      std::shared_ptr<AsyncTrackingSource> source = m_d->trackingSourceInit(path, server);
      if (!source)
      {
        Torvik::Trace::error("Failed to initialize touch");
        return false;
      }
      m_d->trackingSource = std::move(source);
      m_d->graphicsCoordinates = coordinates;
      m_d->initWatchdog();
      m_d->initializeNetBridgeServer(server);
      return true;
    }
    Torvik::ChunkT<Torvik::ChunkT<Torvik::Variant>> config;
    if (!Torvik::readConfig(&config, path.toLocal8Bit().constData()))
    {
      Torvik::Trace::error("Failed to parse touch configuration file '%s'", path.toUtf8().constData());
      return false;
    }
    std::ostringstream text;
    config.dump(text, 0);
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Config file contents: %s", text.str().c_str());
    return initialize(config, coordinates);
  }

  bool Screen::initialize(const Torvik::ChunkT<Torvik::ChunkT<Torvik::Variant>>& config,
                          Attrix::GraphicsCoordinates* coordinates)
  {
    auto bridge = std::make_shared<ClusterBridge>(*m_d);
    if (!bridge->init(config, coordinates))
    {
      Torvik::Trace::error("Could not initialize ClusterBridge");
      return false;
    }
    m_d->nativeTouchHandler = bridge->nativeTouchHandler();
    m_d->trackingSource = std::move(bridge);
    m_d->graphicsCoordinates = coordinates;

    const Torvik::ChunkT<Torvik::Variant> globals = config.get(QStringLiteral("Globals"));
    ServerConfiguration server;
    server.host = globals.get(QStringLiteral("net-bridge-server-host"), QStringLiteral("binary-server-host"))
                    .getString(QStringLiteral("localhost"));
    server.port = globals.get(QStringLiteral("net-bridge-server-port"), QStringLiteral("binary-server-port")).getInt(0);
    server.writeTimeoutMs = globals.get(QStringLiteral("network-write-timeout-ms")).getInt(20000);
    m_d->initializeNetBridgeServer(server);

    if (config.contains(QStringLiteral("TUIOSender")))
    {
      Torvik::Trace::info("Setting up a TUIO writer");
      const Torvik::ChunkT<Torvik::Variant> sender = config.get(QStringLiteral("TUIOSender"));
      const QString address = sender.get(QStringLiteral("address")).getString(QStringLiteral("127.0.0.1"));
      const int port = sender.get(QStringLiteral("port")).getInt(3333);
      const QString features = sender.get(QStringLiteral("features")).getString(QStringLiteral("fingers objects"));
      m_d->tuioWriter.reset();
      m_d->tuioWriter =
        std::make_unique<TUIOWriter>(m_d->sampleProvider.get(), address, port, features, coordinates, 1500);
      m_d->tuioWriter->start();
    }
    m_d->initWatchdog();
    return true;
  }

  void Screen::initializeDummy(Attrix::GraphicsCoordinates* coordinates)
  {
    auto bridge = std::make_shared<ClusterBridge>(*m_d);
    bridge->init(Torvik::ChunkT<Torvik::ChunkT<Torvik::Variant>>(), coordinates);
    m_d->nativeTouchHandler = nullptr;
    m_d->trackingSource = std::move(bridge);
    m_d->graphicsCoordinates = coordinates;
  }

  const NetBridgeServer* Screen::netBridgeServer() const { return m_d->netBridgeServer.get(); }

  const TUIOWriter* Screen::tuioWriter() const { return m_d->tuioWriter.get(); }

  void Screen::setTrackingSourceInitFunction(TrackingSourceInit init) { m_d->trackingSourceInit = std::move(init); }

  void Screen::setTouchImageProvider(TouchImageProvider* provider)
  {
    m_d->touchImageProvider = provider;
    if (m_d->netBridgeServer)
      m_d->netBridgeServer->setImageProvider(provider);
  }

  void Screen::setWatchDogEnabled(bool enabled)
  {
    if (enabled && !m_d->watchDog)
      m_d->initWatchdog();
    else if (!enabled && m_d->watchDog)
    {
      m_d->watchDog->forgetHost(m_d.get());
      m_d->watchDog.reset();
    }
  }

  SampleConsumer& Screen::sampleConsumer() { return *m_d; }

  void Screen::addPostProcessFilter(const std::shared_ptr<PostProcessFilter>& filter)
  {
    m_d->postProcessFilters.push_back(filter);
  }

  void Screen::removePostProcessFilter(const std::shared_ptr<PostProcessFilter>& filter)
  {
    auto& filters = m_d->postProcessFilters;
    const auto it = std::find(filters.begin(), filters.end(), filter);
    if (it != filters.end())
      filters.erase(it);
  }

  void Screen::setActive(bool active)
  {
    if (m_d->trackingSource)
      m_d->trackingSource->setActive(active);
  }

  void Screen::update(uint32_t timeoutMs, bool commit)
  {
    if (!m_d->trackingSource)
    {
      Torvik::Trace::error("Gestra::Screen::update # Not initialized");
      return;
    }
    m_d->trackingSource->update();

    // A wrapped queue is taken in two updates: only the run up to the end
    // of the ring is usable at once.
    int usable = 0;
    SampleData* queued = m_d->inputQueue.acquireRead(inputQueueSize, usable);
    uint32_t remaining = timeoutMs;
    while (remaining > 0 && usable == 0)
    {
      Torvik::Guard lock(m_d->inputMutex);
      queued = m_d->inputQueue.acquireRead(inputQueueSize, usable);
      if (usable == 0)
        m_d->inputCondition.wait2(m_d->inputMutex, remaining);
    }
    {
      Torvik::Guard lock(m_d->screenMutex);
      for (int i = 0; i < usable; ++i)
        m_d->processSample(queued[i]);
      if (m_d->watchDog)
        m_d->watchDog->hostIsAlive(m_d.get(), "Gestra::Screen::update");
      if (commit)
        m_d->commitLocked();
    }
    m_d->inputQueue.releaseRead(usable);
  }

  void Screen::commitUpdate()
  {
    Torvik::Guard lock(m_d->screenMutex);
    m_d->commitLocked();
  }

  int64_t Screen::latestSampleNumber() const { return m_d->latestSampleNumber.load(); }

  int64_t Screen::pendingSampleNumber() const { return m_d->pendingSampleNumber.load(); }

  Sample Screen::sample(int64_t number)
  {
    const int64_t pending = m_d->pendingSampleNumber.load();
    const auto size = static_cast<int64_t>(ringBufferSize());
    if (number > pending)
    {
      if (number % 100 == 0)
        Torvik::Trace::error("Screen::sample # Asking for a future sample %lld > %lld", static_cast<long long>(number),
                             static_cast<long long>(pending));
      return Sample();
    }
    // The oldest slots may be being overwritten by the next update: three
    // are kept back.
    const int64_t oldest = pending >= size - 3 ? pending - size + 3 : 0;
    if (number < oldest)
    {
      if (number % 100 == 0)
        Torvik::Trace::error("Screen::sample # Asking for a too old sample %lld < %lld", static_cast<long long>(number),
                             static_cast<long long>(oldest));
      return Sample();
    }
    return Sample(&m_d->history[static_cast<size_t>(number % historySize)]);
  }

  Sample Screen::latestSample() { return sample(latestSampleNumber()); }

  bool Screen::waitForSample(int64_t number, uint32_t timeoutMs)
  {
    if (m_d->latestSampleNumber.load() >= number)
      return true;
    if (timeoutMs == 0)
      return false;
    Torvik::Guard lock(m_d->screenMutex);
    uint32_t remaining = timeoutMs;
    while (m_d->latestSampleNumber.load() < number && remaining > 0)
      if (!m_d->committedCondition.wait2(m_d->screenMutex, remaining))
        break;
    return m_d->latestSampleNumber.load() >= number;
  }

  size_t Screen::ringBufferSize() const { return m_d->trackingSource ? static_cast<size_t>(historySize) : 0; }

  float Screen::framesPerSecond() const
  {
    const float average = m_d->averageFrameTime.load();
    return average == 0.0f ? 0.0f : 1.0f / average;
  }

  Geomi::RectT<float> Screen::totalOutputArea() const
  {
    return m_d->trackingSource ? m_d->trackingSource->trackingArea() : Geomi::RectT<float>();
  }

  Screen::TouchScreenInfo Screen::screenInfo(const Geomi::Vector2T<float>& location) const
  {
    return m_d->trackingSource ? m_d->trackingSource->screenInfo(location) : TouchScreenInfo{};
  }

  size_t Screen::netBridgeSourcesCount() const
  {
    // Only a cluster bridge has network bridge sources; an application's own
    // tracking source has none.
    const auto* bridge = dynamic_cast<const ClusterBridge*>(m_d->trackingSource.get());
    return bridge ? bridge->netBridgeSourcesCount() : 0;
  }

  Screen::NativeTouchHandler* Screen::nativeTouchHandler() { return m_d->nativeTouchHandler; }

  SampleProvider* Screen::sampleProvider() { return m_d->sampleProvider.get(); }

  void Screen::stop()
  {
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Screen::stop");
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Screen shutdown 1/5");
    if (Torvik::WatchDog::isEnabled() && m_d->watchDog)
    {
      m_d->watchDog->forgetHost(m_d.get());
      m_d->watchDog.reset();
    }
    // The readers of samples end before the producer.
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Screen shutdown 2/5");
    if (m_d->tuioWriter)
      m_d->tuioWriter->stop();
    m_d->tuioWriter.reset();
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Screen shutdown 3/5");
    m_d->netBridgeServer.reset();
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Screen shutdown 4/5");
    m_d->trackingSource.reset();
    m_d->sampleProvider.reset();
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Screen shutdown 5/5");
  }

  SampleData* Screen::D::synthesisTarget(int64_t number, const char* who)
  {
    if (number < 0)
    {
      Torvik::Trace::warning("%s # No sample %lld", who, static_cast<long long>(number));
      return nullptr;
    }
    return &history[static_cast<size_t>(number % historySize)];
  }

  Geomi::Vector2T<float> Screen::D::firstLocation(Screen& screen, int64_t number, ObjectId id,
                                                  const Geomi::Vector2T<float>& location)
  {
    const Sample before = screen.sample(number - 1);
    if (before.isNull())
      return location;
    const TrackedObject object = before.findTrackedObject(id);
    return object.isNull() ? location : object.initLocation();
  }

  void Screen::synthesizeHandInput(int64_t number, ObjectId handId, int sampleCount,
                                   const Geomi::Vector2T<float>& location, Torvik::FlagsT<VirtualFlag, unsigned> flags)
  {
    SampleData* sample = m_d->synthesisTarget(number, "Screen::synthesizeHandInput");
    if (!sample)
      return;
    HandData* hand = sample->findHand(handId);
    if (!hand)
    {
      sample->hands.emplace_back();
      hand = &sample->hands.back();
      hand->id = handId;
    }
    hand->isVirtual = true;
    hand->virtualFlags = flags;
    hand->location = location;
    hand->initLocation = m_d->firstLocation(*this, number, handId, location);
    hand->sampleCount = sampleCount;
    hand->owner = sample;
  }

  void Screen::synthesizeFingerInput(int64_t number, ObjectId handId, int handSampleCount, ObjectId fingerId,
                                     int fingerSampleCount, const Geomi::Vector2T<float>& location,
                                     const Geomi::Vector2T<float>& motion, const Geomi::Vector2T<float>& tipDirection,
                                     Torvik::FlagsT<VirtualFlag, unsigned> flags)
  {
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG,
                         "Synthesizing finger input: sample no = %lld, hid = %ld, fid = %ld sampleCount = %d, loc = "
                         "[%.2f %.2f]",
                         static_cast<long long>(number), static_cast<long>(handId), static_cast<long>(fingerId),
                         handSampleCount, static_cast<double>(location.x), static_cast<double>(location.y));
    SampleData* sample = m_d->synthesisTarget(number, "Screen::synthesizeFingerInput");
    if (!sample)
      return;
    HandData* hand = sample->findHand(handId);
    FingerData* finger = sample->findFinger(fingerId);
    // The hand's finger positions have room for five: a sixth new finger
    // would write past them.
    if (!finger && hand && hand->fingerCount >= HandData::maxFingers)
    {
      Torvik::Trace::warning("Screen::synthesizeFingerInput # Hand %ld has %d fingers: finger %ld refused",
                             static_cast<long>(handId), hand->fingerCount, static_cast<long>(fingerId));
      return;
    }
    const bool newHand = hand == nullptr;
    if (newHand)
    {
      sample->hands.emplace_back();
      hand = &sample->hands.back();
    }
    if (!finger)
    {
      sample->fingers.emplace_back();
      finger = &sample->fingers.back();
      finger->handId = handId;
      hand->fingerIndices[hand->fingerCount++] = static_cast<int32_t>(sample->fingers.size() - 1);
    }
    if (newHand)
    {
      hand->owner = sample;
      hand->id = handId;
      hand->isVirtual = true;
      hand->sampleCount = handSampleCount;
      hand->virtualFlags = flags;
      hand->location = location + tipDirection;
      hand->initLocation = m_d->firstLocation(*this, number, handId, hand->location);
    }
    finger->location = location;
    finger->motion = motion;
    finger->tipDirection = tipDirection;
    finger->id = fingerId;
    finger->sampleCount = fingerSampleCount;
    finger->isVirtual = true;
    finger->virtualFlags = flags;
    finger->initLocation = m_d->firstLocation(*this, number, fingerId, location);
  }

  void Screen::synthesizeMarkerInput(int64_t number, ObjectId markerId, int sampleCount, int64_t code,
                                     const Geomi::Vector2T<float>& location, float rotation,
                                     Torvik::FlagsT<VirtualFlag, unsigned> flags)
  {
    SampleData* sample = m_d->synthesisTarget(number, "Screen::synthesizeMarkerInput");
    if (!sample)
      return;
    std::shared_ptr<CVResults>& entry = sample->cvResults[SquareMarkerResults::typeName];
    auto* squares = dynamic_cast<SquareMarkerResults*>(entry.get());
    if (!squares)
    {
      forgetMarkersOf(*sample, entry.get());
      entry = std::make_shared<SquareMarkerResults>();
      squares = static_cast<SquareMarkerResults*>(entry.get());
    }
    SquareMarkerResults::SquareMarker& marker = squares->findOrCreate(markerId);
    marker.location = location;
    marker.initLocation = m_d->firstLocation(*this, number, markerId, location);
    marker.id = markerId;
    marker.sampleCount = sampleCount;
    marker.setCode(static_cast<uint64_t>(code));
    marker.setRotation(rotation);
    marker.isVirtual = true;
    marker.virtualFlags = flags;
    // Corners of a square of half-diagonal 50 turned by the rotation.
    const double angle = static_cast<double>(rotation) + 0.7853981633974483;
    const float c = static_cast<float>(std::cos(angle)) * 50.0f;
    const float s = static_cast<float>(std::sin(angle)) * 50.0f;
    const float x = location.x;
    const float y = location.y;
    marker.setCorners({Geomi::Vector2T<float>(x + c, y + s), Geomi::Vector2T<float>(x + s, y - c),
                       Geomi::Vector2T<float>(x - c, y - s), Geomi::Vector2T<float>(x - s, y + c)});
    // A marker synthesized again in one sample is listed once.
    if (std::find(sample->markers.begin(), sample->markers.end(), &marker) == sample->markers.end())
      sample->markers.push_back(&marker);
  }

  void Screen::synthesizePenInput(int64_t number, ObjectId penId, int sampleCount,
                                  const Geomi::Vector2T<float>& location,
                                  Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned> penFlags, float pressure,
                                  uint64_t sourceDevice, Torvik::FlagsT<VirtualFlag, unsigned> flags)
  {
    SampleData* sample = m_d->synthesisTarget(number, "Screen::synthesizePenInput");
    if (!sample)
      return;
    const Geomi::Vector2T<float> first = m_d->firstLocation(*this, number, penId, location);
    std::shared_ptr<CVResults>& entry = sample->cvResults[PenMarkerResults::typeName];
    auto* penMarkers = dynamic_cast<PenMarkerResults*>(entry.get());
    if (!penMarkers)
    {
      forgetMarkersOf(*sample, entry.get());
      entry = std::make_shared<PenMarkerResults>();
      penMarkers = static_cast<PenMarkerResults*>(entry.get());
    }
    PenMarkerResults::PenMarker& marker = penMarkers->findOrCreate(penId);
    marker.location = location;
    marker.initLocation = first;
    marker.id = penId;
    marker.sampleCount = sampleCount;
    marker.isVirtual = true;
    marker.virtualFlags = flags;

    PenData* pen = sample->findPen(penId);
    if (!pen)
    {
      sample->pens.emplace_back();
      pen = &sample->pens.back();
    }
    pen->location = location;
    pen->initLocation = first;
    pen->id = penId;
    pen->sampleCount = sampleCount;
    pen->flags = penFlags;
    pen->pressure = pressure;
    pen->sourceDevice = sourceDevice;
    pen->isVirtual = true;
    pen->virtualFlags = flags;
  }
} // namespace Gestra
