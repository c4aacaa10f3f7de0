#include <Auvren/AudioLoopPortAudio.hpp>

#include <Auvren/CallbackTime.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/ModuleOutCollect.hpp>

#include "AudioLogPrivate.hpp"

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArchiveIterator.hpp>
#include <Attrix/XMLArchive.hpp>

#include <Torvik/Guard.hpp>
#include <Torvik/Mutex.hpp>
#include <Torvik/Sleep.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <portaudio.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace Auvren
{
  namespace
  {
    constexpr int Block = 128;
    constexpr uint64_t RingFrames = 1280;

    Torvik::Mutex s_devicesFileLock;
    QString s_devicesFile;

    using DeviceList = std::vector<std::pair<QString, int>>;

    DeviceList readDevicesFile(const QString& path)
    {
      DeviceList list;
      Attrix::XMLArchive archive(4);
      if (!archive.readFromFile(path))
        return list;
      for (auto it = archive.root().children(); it; ++it) {
        QStringList texts;
        for (auto child = (*it).children(); child; ++child)
          texts << (*child).get();
        if (texts.size() != 2) {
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
    struct Stream
    {
      PaStreamParameters parameters{};
      PaStream* stream = nullptr;
      const PaStreamInfo* info = nullptr;
      uint64_t readPosition = 0;
      D* owner = nullptr;
      int index = 0;
    };

    D(DSPNetwork& network, std::shared_ptr<ModuleOutCollect> collector)
      : network(network), collector(std::move(collector))
    {}

    static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* timeInfo,
                        PaStreamCallbackFlags status, void* user)
    {
      auto* record = static_cast<Stream*>(user);
      return record->owner->onCallback(*record, static_cast<float*>(output), frames, timeInfo, status);
    }

    static void finished(void* user)
    {
      auto* record = static_cast<Stream*>(user);
      if (record->owner->running.load())
        audioLog(Torvik::Trace::ERROR, "AudioLoopPortAudio # Stream %d closed", record->index);
      audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::paFinished # %p %d", (void*)record->owner, record->index);
    }

    CallbackTime time(const PaStreamCallbackTimeInfo* info, PaStreamCallbackFlags status)
    {
      clock.sampleRate = sampleRate;
      clock.writePosition = writePosition.load();
      return computeCallbackTime(clock, info ? info->outputBufferDacTime : 0.0, info ? info->currentTime : 0.0, status,
                                 Torvik::TimeStamp::currentTime());
    }

    int onCallback(Stream& record, float* output, unsigned long frames, const PaStreamCallbackTimeInfo* info,
                   PaStreamCallbackFlags status)
    {
      if (!running.load())
        return paComplete;
      if (frames != Block)
        return paContinue;
      if (streams.size() == 1) {
        collector->setInterleavedBuffer(output);
        network.doCycle(Block, time(info, status));
        writePosition.fetch_add(Block);
        return paContinue;
      }
      const int C = record.parameters.channelCount;
      int filled = 0;
      if (writePosition.load() != record.readPosition)
        filled += copyFromRing(record, output, filled);
      if (filled < Block) {
        Torvik::Guard guard(blockLock);
        const uint64_t w = writePosition.load();
        if (w == record.readPosition) {
          const uint64_t T = channelMap.size();
          collector->setInterleavedBuffer(ring.data() + T * (w % RingFrames));
          network.doCycle(Block, time(info, status));
          writePosition.fetch_add(Block);
        }
      }
      if (filled < Block && writePosition.load() != record.readPosition)
        filled += copyFromRing(record, output, filled);
      if (filled < Block)
        std::memset(output + size_t(filled) * size_t(C), 0, sizeof(float) * size_t(Block - filled) * size_t(C));
      return paContinue;
    }

    int copyFromRing(Stream& record, float* output, int offset)
    {
      const uint64_t w = writePosition.load();
      uint64_t waiting = w - record.readPosition;
      if (waiting > RingFrames) {
        record.readPosition = w - Block;
        waiting = Block;
      }
      const int n = int(std::min<uint64_t>(waiting, uint64_t(Block - offset)));
      const uint64_t from = record.readPosition;
      record.readPosition += uint64_t(n);
      const size_t T = channelMap.size();
      const size_t C = size_t(record.parameters.channelCount);
      for (const auto& [global, target] : channelMap) {
        if (target.first != record.index)
          continue;
        const float* src = ring.data() + T * (from % RingFrames) + size_t(global);
        float* dst = output + size_t(offset) * C + size_t(target.second);
        for (int f = 0; f < n; ++f)
          dst[size_t(f) * C] = src[size_t(f) * T];
      }
      return n;
    }

    DSPNetwork& network;
    std::shared_ptr<ModuleOutCollect> collector;
    std::map<int, std::pair<int, int>> channelMap;
    std::vector<std::unique_ptr<Stream>> streams;
    std::atomic<bool> running{false};
    bool initialised = false;
    int sampleRate = 44100;
    Torvik::Mutex blockLock{false};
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
    if (result != paNoError)
      Torvik::Trace::error("AudioLoopPortAudio::init # %s", Pa_GetErrorText(result));
    else
      m_d->initialised = true;
  }

  AudioLoopPortAudio::~AudioLoopPortAudio()
  {
    if (m_d->running.load()) {
      Torvik::Trace::error("AudioLoopPortAudio::~AudioLoopPortAudio(): audio still running");
      stop();
    }
    if (m_d->initialised) {
      const PaError result = Pa_Terminate();
      if (result != paNoError)
        Torvik::Trace::error("AudioLoopPortAudio::cleanup # %s", Pa_GetErrorText(result));
    }
  }

  bool AudioLoopPortAudio::start(int sampleRate, int channels)
  {
    if (!m_d->initialised)
      return false;
    DeviceList devices;
    if (const char* env = std::getenv("AUVREN_DEVICE")) {
      devices.emplace_back(QString::fromUtf8(env), channels);
    } else {
      QString path;
      {
        Torvik::Guard guard(s_devicesFileLock);
        path = s_devicesFile;
      }
      if (!path.isEmpty())
        devices = readDevicesFile(path);
    }
    const int deviceCount = Pa_GetDeviceCount();
    m_d->streams.clear();
    m_d->channelMap.clear();
    auto addRecord = [&]() -> D::Stream& {
      auto record = std::make_unique<D::Stream>();
      record->owner = m_d.get();
      record->index = int(m_d->streams.size());
      m_d->streams.push_back(std::move(record));
      return *m_d->streams.back();
    };
    if (devices.empty()) {
      D::Stream& record = addRecord();
      int device = Pa_GetDefaultOutputDevice();
      if (device == paNoDevice) {
        for (int i = 0; i < deviceCount && device == paNoDevice; ++i)
          if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i); info && std::strcmp(info->name, "default") == 0)
            device = i;
      }
      if (device == paNoDevice) {
        if (deviceCount <= 0) {
          Torvik::Trace::error("AudioLoopPortAudio::startReadWrite # No default output device available");
          m_d->streams.clear();
          return false;
        }
        device = 0;
      }
      record.parameters.device = device;
      devices.emplace_back(QString(), channels);
      audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::startReadWrite # Selected default output device %d", device);
    } else {
      for (const auto& [name, wanted] : devices) {
        D::Stream& record = addRecord();
        const QByteArray utf8 = name.toUtf8();
        char* end = nullptr;
        const long index = std::strtol(utf8.constData(), &end, 10);
        if (end && *end == '\0') {
          record.parameters.device = int(index);
          audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::startReadWrite # Selected device %d (%s)", int(index),
                   utf8.constData());
          continue;
        }
        bool found = false;
        for (int i = 0; i < deviceCount && !found; ++i) {
          const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
          if (!info || !std::strstr(info->name, utf8.constData()))
            continue;
          if (info->maxOutputChannels < wanted) {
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
    for (size_t k = 0; k < m_d->streams.size(); ++k) {
      D::Stream& record = *m_d->streams[k];
      const int wanted = devices[k].second;
      const PaDeviceInfo* info = Pa_GetDeviceInfo(record.parameters.device);
      if (!info) {
        Torvik::Trace::error("AudioLoopPortAudio::startReadWrite # Pa_GetDeviceInfo(%d) failed", record.parameters.device);
        continue;
      }
      audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::startReadWrite # Got audio device %d = %s",
               record.parameters.device, info->name);
      audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::startReadWrite # channels = %d limits = %d %d", wanted,
               info->maxInputChannels, info->maxOutputChannels);
      record.parameters.channelCount = wanted;
      record.parameters.sampleFormat = paFloat32;
      record.parameters.suggestedLatency = std::max(info->defaultLowOutputLatency, 0.03);
      record.parameters.hostApiSpecificStreamInfo = nullptr;
      PaStream* stream = nullptr;
      const PaError opened = Pa_OpenStream(&stream, nullptr, &record.parameters, sampleRate, Block, paClipOff,
                                           &D::callback, &record);
      if (opened != paNoError) {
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
      for (int j = 0; j < wanted; ++j)
        m_d->channelMap[int(m_d->channelMap.size())] = {int(k), j};
      audioLog(Torvik::Trace::DEBUG, "AudioLoopPortAudio::startReadWrite # %d channels lt = %lf, EXIT OK", wanted,
               record.info ? record.info->outputLatency : 0.0);
    }
    m_d->sampleRate = sampleRate;
    m_d->ring.resize(m_d->channelMap.size() * RingFrames, 0.0f);
    m_d->running = true;
    bool started = false;
    for (auto& record : m_d->streams) {
      if (!record->stream)
        continue;
      if (Pa_StartStream(record->stream) != paNoError)
        Torvik::Trace::error("AudioLoopPortAudio::startReadWrite # Pa_StartStream failed");
      else
        started = true;
    }
    return started;
  }

  bool AudioLoopPortAudio::stop()
  {
    if (!m_d->running.load())
      return true;
    m_d->running = false;
    Torvik::Sleep::sleepMs(200);
    for (auto& record : m_d->streams) {
      if (!record->stream)
        continue;
      if (Pa_CloseStream(record->stream) != paNoError)
        Torvik::Trace::error("AudioLoopPortAudio::stop # Could not close stream");
      record->stream = nullptr;
      record->info = nullptr;
    }
    m_d->streams.clear();
    m_d->channelMap.clear();
    return true;
  }

  bool AudioLoopPortAudio::isRunning() const
  {
    return m_d->running.load();
  }

  uint64_t AudioLoopPortAudio::outChannels() const
  {
    return m_d->channelMap.size();
  }

  void AudioLoopPortAudio::setDevicesFile(const std::string& path)
  {
    Torvik::Guard guard(s_devicesFileLock);
    s_devicesFile = QString::fromUtf8(path.data(), int(path.size()));
  }

  void AudioLoopPortAudio::setDevicesFile(const QByteArray& path)
  {
    setDevicesFile(path.toStdString());
  }

  void AudioLoopPortAudio::setDevicesFile(const QString& path)
  {
    setDevicesFile(path.toStdString());
  }

  void AudioLoopPortAudio::setDevicesFile(const char* path)
  {
    setDevicesFile(std::string(path ? path : ""));
  }
}
