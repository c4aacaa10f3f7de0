/*
 * Merges network clients, TUIO trackers and native touch into one sample at a time and hands it to
 * the consumer. Either update, on its caller's thread, or childLoop, on the bridge's own thread,
 * makes the next sample; m_updateDriven says whose turn it is, and both finish in produce with
 * m_mutex held. The thread takes the turn when a network client delivers or when update comes too
 * early for the rate limit, and gives it back after a sample made without network input. Sources
 * are set up by init before the thread starts.
 */
#include <Gestra/touch/ClusterBridge.hpp>

#include <Gestra/touch/NativeTouchSource.hpp>
#include <Gestra/touch/SampleConsumer.hpp>
#include <Gestra/touch/TUIOTracker.hpp>

#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtNetwork/QHostInfo>

#include <algorithm>

namespace Gestra
{
  namespace
  {
    constexpr float cbFirstFrameTime = 1.0f / 60.0f;

    // An empty rectangle counts as nothing, so the first non-empty one replaces it instead of
    // being stretched to its corners. For example, (0,0)-(10,10) united with (20,5)-(30,15) gives
    // (0,0)-(30,15).
    void cbUnite(Geomi::RectT<float>& area, const Geomi::RectT<float>& r)
    {
      if (area.isEmpty())
        area = r;
      else if (!r.isEmpty())
      {
        area.low = Geomi::Vector2T<float>(std::min(area.low.x, r.low.x), std::min(area.low.y, r.low.y));
        area.high = Geomi::Vector2T<float>(std::max(area.high.x, r.high.x), std::max(area.high.y, r.high.y));
      }
    }
  }

  ClusterBridge::ClusterBridge(SampleConsumer& consumer, Torvik::Timer::Clock clock)
    : Torvik::Thread(QStringLiteral("ClusterBridge")), m_consumer(consumer), m_frameTimer(clock)
  {
  }

  ClusterBridge::~ClusterBridge()
  {
    // The bridge's thread has to end first, since childLoop uses the members released after this
    // body. It stops the clients itself on its way out; the second call covers clients whose
    // bridge thread never ran, as after a failed init.
    stop();
    stopNetBridgeSources();
  }

  void ClusterBridge::stopNetBridgeSources()
  {
    // Each client's thread ends before its object goes: a destructor that
    // began while the thread was still starting would change the object's
    // virtual table under the thread's first call.
    for (const auto& source : m_netBridgeSources)
      source->stop();
  }

  void ClusterBridge::stop()
  {
    // The flag falls before the wake-up, so a woken childLoop sees it and leaves its loop.
    m_running = false;
    m_wakeCondition.wakeAll();
    if (isRunning())
      waitEnd(0);
  }

  void ClusterBridge::addSamplingSource(std::shared_ptr<SamplingTrackingSource> source)
  {
    // Nothing locks the list here while the running thread walks it in produce, which is why
    // sources must be added before init.
    m_samplingSources.push_back(std::move(source));
  }

  bool ClusterBridge::init(const Torvik::ChunkT<Torvik::ChunkT<Torvik::Variant>>& config,
                           Attrix::GraphicsCoordinates* coordinates)
  {
    if (!loadConfiguration(config, coordinates))
      return false;
    // Both flags are set before run because childLoop reads them at once. Without network clients
    // update has the first turn; with them the thread has it.
    m_running = true;
    m_updateDriven = m_netBridgeSources.empty();
    run();
    return true;
  }

