/*
 * Keeps the list of video capture sources and sends events when one appears, changes size or goes.
 * Each task run polls the added providers, scans the capture inputs and then schedules the next
 * run. A scan lets the card back ends mark their inputs, scores every video and audio pair, gives
 * each video at most one audio input and merges the result into the sources of the previous scan.
 * Hints and removal requests are only queued by callers and take effect in a later scan. Provider
 * sources are tracked apart and joined with the scanned ones in `sources`.
 */
#include <Screel/capture/VideoCaptureMonitor.hpp>

#include <Screel/capture/CaptureEnumerator.hpp>
#include <Screel/capture/CaptureSource.hpp>
#include <Screel/capture/MWCapture.hpp>
#include <Screel/capture/RGBEasyLib.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/sync/WeakSingleton.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <numeric>
#include <set>
#include <typeinfo>
#include <vector>

namespace Screel
{
  namespace
  {
    constinit Torvik::WeakSingleton<VideoCaptureMonitor> s_monitor;
    /// Guards the lazy creation of a monitor's provider set (and reading it).
    Torvik::Mutex s_providersMutex{false};

    const QByteArray s_sourceAdded = QByteArrayLiteral("source-added");
    const QByteArray s_sourceRemoved = QByteArrayLiteral("source-removed");
    const QByteArray s_resolutionChanged = QByteArrayLiteral("resolution-changed");

    // One possible pairing, by index into the scored inputs. An audio index of -1 means video
    // without sound, and `key` is the negated score, so ascending order puts the best pair first.
    struct MonitorCandidate
    {
      int audio;
      int video;
      float key;
    };
  }

  // The added providers and, in `known`, what the last poll found for each device; the next poll
  // is compared with it to find the changes. `lock` guards both.
  struct VideoCaptureMonitor::Providers
  {
    Torvik::Mutex lock{false};
    std::vector<std::shared_ptr<SourceProvider>> list;
    std::map<QByteArray, VideoSource> known;
  };

  /// The capture discovery: one scan per run lists the enumerator's inputs,
  /// pairs them, merges them into the current sources and sends the changes.
  class VideoCaptureMonitor::D
  {
  public:
    D(VideoCaptureMonitor& owner, std::shared_ptr<CaptureEnumerator> enumerator);

    void scan();
    QList<VideoSource> announced() const;
    void addHint(const QString& text);
    void removeSource(const QString& text);
    int hintCount() const;
    float scoreForTesting(const VideoInput& video, const AudioInput& audio);

    std::atomic<double> pollInterval{1.0};

  private:
    // Needs `scanLock` held, because it reads `current` and fills `busRelationCache`.
    float scorePair(const VideoInput& video, const AudioInput& audio);
    std::vector<int> matchInputs(const std::vector<std::vector<float>>& scores, int audioCount) const;
    void syncSources(std::vector<std::unique_ptr<Source>> fresh);
    void announce(const Source& source, const Geomi::Vector2T<int>& size);
    void retract(const Source& source);
    QString deviceOf(const Source& source) const { return deviceString(source, form); }

    // Held for a whole scan, so `announced` waits for a running scan and never sees a half-merged
    // list.
    mutable Torvik::Mutex scanLock{false};
    // Stays sorted by `sourceOrder`, which the merge in `syncSources` relies on. The `active` and
    // `size` of each entry hold the signal state of the last scan.
    std::vector<std::unique_ptr<Source>> current;
    VideoCaptureMonitor& owner;
    // Separate from `scanLock`, so a removal can be queued while a scan is busy listing devices;
    // the scan holds it only while it works off the queue.
    Torvik::Mutex removalLock{false};
    std::vector<Source> pendingRemovals;
    mutable Torvik::Mutex hintLock{false};
    // Being a set, it keeps a hint that is given twice only once.
    std::set<Source, SourceOrderLess> hints;
    // Matches upper-case hex digits only, which is why the bus relations are converted to upper
    // case before they are tested.
    const QRegularExpression guidPattern{QStringLiteral("\\{[0-9A-F-]{36}\\}")};
    // Kept for the life of the monitor: the relations of an instance id are asked for once, and an
    // empty answer is remembered too.
    std::map<QString, QStringList> busRelationCache;
    std::shared_ptr<CaptureEnumerator> enumerator;
    // Initialised by asking `enumerator`, which therefore has to stay declared before it: members
    // are initialised in the order of their declaration.
    const DeviceStringForm form;
    /// The card back ends: each input is offered to both at every scan.
    std::shared_ptr<RGBEasyLib> rgbEasy;
    std::shared_ptr<MWCapture> magewell;
    bool rgbEasyInitialised = false;
  };

