// Auvren/AudioLoopPortAudio.hpp - the network driven by PortAudio output streams.
//
// One output stream per configured device. With one stream the callback
// runs the network straight into the device buffer; with several, one run
// of the network fills a shared ring of ten blocks from which every stream
// copies its own channels.
#pragma once

#include <Auvren/AudioLoop.hpp>

#include <memory>
#include <string>

class QByteArray;
class QString;

namespace Auvren
{
  class DSPNetwork;
  class ModuleOutCollect;

  class AudioLoopPortAudio : public AudioLoop
  {
  public:
    AudioLoopPortAudio(DSPNetwork& network, std::shared_ptr<ModuleOutCollect> collector);
    ~AudioLoopPortAudio() override;

    bool start(int sampleRate, int channels) override;
    /// Returns within the stop time-out (plus the closes of the streams
    /// that finished): a stream that has not finished by then (its host
    /// stopped calling it) is closed on a thread of its own, logged.
    bool stop() override;
    bool isRunning() const override;
    uint64_t outChannels() const override;

    /// The XML devices file read at each start while `AUVREN_DEVICE` is unset.
    static void setDevicesFile(const std::string& path);
    static void setDevicesFile(const QByteArray& path);
    static void setDevicesFile(const QString& path);
    static void setDevicesFile(const char* path);

    /// How long `stop` waits for the streams to finish; 2000 ms by default,
    /// at least 1. Process-wide.
    static void setStopTimeoutMs(int ms);
    /// Streams handed to a closing thread whose close has not returned yet.
    static int unclosedStreams();

    class D;

  private:
    std::unique_ptr<D> m_d;
  };
}