  bool ClusterBridge::loadConfiguration(const Torvik::ChunkT<Torvik::ChunkT<Torvik::Variant>>& config,
                                        Attrix::GraphicsCoordinates* coordinates)
  {
    const Torvik::ChunkT<Torvik::Variant> globals = config.get(QStringLiteral("Globals"));
    // Stays 0 when no port is configured, which turns off the self-connection check below.
    const int localPort =
      globals.get(QStringLiteral("net-bridge-server-port"), QStringLiteral("binary-server-port")).getInt(0);
    if (globals.contains(QStringLiteral("max-input-fps")))
    {
      // The negated comparison that follows also catches NaN, which would pass a plain test for
      // fps <= 0.
      const float fps = globals.get(QStringLiteral("max-input-fps")).getFloat(125.0f);
      // Zero would make the pacing interval infinite and a negative rate
      // would switch pacing off: both fall back to the default.
      if (!(fps > 0.0f))
      {
        Torvik::Trace::warning("ClusterBridge::loadConfiguration # max-input-fps %s is not above 0, using 125",
                               qPrintable(globals.get(QStringLiteral("max-input-fps")).getString()));
        m_maxInputFps = 125.0f;
      }
      else
        m_maxInputFps = fps;
    }

    for (auto it = config.begin(); it != config.end(); ++it)
    {
      if (it->first == QLatin1String("NetBridge"))
      {
        auto source = std::make_shared<NetBridgeSource>();
        // A client dropped here is joined first (see stopNetBridgeSources).
        if (!source->init(it->second))
        {
          source->stop();
          return false;
        }
        const QString host = source->server();
        if (localPort > 0 && source->port() == localPort &&
            (host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) ||
             host == QHostInfo::localHostName()))
        {
          Torvik::Trace::error("ClusterBridge::reloadConfiguration # NetBridge connection %s:%d is trying to connect "
                               "to NetBridgeServer that is running in the same process",
                               qPrintable(host), source->port());
          source->stop();
          // Only this client is dropped and loading goes on, whereas a source whose init fails
          // makes the whole load fail.
          continue;
        }
        m_netBridgeSources.push_back(std::move(source));
      }
      else if (it->first == QLatin1String("TUIOTracker"))
      {
        auto tracker = std::make_shared<TUIOTracker>();
        if (!tracker->init(it->second, coordinates))
          return false;
        m_samplingSources.push_back(std::move(tracker));
      }
    }
    if (config.contains(QStringLiteral("NativeTouch")))
    {
      // This source is given the whole configuration rather than one section, and it is created at
      // most once.
      auto native = std::make_shared<NativeTouchSource>();
      if (!native->init(config, coordinates))
        return false;
      m_samplingSources.push_back(std::move(native));
    }
    return true;
  }

  Geomi::RectT<float> ClusterBridge::trackingArea() const
  {
    Geomi::RectT<float> area;
    for (const auto& source : m_netBridgeSources)
      cbUnite(area, source->trackingArea());
    for (const auto& source : m_samplingSources)
      cbUnite(area, source->trackingArea());
    return area;
  }

  void ClusterBridge::setActive(bool active)
  {
    for (const auto& source : m_samplingSources)
      source->setActive(active);
  }

  Screen::NativeTouchHandler* ClusterBridge::nativeTouchHandler() const
  {
    for (const auto& source : m_samplingSources)
    {
      // The first source that implements the interface wins. It stays owned by the list, so the
      // caller must not delete it.
      if (auto* handler = dynamic_cast<Screen::NativeTouchHandler*>(source.get()))
        return handler;
    }
    return nullptr;
  }

  void ClusterBridge::produce(SampleData& sample)
  {
    // The sampling sources add to whatever the sample holds already, which in childLoop is the
    // merged network input.
    for (const auto& source : m_samplingSources)
      source->createSample(sample);
    sample.fillMarkerData();
    // The consumer may take the contents; both callers clear the sample before filling it again.
    m_consumer.consumeSample(std::move(sample));
  }

  void ClusterBridge::update()
  {
    Torvik::Guard guard(m_mutex);
    if (!m_updateDriven)
      return;
    // At 125 samples a second the interval is 8 ms. A call 3 ms after the last sample makes none
    // itself but passes the turn to the thread, which waits out the other 5 ms.
    if (m_frameTimer.time() < 1.0 / double(m_maxInputFps))
    {
      // Too early: the thread makes the sample once the interval is over.
      m_updateDriven = false;
      m_wakeCondition.wakeAll();
      return;
    }
    const double elapsed = m_frameTimer.start();
    m_sample.clear(0);
    m_sample.dt = m_firstFrame ? cbFirstFrameTime : float(elapsed);
    m_firstFrame = false;
    produce(m_sample);
  }

  void ClusterBridge::childLoop()
  {
    SampleData working;
    while (m_running)
    {
      working.clear(0);
      unsigned spent = 0;
      bool got = false;
      for (const auto& source : m_netBridgeSources)
      {
        if (!source->isReceivingSamples())
          continue;
        // Only a client that delivered last time is waited for; a silent one is polled with no
        // wait, so it can't hold up the others.
        const unsigned budget = source->missedGrabs == 0 ? unsigned(std::max(0, source->sampleTimeout())) : 0u;
        // The clients share the waiting time of a pass. If the first uses 12 of its 20, a second
        // with a timeout of 30 gets 18.
        unsigned given = budget > spent ? budget - spent : 0u;
        const unsigned before = given;
        const NetBridgeClient::SampleResult result =
          source->grabSample(source->lastSampleNumber, working, given, source->missedGrabs < maxRepeats);
        if (result == NetBridgeClient::SAMPLE_NEW)
        {
          source->missedGrabs = 0;
          got = true;
        }
        else
        {
          // A repeated sample counts as a miss as well as input, so a silent client's repeats end
          // after maxRepeats passes.
          ++source->missedGrabs;
          if (result == NetBridgeClient::SAMPLE_REPEATED)
            got = true;
        }
        // The min keeps the unsigned difference from wrapping should the grab leave more time than
        // it was given.
        spent += before - std::min(before, given);
      }

      m_mutex.lock();
      if (!got && m_updateDriven)
      {
        m_wakeCondition.wait(m_mutex, 10);
        m_mutex.unlock();
        continue;
      }
      // From here update returns early, so the thread can use the frame timer without holding the
      // mutex.
      m_updateDriven = false;
      m_mutex.unlock();
      if (!got)
      {
        const double interval = 1.0 / double(m_maxInputFps);
        // The time is read again after each sleep, as a sleep may end early, and m_running is
        // tested so that stop needn't wait for the whole interval.
        for (double t = m_frameTimer.time(); t < interval && m_running; t = m_frameTimer.time())
          Torvik::Sleep::sleepUs(std::max<uint64_t>(50, uint64_t((interval - t) * 1e6)));
        if (!m_running)
          break;
      }
      const double elapsed = m_frameTimer.start();
      Torvik::Guard guard(m_mutex);
      working.dt = m_firstFrame ? cbFirstFrameTime : float(elapsed);
      m_firstFrame = false;
      produce(working);
      // Written while the mutex is still held, so update can't start a sample before this one is
      // handed over.
      m_updateDriven = !got;
    }
    stopNetBridgeSources();
    m_netBridgeSources.clear();
  }
}