  // The shared references taken here keep both card back ends alive as long as the monitor; the
  // sources they make hold them only weakly.
  VideoCaptureMonitor::D::D(VideoCaptureMonitor& monitor, std::shared_ptr<CaptureEnumerator> source)
    : owner(monitor),
      enumerator(source ? std::move(source) : CaptureEnumerator::createDefault()),
      form(enumerator->deviceStringForm()),
      rgbEasy(RGBEasyLib::instance()),
      magewell(MWCapture::instance())
  {
  }

  void VideoCaptureMonitor::D::scan()
  {
    Torvik::Guard scanGuard(scanLock);
    {
      Torvik::Guard guard(removalLock);
      // A requested source leaves `current` without an event. If its input is still listed below,
      // it returns as a fresh, inactive source and is announced again when it has a signal. A
      // request removes at most one source, the first it designates.
      for (const Source& request : pendingRemovals)
      {
        auto it = std::find_if(current.begin(), current.end(), [&](const std::unique_ptr<Source>& source) {
          return designates(request, source->video, source->audio);
        });
        if (it != current.end())
          current.erase(it);
      }
      pendingRemovals.clear();
    }

    std::vector<VideoInput> videos = enumerator->videoInputs();
    const std::vector<AudioInput> audios = enumerator->audioInputs();
    // The card library is looked for once, at the first scan, whatever comes
    // of it: a library installed later is seen by a new monitor.
    if (!rgbEasyInitialised)
    {
      rgbEasyInitialised = true;
      rgbEasy->initialise();
    }
    // Has to come before the scoring and the choice of back end, since both depend on the fields
    // that the two calls set.
    for (VideoInput& video : videos)
    {
      rgbEasy->identify(video);
      magewell->identify(video);
    }

    // `scores[i][k]` belongs to video i and audio k; zero means the two are not to be paired.
    std::vector<std::vector<float>> scores(videos.size(), std::vector<float>(audios.size(), 0.0f));
    for (size_t i = 0; i < videos.size(); ++i)
      for (size_t k = 0; k < audios.size(); ++k)
        scores[i][k] = scorePair(videos[i], audios[k]);
    {
      Torvik::Guard guard(hintLock);
      // Cleared only after the scores were taken, so a hint counts for one scan. A pair that it
      // helped to form then has the points for being a current source.
      hints.clear();
    }
    const std::vector<int> match = matchInputs(scores, int(audios.size()));

    std::vector<std::unique_ptr<Source>> fresh;
    fresh.reserve(videos.size());
    for (size_t i = 0; i < videos.size(); ++i)
    {
      // A video without a partner gets an empty audio input, so it still becomes a source.
      const AudioInput audio = match[i] >= 0 ? audios[size_t(match[i])] : AudioInput{};
      std::unique_ptr<Source> source;
      // An input marked by both card back ends goes to the Datapath one, because its index is
      // tested first.
      if (videos[i].rgbIndex >= 0)
        source = rgbEasy->createSource(videos[i], audio);
      else if (!videos[i].magewellPath.isEmpty())
        source = magewell->createSource(videos[i], audio);
      else
        source = enumerator->createSource(videos[i], audio);
      // An input for which no source could be made is left out of this scan; the others go on.
      if (!source)
        continue;
      // Inactive at 0x0, so the first signal read in `syncSources` counts as an appearance and is
      // announced.
      source->size = Geomi::Vector2T<int>(0, 0);
      source->active = false;
      fresh.push_back(std::move(source));
    }
    syncSources(std::move(fresh));
  }

