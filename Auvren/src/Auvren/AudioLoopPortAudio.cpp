/*
 * Plays the network's output through one or more PortAudio streams. Starting picks the devices,
 * opens a stream for each and maps consecutive network channels onto them. With a single stream
 * the callback renders straight into the host's buffer; with several, whichever stream runs out of
 * frames first renders the next block into a shared ring and the others copy it from there.
 * Stopping clears the session's live flag, waits for callbacks and streams to end, and leaves
 * streams that stay silent to a background thread.
 */
#include <Auvren/AudioLoopPortAudio.hpp>

#include <Auvren/CallbackTime.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/ModuleOutCollect.hpp>

#include <Auvren/AudioLogPrivate.hpp>

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArchiveIterator.hpp>
#include <Attrix/XMLArchive.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Auvren
{
  namespace
  {
    constexpr int Block = 128;
    // Ten blocks. It must stay a multiple of Block so that a block never straddles the end of the
    // ring, since the network renders into one contiguous piece.
    constexpr uint64_t RingFrames = 1280;

    Torvik::Mutex s_devicesFileLock;
    QString s_devicesFile;
    std::atomic<int> s_stopTimeoutMs{2000};
    /// Streams handed to a closing thread whose close has not returned: the
    /// library must not be terminated under them.
    std::atomic<int> s_unclosedStreams{0};

    using DeviceList = std::vector<std::pair<QString, int>>;

    // Each child of the root gives one device: its first text is the name or index, its second the
    // channel count. A file that cannot be read gives an empty list, which makes start() fall back
    // to the default device.
    DeviceList readDevicesFile(const QString& path)
    {
      DeviceList list;
      Attrix::XMLArchive archive(4);
      if (!archive.readFromFile(path))
        return list;
      for (auto it = archive.root().children(); it; ++it)
      {
        QStringList texts;
        for (auto child = (*it).children(); child; ++child)
          texts << (*child).get();
        if (texts.size() != 2)
        {
          Torvik::Trace::error(
            "Serializer:deserialize # failed to deserialize a pair. Could not deserialize two elements.");
          list.emplace_back(QString(), 0);
          continue;
        }
        list.emplace_back(texts[0], texts[1].trimmed().toInt());
      }
      return list;
    }
  }

  class AudioLoopPortAudio::D
  {
  public:
    /// What the callbacks of one start share. A stream whose host stops
    /// calling it cannot be closed (the library waits for the host without
    /// end), so its record and this block may outlive the loop on the
    /// closing thread: a callback reads `owner` only while `live` is set.
    struct Session
    {
      std::atomic<bool> live{false};
      /// Callbacks running now: `stop` waits for them after clearing `live`,
      /// so none still uses the loop when it goes.
      std::atomic<int> inCallback{0};
      std::mutex lock;
      std::condition_variable finished;
    };

    struct Stream
    {
      PaStreamParameters parameters{};
      PaStream* stream = nullptr;
      const PaStreamInfo* info = nullptr;
      // Frames this stream has taken from the ring, on the same running count as writePosition;
      // the difference is what still waits for it.
      uint64_t readPosition = 0;
      D* owner = nullptr;
      int index = 0;
      std::shared_ptr<Session> session;
      /// Set by the library's finished callback (under the session's lock).
      bool done = false;
      // Separates streams that will report finished from those that were opened but never ran,
      // which stop() must not wait for.
      bool started = false;
    };

    D(DSPNetwork& network, std::shared_ptr<ModuleOutCollect> collector)
      : network(network), collector(std::move(collector))
    {
    }

    // PortAudio's entry point for every stream. Once live is cleared it answers paComplete without
    // touching the owner, which is what lets the stream play out and finish.
    static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* timeInfo,
                        PaStreamCallbackFlags status, void* user)
    {
      auto* record = static_cast<Stream*>(user);
      Session& session = *record->session;
      // Counted before `live` is read, so that `stop` (which clears `live`
      // first and then waits for the count) never misses a callback that
      // still runs the network.
      session.inCallback.fetch_add(1);
      int result = paComplete;
      if (session.live.load())
        result = record->owner->onCallback(*record, static_cast<float*>(output), frames, timeInfo, status);
      session.inCallback.fetch_sub(1);
      return result;
    }

    static void finished(void* user)
    {
      auto* record = static_cast<Stream*>(user);
      Session& session = *record->session;
      // Still live here means the stream ended without stop() having asked for it, so it is logged
      // as an error.
      if (session.live.load())
      {
        audioLog(Torvik::Trace::ERROR, "AudioLoopPortAudio # Stream %d closed", record->index);
        audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::paFinished # %p %d", (void*)record->owner, record->index);
      }
      {
        // The flag changes under the lock that stop() holds while testing it, so the wake-up
        // cannot fall between its test and its wait.
        std::lock_guard<std::mutex> guard(session.lock);
        record->done = true;
      }
      session.finished.notify_all();
    }

    // Missing host timing is passed on as zeros. The clock belongs to the loop, not to a stream,
    // so all streams share it.
    CallbackTime time(const PaStreamCallbackTimeInfo* info, PaStreamCallbackFlags status)
    {
      clock.sampleRate = sampleRate;
      clock.writePosition = writePosition.load();
      return computeCallbackTime(clock, info ? info->outputBufferDacTime : 0.0, info ? info->currentTime : 0.0, status,
                                 Torvik::TimeStamp::currentTime());
    }

    // Fills one host buffer. Streams are opened with Block frames per buffer, and the network is
    // only ever cycled in that size.
    int onCallback(Stream& record, float* output, unsigned long frames, const PaStreamCallbackTimeInfo* info,
                   PaStreamCallbackFlags status)
    {
      if (frames != Block)
        return paContinue;
      // A lone stream has nobody to share blocks with, so it needs neither the ring nor the lock.
      if (streams.size() == 1)
      {
        collector->setInterleavedBuffer(output);
        network.doCycle(Block, time(info, status));
        writePosition.fetch_add(Block);
        return paContinue;
      }
      const int C = record.parameters.channelCount;
      int filled = 0;
      // The ring's blocks are written and read under the lock: a stream that
      // fell a whole ring behind would otherwise read a block while the
      // other stream writes it.
      Torvik::Guard guard(blockLock);
      if (writePosition.load() != record.readPosition)
        filled += copyFromRing(record, output, filled);
      if (filled < Block)
      {
        const uint64_t w = writePosition.load();
        // This stream has used up everything rendered so far, so it drives the next cycle. With
        // two streams at position 0, the first renders frames 0 to 127 and moves writePosition to
        // 128; the second then finds 128 frames waiting and only copies.
        if (w == record.readPosition)
        {
          const uint64_t T = channelMap.size();
          // The ring holds T interleaved samples per frame. With T = 4 and w = 1408, the block
          // starts at frame 128 of the ring, which is sample 512.
          collector->setInterleavedBuffer(ring.data() + T * (w % RingFrames));
          network.doCycle(Block, time(info, status));
          writePosition.fetch_add(Block);
        }
      }
      if (filled < Block && writePosition.load() != record.readPosition)
        filled += copyFromRing(record, output, filled);
      // Whatever could not be filled is silenced, as the host's buffer would otherwise be played
      // with its old contents.
      if (filled < Block)
        std::memset(output + size_t(filled) * size_t(C), 0, sizeof(float) * size_t(Block - filled) * size_t(C));
      return paContinue;
    }

    // Copies this stream's channels from the ring to its output, starting at frame offset, and
    // returns the frames copied. The caller holds blockLock.
    int copyFromRing(Stream& record, float* output, int offset)
    {
      const uint64_t w = writePosition.load();
      uint64_t waiting = w - record.readPosition;
      // A stream this far behind has had its oldest frames overwritten, so it skips to the newest
      // block. With w = 2560 and a read position of 1152, 1408 frames wait; reading resumes at
      // 2432 with 128.
      if (waiting > RingFrames)
      {
        record.readPosition = w - Block;
        waiting = Block;
      }
      const int n = int(std::min<uint64_t>(waiting, uint64_t(Block - offset)));
      const uint64_t from = record.readPosition;
      record.readPosition += uint64_t(n);
      const size_t T = channelMap.size();
      const size_t C = size_t(record.parameters.channelCount);
      for (const auto& [global, target] : channelMap)
      {
        if (target.first != record.index)
          continue;
        // The source steps by all T network channels per frame, the destination by this stream's
        // own C channels.
        const float* src = ring.data() + T * (from % RingFrames) + size_t(global);
        float* dst = output + size_t(offset) * C + size_t(target.second);
        for (int f = 0; f < n; ++f)
          dst[size_t(f) * C] = src[size_t(f) * T];
      }
      return n;
    }

    DSPNetwork& network;
    std::shared_ptr<ModuleOutCollect> collector;
    // Network channel to (stream index, channel within that stream). Two stereo devices give 0 to
    // (0,0), 1 to (0,1), 2 to (1,0) and 3 to (1,1). Callbacks read it without a lock, so it may
    // change only while none runs.
    std::map<int, std::pair<int, int>> channelMap;
    std::vector<std::unique_ptr<Stream>> streams;
    std::shared_ptr<Session> session;
    std::atomic<bool> running{false};
    bool initialised = false;
    int sampleRate = 44100;
    Torvik::Mutex blockLock{false};
    // Total frames rendered by the network; advanced only after a cycle has finished writing its
    // block.
    std::atomic<uint64_t> writePosition{0};
    std::vector<float> ring;
    CallbackClock clock;
  };

  AudioLoopPortAudio::AudioLoopPortAudio(DSPNetwork& network, std::shared_ptr<ModuleOutCollect> collector)
    : m_d(std::make_unique<D>(network, std::move(collector)))
  {
    // The library's debug-print hook is not exported by the installed
    // PortAudio, so its own debug lines are not routed into the log.
    const PaError result = Pa_Initialize();
    // Only a successful initialisation is remembered, because only that one may be paired with
    // Pa_Terminate.
    if (result != paNoError)
      Torvik::Trace::error("AudioLoopPortAudio::init # %s", Pa_GetErrorText(result));
    else
      m_d->initialised = true;
  }

  AudioLoopPortAudio::~AudioLoopPortAudio()
  {
    // The callbacks use the private data through a raw pointer, so they have to be stopped before
    // it is destroyed.
    if (m_d->running.load())
    {
      Torvik::Trace::error("AudioLoopPortAudio::~AudioLoopPortAudio(): audio still running");
      stop();
    }
    if (m_d->initialised && s_unclosedStreams.load() > 0)
    {
      // Terminating closes the open streams, which would wait for their
      // silent host as the close does.
      Torvik::Trace::error("AudioLoopPortAudio::cleanup # %d streams still closing: PortAudio is left initialised",
                           s_unclosedStreams.load());
    }
    else if (m_d->initialised)
    {
      const PaError result = Pa_Terminate();
      if (result != paNoError)
        Torvik::Trace::error("AudioLoopPortAudio::cleanup # %s", Pa_GetErrorText(result));
    }
  }

  // Devices come from AUVREN_DEVICE if set, else from the devices file, else from the default
  // output. The channels argument applies to the first and last case; the file carries its own
  // count per device. Returns true when at least one stream runs, so one failing device does not
  // silence the others.
  bool AudioLoopPortAudio::start(int sampleRate, int channels)
  {
    if (!m_d->initialised)
      return false;
    DeviceList devices;
    if (const char* env = std::getenv("AUVREN_DEVICE"))
    {
      devices.emplace_back(QString::fromUtf8(env), channels);
    }
    else
    {
      QString path;
      {
        // Only the path is copied under the lock; the file itself is read after it is released.
        Torvik::Guard guard(s_devicesFileLock);
        path = s_devicesFile;
      }
      if (!path.isEmpty())
        devices = readDevicesFile(path);
    }
    const int deviceCount = Pa_GetDeviceCount();
    m_d->streams.clear();
    m_d->channelMap.clear();
    m_d->session = std::make_shared<D::Session>();
    // Records live behind unique_ptr so that their addresses survive growth of the vector:
    // PortAudio keeps the address as callback data.
    auto addRecord = [&]() -> D::Stream& {
      auto record = std::make_unique<D::Stream>();
      record->owner = m_d.get();
      record->session = m_d->session;
      record->index = int(m_d->streams.size());
      m_d->streams.push_back(std::move(record));
      return *m_d->streams.back();
    };
    if (devices.empty())
    {
      D::Stream& record = addRecord();
      int device = Pa_GetDefaultOutputDevice();
      // Without a default from the library, a device named exactly "default" is tried, and after
      // that device 0.
      if (device == paNoDevice)
      {
        for (int i = 0; i < deviceCount && device == paNoDevice; ++i)
          if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i); info && std::strcmp(info->name, "default") == 0)
            device = i;
      }
      if (device == paNoDevice)
      {
        if (deviceCount <= 0)
        {
          Torvik::Trace::error("AudioLoopPortAudio::startReadWrite # No default output device available");
          m_d->streams.clear();
          return false;
        }
        device = 0;
      }
      record.parameters.device = device;
      // Keeps devices parallel to streams, as the opening loop below pairs them by index.
      devices.emplace_back(QString(), channels);
      audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::startReadWrite # Selected default output device %d", device);
    }
    else
    {
      for (const auto& [name, wanted] : devices)
      {
        D::Stream& record = addRecord();
        const QByteArray utf8 = name.toUtf8();
        char* end = nullptr;
        const long index = std::strtol(utf8.constData(), &end, 10);
        // A name that is a number to its last character is a device index: "3" selects device 3,
        // while "3 Front" stops at the space and is searched for as a name.
        if (end && *end == '\0')
        {
          record.parameters.device = int(index);
          audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::startReadWrite # Selected device %d (%s)", int(index),
                   utf8.constData());
          continue;
        }
        bool found = false;
        for (int i = 0; i < deviceCount && !found; ++i)
        {
          const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
          // Any part of the device's name may match, with case counting. The first match with
          // enough output channels wins.
          if (!info || !std::strstr(info->name, utf8.constData()))
            continue;
          if (info->maxOutputChannels < wanted)
          {
            audioLog(Torvik::Trace::DEBUG, "Skipping device %d, not enough output channels (%d < %d)", i,
                     info->maxOutputChannels, wanted);
            continue;
          }
          record.parameters.device = i;
          found = true;
          audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::startReadWrite # Selected device %d %s", i, info->name);
        }
        if (!found)
          Torvik::Trace::error("Couldn't find device %s", utf8.constData());
      }
    }
    for (size_t k = 0; k < m_d->streams.size(); ++k)
    {
      D::Stream& record = *m_d->streams[k];
      const int wanted = devices[k].second;
      const PaDeviceInfo* info = Pa_GetDeviceInfo(record.parameters.device);
      if (!info)
      {
        Torvik::Trace::error("AudioLoopPortAudio::startReadWrite # Pa_GetDeviceInfo(%d) failed",
                             record.parameters.device);
        // A device that fails keeps its record with a null stream, so later indices do not shift;
        // the start and stop loops skip it.
        continue;
      }
      audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::startReadWrite # Got audio device %d = %s",
               record.parameters.device, info->name);
      audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::startReadWrite # channels = %d limits = %d %d", wanted,
               info->maxInputChannels, info->maxOutputChannels);
      record.parameters.channelCount = wanted;
      record.parameters.sampleFormat = paFloat32;
      // Asks for at least 30 ms: a device whose low latency is 0.01 s gets 0.03, one with 0.05
      // keeps 0.05.
      record.parameters.suggestedLatency = std::max(info->defaultLowOutputLatency, 0.03);
      record.parameters.hostApiSpecificStreamInfo = nullptr;
      PaStream* stream = nullptr;
      const PaError opened =
        Pa_OpenStream(&stream, nullptr, &record.parameters, sampleRate, Block, paClipOff, &D::callback, &record);
      if (opened != paNoError)
      {
        Torvik::Trace::error(
          "AudioLoopPortAudio::startReadWrite # Pa_OpenStream failed (device %d, channels %d, sample rate %d)",
          record.parameters.device, wanted, sampleRate);
        if (stream)
          Pa_CloseStream(stream);
        continue;
      }
      record.stream = stream;
      Pa_SetStreamFinishedCallback(stream, &D::finished);
      record.info = Pa_GetStreamInfo(stream);
      // Network channels are numbered over the opened streams only. If the first of two stereo
      // devices fails, channels 0 and 1 go to (1,0) and (1,1).
      for (int j = 0; j < wanted; ++j)
        m_d->channelMap[int(m_d->channelMap.size())] = {int(k), j};
      audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::startReadWrite # %d channels lt = %lf, EXIT OK", wanted,
               record.info ? record.info->outputLatency : 0.0);
    }
    m_d->sampleRate = sampleRate;
    // Sized before any stream starts, since callbacks hold raw pointers into it and a later resize
    // could move it.
    m_d->ring.resize(m_d->channelMap.size() * RingFrames, 0.0f);
    m_d->running = true;
    // Has to be set before the first Pa_StartStream, or an early callback would answer paComplete
    // and end its stream. The running flag stays set even if no stream starts, so stop() still
    // closes the opened ones.
    m_d->session->live = true;
    bool started = false;
    for (auto& record : m_d->streams)
    {
      if (!record->stream)
        continue;
      if (Pa_StartStream(record->stream) != paNoError)
      {
        Torvik::Trace::error("AudioLoopPortAudio::startReadWrite # Pa_StartStream failed");
      }
      else
      {
        record->started = true;
        started = true;
      }
    }
    return started;
  }

  // Ends playback in a fixed order: clear live, wait for running callbacks, wait for the finished
  // reports, close the streams, then drop the records. Does nothing when not running.
  bool AudioLoopPortAudio::stop()
  {
    if (!m_d->running.load())
      return true;
    m_d->running = false;
    const std::shared_ptr<D::Session> session = m_d->session;
    // The callbacks answer paComplete from now on, and the library reports
    // each started stream finished once it has played out. A stream whose
    // host stopped calling it (a sound server that went away or dropped
    // this client) never finishes.
    session->live = false;
    // One deadline serves both waits, so together they take about the timeout and not twice that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_stopTimeoutMs.load());
    std::vector<std::unique_ptr<D::Stream>> silent;
    // No callback still runs the network once this returns (a silent
    // host's thread is not in one).
    while (session->inCallback.load() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::unique_lock<std::mutex> guard(session->lock);
      session->finished.wait_until(guard, deadline, [&] {
        // Streams that failed to open or start will never report finished and are left out of the
        // wait.
        for (const auto& record : m_d->streams)
          if (record->stream && record->started && !record->done)
            return false;
        return true;
      });
    }
    for (auto& record : m_d->streams)
    {
      if (!record->stream)
        continue;
      bool done = false;
      {
        std::lock_guard<std::mutex> guard(session->lock);
        done = record->done || !record->started;
      }
      if (!done)
      {
        // Moving the record out leaves a null entry in streams, so the clear below does not
        // destroy data the library may still use.
        silent.push_back(std::move(record));
        continue;
      }
      if (Pa_CloseStream(record->stream) != paNoError)
        Torvik::Trace::error("AudioLoopPortAudio::stop # Could not close stream");
      record->stream = nullptr;
      record->info = nullptr;
    }
    if (!silent.empty())
    {
      // Closing such a stream waits for its host without end: it is closed
      // on a thread of its own, which keeps the records (the callbacks'
      // data) alive for as long as the close takes.
      Torvik::Trace::error("AudioLoopPortAudio::stop # %d streams did not finish within %d ms (their host stopped "
                           "calling them): closing them in the background",
                           int(silent.size()), s_stopTimeoutMs.load());
      // Counted before the thread exists, so a destructor that runs right after stop() already
      // sees these streams and skips Pa_Terminate.
      s_unclosedStreams.fetch_add(int(silent.size()));
      std::thread([silent = std::move(silent)]() mutable {
        for (auto& record : silent)
        {
          Pa_CloseStream(record->stream);
          record->stream = nullptr;
          // Lowered only after the close has returned, because until then the library is still in
          // use.
          s_unclosedStreams.fetch_sub(1);
        }
      }).detach();
    }
    m_d->streams.clear();
    m_d->channelMap.clear();
    return true;
  }

  // At least 1 ms, so zero or a negative value cannot put the deadline in the past. A stop()
  // already waiting keeps its deadline.
  void AudioLoopPortAudio::setStopTimeoutMs(int ms) { s_stopTimeoutMs = std::max(1, ms); }

  int AudioLoopPortAudio::unclosedStreams() { return s_unclosedStreams.load(); }

  bool AudioLoopPortAudio::isRunning() const { return m_d->running.load(); }

  // Counts the channels of opened streams only; stop() empties the map, which brings this back to
  // 0.
  uint64_t AudioLoopPortAudio::outChannels() const { return m_d->channelMap.size(); }

  // Takes effect at the next start(), which reads the path once. The bytes are taken as UTF-8, and
  // the other overloads all end up here.
  void AudioLoopPortAudio::setDevicesFile(const std::string& path)
  {
    Torvik::Guard guard(s_devicesFileLock);
    s_devicesFile = QString::fromUtf8(path.data(), int(path.size()));
  }

  void AudioLoopPortAudio::setDevicesFile(const QByteArray& path) { setDevicesFile(path.toStdString()); }

  void AudioLoopPortAudio::setDevicesFile(const QString& path) { setDevicesFile(path.toStdString()); }

  // Null is replaced first, because building a std::string from a null pointer is undefined.
  void AudioLoopPortAudio::setDevicesFile(const char* path) { setDevicesFile(std::string(path ? path : "")); }
}
