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
    bool stop() override;
    bool isRunning() const override;
    uint64_t outChannels() const override;

    /// The XML devices file read at each start while `AUVREN_DEVICE` is unset.
    static void setDevicesFile(const std::string& path);
    static void setDevicesFile(const QByteArray& path);
    static void setDevicesFile(const QString& path);
    static void setDevicesFile(const char* path);

    class D;

  private:
    std::unique_ptr<D> m_d;
  };
}