  // Adds up the signs that two inputs belong together. A video name found in the audio name gives
  // 10, a hint 3 and being a current pair 2, so a hinted pair with matching names scores 13, or 15
  // when it is already current.
  float VideoCaptureMonitor::D::scorePair(const VideoInput& video, const AudioInput& audio)
  {
    // A card input pairs only with the audio input of the same card input.
    if (video.rgbIndex >= 0)
      return rgbEasy->scorePair(video, audio);
    float score = 0.0f;
    if (!video.instanceId.isEmpty())
    {
      auto cached = busRelationCache.find(video.instanceId);
      if (cached == busRelationCache.end())
      {
        QStringList relations = enumerator->busRelations(video.instanceId);
        for (QString& id : relations)
          id = id.toUpper();
        cached = busRelationCache.emplace(video.instanceId, relations).first;
      }
      const QStringList& relations = cached->second;
      for (const QString& id : relations)
      {
        const QRegularExpressionMatch guid = guidPattern.match(id);
        // With a single relation a match counts 20. With several, each match counts 10, so two
        // matches out of three also give 20.
        if (guid.hasMatch() && audio.devicePath.contains(guid.captured(0)))
          score += relations.size() == 1 ? 20.0f : 10.0f;
      }
    }
    if (audio.name.contains(video.name))
      score += 10.0f;
    else if (video.name == QLatin1String("QCMEVB") && audio.name.contains(QLatin1String("Surface Hub")))
      score += 10.0f;
    // Keeps pairings steady: of two audio inputs that would both score 10, the one already in use
    // gets 12 and wins.
    for (const auto& source : current)
      if (source->video == video && source->audio == audio)
      {
        score += 2.0f;
        break;
      }
    // Taken while `scanLock` is held. `addHint` and `hintCount` take `hintLock` alone, so the two
    // locks are never acquired in the opposite order.
    Torvik::Guard guard(hintLock);
    for (const Source& hint : hints)
      if (designates(hint, video, audio))
      {
        score += 3.0f;
        break;
      }
    return score;
  }

  // Assigns greedily, best score first. With scores {12, 10} for video 0 and {13, 0} for video 1,
  // video 1 takes audio 0 at 13; video 0 finds it taken at 12 and gets audio 1 at 10, so the
  // result is {1, 0}. This favours the strongest single pair, not the highest total.
  std::vector<int> VideoCaptureMonitor::D::matchInputs(const std::vector<std::vector<float>>& scores,
                                                       int audioCount) const
  {
    std::vector<MonitorCandidate> candidates;
    for (int i = 0; i < int(scores.size()); ++i)
    {
      for (int k = 0; k < audioCount; ++k)
        if (scores[size_t(i)][size_t(k)] > 0.0f)
          candidates.push_back(MonitorCandidate{k, i, -scores[size_t(i)][size_t(k)]});
      // Every video also gets a candidate without audio. Its key of 0 sorts after all real pairs,
      // whose keys are negative, so it applies only when no audio input is left for that video.
      candidates.push_back(MonitorCandidate{-1, i, 0.0f});
    }
    std::sort(candidates.begin(), candidates.end(), [](const MonitorCandidate& a, const MonitorCandidate& b) {
      if (a.key != b.key)
        return a.key < b.key;
      // Equal scores go to the lower video index and then the lower audio index, which makes the
      // outcome repeatable for the same lists.
      if (a.video != b.video)
        return a.video < b.video;
      return a.audio < b.audio;
    });
    // -2 marks a video not decided yet, as -1 is already a result: no audio. None stays at -2,
    // because the candidate without audio is never refused.
    std::vector<int> assigned(scores.size(), -2);
    std::vector<bool> taken(size_t(std::max(audioCount, 0)), false);
    for (const MonitorCandidate& c : candidates)
    {
      if (assigned[size_t(c.video)] != -2)
        continue;
      // Each audio input is given out once; the video goes on to its next best candidate.
      if (c.audio >= 0 && taken[size_t(c.audio)])
        continue;
      assigned[size_t(c.video)] = c.audio;
      if (c.audio >= 0)
        taken[size_t(c.audio)] = true;
    }
    return assigned;
  }

  // Turns the fresh list into the new `current` and sends the events for the difference. Both
  // lists have to be in `sourceOrder` for the merge, so the fresh one is sorted first.
  void VideoCaptureMonitor::D::syncSources(std::vector<std::unique_ptr<Source>> fresh)
  {
    // Equal sources keep their order: a stable sort of positions (not
    // std::stable_sort, whose temporary buffer clang flags as deprecated).
    {
      std::vector<size_t> order(fresh.size());
      std::iota(order.begin(), order.end(), size_t(0));
      std::sort(order.begin(), order.end(), [&fresh](size_t a, size_t b) {
        // Neither comes first when both tests fail; their positions then decide, which gives the
        // stable order.
        if (sourceOrder(*fresh[a], *fresh[b]))
          return true;
        if (sourceOrder(*fresh[b], *fresh[a]))
          return false;
        return a < b;
      });
      std::vector<std::unique_ptr<Source>> sorted;
      sorted.reserve(fresh.size());
      for (size_t i : order)
        sorted.push_back(std::move(fresh[i]));
      fresh = std::move(sorted);
    }
    std::vector<std::unique_ptr<Source>> result;
    std::vector<std::unique_ptr<Source>> removed;
    size_t n = 0;
    size_t c = 0;
    // Walks both sorted lists together. With fresh {A, C} and current {B, C}, A is taken as new, B
    // goes to `removed` and C is matched.
    while (n < fresh.size() && c < current.size())
    {
      if (sourceOrder(*fresh[n], *current[c]))
        result.push_back(std::move(fresh[n++]));
      else if (sourceOrder(*current[c], *fresh[n]))
        removed.push_back(std::move(current[c++]));
      else
      {
        // The old object is kept and the fresh one dropped: its `active` and `size` tell what the
        // last scan saw, while the fresh one would look new and be announced again.
        result.push_back(std::move(current[c++]));
        ++n;
      }
    }
    for (; n < fresh.size(); ++n)
      result.push_back(std::move(fresh[n]));
    for (; c < current.size(); ++c)
      removed.push_back(std::move(current[c]));
    current = std::move(result);

    // Removals are sent before the signals are read, so they reach listeners ahead of the
    // additions of the same scan.
    for (const auto& source : removed)
      retract(*source);
    for (const auto& source : current)
    {
      // Asked once for each source in a scan, so the event sent and the state stored below come
      // from the same reading.
      const Source::SignalInfo signal = source->signalInfo();
      // A signal that appears announces the source and one that goes retracts it. One that stays
      // but moves from 1280x720 to 1920x1080 sends only the resolution change, and a source still
      // without signal sends nothing.
      if (signal.present != source->active)
      {
        if (signal.present)
          announce(*source, signal.size);
        else
          retract(*source);
      }
      else if (signal.present && !(signal.size == source->size))
      {
        Torvik::BinaryData data;
        data.writeString(deviceOf(*source).toUtf8());
        data.writeVector2Int32(signal.size);
        owner.eventSend(s_resolutionChanged, data);
      }
      // Stored last, because the comparisons above need the values of the previous scan.
      source->size = signal.size;
      source->active = signal.present;
    }
  }

  // The size is passed in because `source.size` still holds the value of the previous scan at this
  // point.
  void VideoCaptureMonitor::D::announce(const Source& source, const Geomi::Vector2T<int>& size)
  {
    const QByteArray device = deviceOf(source).toUtf8();
    const QString label = displayLabel(source);
    const VideoInput& v = source.video;
    const AudioInput& a = source.audio;
    Torvik::Trace::trace("VideoCapture", Torvik::Trace::DEBUG, "VideoCaptureMonitor # addSource %s %dx%d",
                         device.constData(), size.x, size.y);
    Torvik::Trace::trace("VideoCapture", Torvik::Trace::DEBUG,
                         "  VIDEO  name: %s, device path: %s, rgb device name: %s, rgb idex: %d, instance id: %s",
                         v.name.toUtf8().constData(), v.devicePath.toUtf8().constData(),
                         v.rgbDeviceName.toUtf8().constData(), v.rgbIndex, v.instanceId.toUtf8().constData());
    Torvik::Trace::trace("VideoCapture", Torvik::Trace::DEBUG, "  AUDIO  name: %s, device path: %s, wave id: %d",
                         a.name.toUtf8().constData(), a.devicePath.toUtf8().constData(), a.waveInId);
    Torvik::Trace::info("Detected video capture source %s [%s], %dx%d", label.toUtf8().constData(), device.constData(),
                        size.x, size.y);
    Torvik::BinaryData data;
    // The fields have no names in the data, so their order of device, size and label is what a
    // listener has to read by. Provider sources are sent in the same layout.
    data.writeString(device);
    data.writeVector2Int32(size);
    data.writeString(label);
    owner.eventSend(s_sourceAdded, data);
  }

  void VideoCaptureMonitor::D::retract(const Source& source)
  {
    const QByteArray device = deviceOf(source).toUtf8();
    Torvik::Trace::info("Video capture source removed: %s [%s]", displayLabel(source).toUtf8().constData(),
                        device.constData());
    Torvik::BinaryData data;
    // The device string alone identifies the source; it is built with the same form as in
    // `announce`, so both events carry the same text for a source.
    data.writeString(device);
    owner.eventSend(s_sourceRemoved, data);
  }

  QList<VideoCaptureMonitor::VideoSource> VideoCaptureMonitor::D::announced() const
  {
    Torvik::Guard guard(scanLock);
    QList<VideoSource> list;
    for (const auto& source : current)
      if (source->active)
        list.push_back(VideoSource{deviceOf(*source).toUtf8(), displayLabel(*source), source->size});
    return list;
  }

  void VideoCaptureMonitor::D::addHint(const QString& text)
  {
    const Source hint = parseRequestString(text, form);
    // Text that does not parse to a valid source is dropped without a message.
    if (!isValid(hint))
      return;
    Torvik::Guard guard(hintLock);
    hints.insert(hint);
  }

  void VideoCaptureMonitor::D::removeSource(const QString& text)
  {
    const Source request = parseRequestString(text, form);
    if (!isValid(request))
      return;
    Torvik::Guard guard(removalLock);
    // Only queued here; the source is taken out at the start of the next scan, so `sources` can
    // still list it until then.
    pendingRemovals.push_back(request);
  }

  float VideoCaptureMonitor::D::scoreForTesting(const VideoInput& video, const AudioInput& audio)
  {
    Torvik::Guard guard(scanLock);
    return scorePair(video, audio);
  }

  int VideoCaptureMonitor::D::hintCount() const
  {
    Torvik::Guard guard(hintLock);
    return int(hints.size());
  }

  VideoCaptureMonitor::SourceProvider::~SourceProvider() = default;

  // The discovery receives a reference to a monitor that is still under construction, so its
  // constructor may store it but not call it.
  VideoCaptureMonitor::VideoCaptureMonitor(std::shared_ptr<CaptureEnumerator> enumerator)
    : Torvik::Task(500.0f), d(std::make_unique<D>(*this, std::move(enumerator)))
  {
    eventAddOut(s_sourceAdded);
    eventAddOut(s_resolutionChanged);
    eventAddOut(s_sourceRemoved);
  }

  VideoCaptureMonitor::~VideoCaptureMonitor()
  {
    // Drops the monitor's provider set while the discovery still exists.
    m_providers.reset();
    d.reset();
  }

  std::shared_ptr<VideoCaptureMonitor> VideoCaptureMonitor::instance() { return s_monitor.instance(); }

  std::weak_ptr<VideoCaptureMonitor> VideoCaptureMonitor::weakInstance() { return s_monitor.weakInstance(); }

  VideoCaptureMonitor::Providers& VideoCaptureMonitor::providers()
  {
    Torvik::Guard guard(s_providersMutex);
    // Made when the first provider is added, so a monitor without providers keeps a null pointer
    // and its poll returns at once.
    if (!m_providers)
      m_providers = std::make_shared<Providers>();
    return *m_providers;
  }

  void VideoCaptureMonitor::addProvider(std::shared_ptr<SourceProvider> provider)
  {
    if (!provider)
      return;
    Providers& set = providers();
    Torvik::Guard guard(set.lock);
    set.list.push_back(std::move(provider));
  }

  // Polls every provider, compares the result with the last one and sends the difference. No lock
  // is held while a provider runs or an event is sent, so a slow provider does not hold up
  // `sources`, and a provider may itself call `addProvider`.
  void VideoCaptureMonitor::pollProviders()
  {
    std::shared_ptr<Providers> set;
    {
      Torvik::Guard guard(s_providersMutex);
      // The copied pointer keeps the set alive after the mutex is released.
      set = m_providers;
    }
    if (!set)
      return;
    std::vector<std::shared_ptr<SourceProvider>> list;
    {
      Torvik::Guard guard(set->lock);
      // A provider added during the poll goes into the original list and is first asked in the
      // next run.
      list = set->list;
    }
    if (list.empty())
      return;
    std::map<QByteArray, VideoSource> fresh;
    for (const auto& provider : list)
    {
      // A provider that throws counts as one that found nothing: its sources
      // go, and the others and the next run go on.
      QList<VideoSource> polled;
      try
      {
        polled = provider->poll();
      }
      catch (const std::exception& e)
      {
        const auto& failed = *provider;
        Torvik::Trace::error("VideoCaptureMonitor # provider %s failed: %s",
                             Torvik::StringUtils::demangle(typeid(failed).name()).constData(), e.what());
        polled.clear();
      }
      catch (...)
      {
        const auto& failed = *provider;
        Torvik::Trace::error("VideoCaptureMonitor # provider %s failed: %s",
                             Torvik::StringUtils::demangle(typeid(failed).name()).constData(), "unknown exception");
        polled.clear();
      }
      // When two providers report the same device, the one added later wins.
      for (const VideoSource& source : polled)
        fresh[source.device] = source;
    }
    std::vector<VideoSource> added;
    std::vector<VideoSource> changed;
    std::vector<QByteArray> removed;
    {
      // With A at 1280x720 and B known, and A at 1920x1080 and C fresh, C is added, A is changed
      // and B is removed. A new name at the same size sends no event.
      Torvik::Guard guard(set->lock);
      for (const auto& [device, source] : fresh)
      {
        auto known = set->known.find(device);
        if (known == set->known.end())
          added.push_back(source);
        else if (!(known->second.size == source.size))
          changed.push_back(source);
      }
      for (const auto& [device, source] : set->known)
        if (!fresh.count(device))
          removed.push_back(device);
      // Replaced before the events go out, so a listener that asks for the sources already gets
      // the new list.
      set->known = fresh;
    }
    for (const VideoSource& source : added)
    {
      Torvik::BinaryData data;
      data.writeString(source.device);
      data.writeVector2Int32(source.size);
      data.writeString(source.name);
      eventSend(s_sourceAdded, data);
    }
    for (const VideoSource& source : changed)
    {
      Torvik::BinaryData data;
      data.writeString(source.device);
      data.writeVector2Int32(source.size);
      eventSend(s_resolutionChanged, data);
    }
    for (const QByteArray& device : removed)
    {
      Torvik::BinaryData data;
      data.writeString(device);
      eventSend(s_sourceRemoved, data);
    }
  }

  QList<VideoCaptureMonitor::VideoSource> VideoCaptureMonitor::providerSources() const
  {
    // Returns what the last poll found, ordered by device, without asking the providers again.
    std::shared_ptr<Providers> set;
    {
      Torvik::Guard guard(s_providersMutex);
      set = m_providers;
    }
    QList<VideoSource> list;
    if (!set)
      return list;
    Torvik::Guard guard(set->lock);
    for (const auto& [device, source] : set->known)
      list.push_back(source);
    return list;
  }

  QList<VideoCaptureMonitor::VideoSource> VideoCaptureMonitor::sources() const
  {
    // The two lists are taken one after the other under different locks, so they need not belong
    // to the same run.
    QList<VideoSource> list = d->announced();
    list += providerSources();
    return list;
  }

  void VideoCaptureMonitor::addHint(const QString& source) { d->addHint(source); }

  void VideoCaptureMonitor::removeSource(const QString& source) { d->removeSource(source); }

  double VideoCaptureMonitor::pollInterval() const { return d->pollInterval.load(std::memory_order_acquire); }

  void VideoCaptureMonitor::setPollInterval(double seconds)
  {
    d->pollInterval.store(seconds, std::memory_order_release);
    // A run that is still ahead is moved to the new interval. Otherwise `doTask` picks the value
    // up when it schedules the next run.
    if (secondsUntilScheduled() > 0)
      scheduleFromNowSecs(seconds);
  }

  void VideoCaptureMonitor::scanForTesting() { d->scan(); }

  float VideoCaptureMonitor::scorePairForTesting(const VideoInput& video, const AudioInput& audio)
  {
    return d->scoreForTesting(video, audio);
  }

  int VideoCaptureMonitor::hintCountForTesting() const { return d->hintCount(); }

  void VideoCaptureMonitor::doTask()
  {
    pollProviders();
    d->scan();
    // Scheduled after the work, so the interval counts from the end of a run: with 0.2 s of work
    // and an interval of 1 s, runs start about 1.2 s apart.
    scheduleFromNowSecs(pollInterval());
  }
}
