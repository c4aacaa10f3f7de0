/*
 * Recognises video inputs that are Magewell channels, makes sources that tell whether such a
 * channel has a locked signal, and logs the cards found. A capture object keeps the api it was
 * created with and starts and ends it with its own life. `identify` stores the path that opened in
 * the input, and a source made from that input reopens the channel by the same path for each
 * signal query. Sources hold the capture object weakly and report no signal once it is gone. An
 * installed api reaches only capture objects created afterwards.
 */
#include <Screel/capture/CaptureSource.hpp>
#include <Screel/capture/MWCapture.hpp>
#include <Screel/capture/MWCaptureApi.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/sync/WeakSingleton.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace Screel
{
  MWCaptureApi::~MWCaptureApi() = default;

  namespace
  {
    /// The library stand-in: no channels, nothing opens.
    class MWCaptureStandIn : public MWCaptureApi
    {
    public:
      void initInstance() override {}
      void exitInstance() override {}
      int channelCount() override { return 0; }
      bool devicePath(int, QString&) override { return false; }
      Channel openChannelByPath(const QString&) override { return nullptr; }
      bool channelInfo(Channel, ChannelInfo&) override { return false; }
      bool videoSignalStatus(Channel, SignalStatus&) override { return false; }
      void closeChannel(Channel) override {}
    };

    constinit Torvik::WeakSingleton<MWCapture> s_mwCapture;
    /// Every call into the api is made under it.
    Torvik::Mutex s_mwMutex{false};
    // Set once the cards were logged, so later capture objects skip the listing; `install` clears
    // it because another api may report other cards.
    std::atomic<bool> s_mwListed{false};
    std::mutex s_mwApiMutex;
    std::shared_ptr<MWCaptureApi> s_mwApi;

    struct MWBoard
    {
      MWCaptureApi::ChannelInfo info;
      std::vector<int> channels;
    };
  }

  std::shared_ptr<MWCaptureApi> MWCaptureApi::current()
  {
    std::lock_guard lock(s_mwApiMutex);
    if (!s_mwApi)
      s_mwApi = std::make_shared<MWCaptureStandIn>();
    return s_mwApi;
  }

  void MWCaptureApi::install(std::shared_ptr<MWCaptureApi> api)
  {
    std::lock_guard lock(s_mwApiMutex);
    s_mwApi = api ? std::move(api) : std::make_shared<MWCaptureStandIn>();
    s_mwListed = false;
  }

  /// A Magewell channel: announced while its signal is locked.
  class MWCaptureSource : public Source
  {
  public:
    MWCaptureSource(const VideoInput& video, const AudioInput& audio, std::weak_ptr<MWCapture> capture)
      : Source(video, audio), m_capture(std::move(capture))
    {
    }

    SignalInfo signalInfo() const override
    {
      SignalInfo info;
      info.size = {0, 0};
      info.present = false;
      const std::shared_ptr<MWCapture> capture = m_capture.lock();
      if (!capture)
        return info;
      MWCaptureApi& api = *capture->m_api;
      // Locked after `capture` was taken: locals are destroyed in reverse order, so the mutex is
      // free again before a last reference could run `~MWCapture`, which takes the same mutex.
      Torvik::Guard guard(s_mwMutex);
      MWCaptureApi::Channel channel = api.openChannelByPath(video.magewellPath);
      if (!channel)
        return info;
      MWCaptureApi::SignalStatus status;
      // The size is passed on only with a locked signal; in any other state the source stays
      // absent at 0x0.
      if (api.videoSignalStatus(channel, status) && status.state == MWCaptureApi::SignalLocked)
      {
        info.size = {status.width, status.height};
        info.present = true;
      }
      api.closeChannel(channel);
      return info;
    }

  private:
    std::weak_ptr<MWCapture> m_capture;
  };

  MWCapture::MWCapture(std::shared_ptr<MWCaptureApi> api) : m_api(std::move(api))
  {
    Torvik::Guard guard(s_mwMutex);
    m_api->initInstance();
    // Only the listing is skipped; `initInstance` runs for each object and is matched by
    // `exitInstance` in the destructor.
    if (s_mwListed.load())
      return;
    Torvik::Guard once(Torvik::s_onceMutex);
    if (s_mwListed.load())
      return;
    std::map<int, MWBoard> boards;
    const int count = m_api->channelCount();
    for (int i = 0; i < count; ++i)
    {
      QString path;
      if (!m_api->devicePath(i, path))
        continue;
      MWCaptureApi::Channel channel = m_api->openChannelByPath(path);
      if (!channel)
        continue;
      MWCaptureApi::ChannelInfo info;
      if (m_api->channelInfo(channel, info))
      {
        // Channels 0 and 1 that both report board 0 share one entry and give one log line with "2
        // channels"; the entry keeps the record of the channel read last.
        MWBoard& board = boards[info.boardIndex];
        board.info = info;
        board.channels.push_back(i);
      }
      m_api->closeChannel(channel);
    }
    for (const auto& [index, board] : boards)
    {
      const int channels = int(board.channels.size());
      Torvik::Trace::info(
        "Detected Magewell %s with %s and %d channel%s, idx %d, sn %s, hw %d, fw %d, driver %d",
        board.info.productName.trimmed().toUtf8().constData(), board.info.firmwareName.trimmed().toUtf8().constData(),
        channels, channels == 1 ? "" : "s", index, board.info.boardSerialNo.trimmed().toUtf8().constData(),
        int(board.info.hardwareVersion), int(board.info.firmwareVersion), int(board.info.driverVersion));
    }
    s_mwListed = true;
  }

  MWCapture::~MWCapture()
  {
    Torvik::Guard guard(s_mwMutex);
    m_api->exitInstance();
  }

  std::shared_ptr<MWCapture> MWCapture::instance()
  {
    return s_mwCapture.instance([] { return std::shared_ptr<MWCapture>(new MWCapture(MWCaptureApi::current())); });
  }

  void MWCapture::identify(VideoInput& video)
  {
    QString path = video.devicePath;
    // The channel is opened by the bare path: "@device:pnp:X" becomes "X", and a path without the
    // prefix stays as it is.
    path.remove(QStringLiteral("@device:pnp:"));
    Torvik::Guard guard(s_mwMutex);
    MWCaptureApi::Channel channel = m_api->openChannelByPath(path);
    if (!channel)
      return;
    MWCaptureApi::ChannelInfo info;
    // A channel that opens but cannot be read leaves `magewellPath` unset, so the input is not
    // treated as a card input.
    if (m_api->channelInfo(channel, info))
      video.magewellPath = path;
    m_api->closeChannel(channel);
  }

  std::unique_ptr<Source> MWCapture::createSource(const VideoInput& video, const AudioInput& audio)
  {
    auto source = std::make_unique<MWCaptureSource>(video, audio, s_mwCapture.weakInstance());
    source->size = {0, 0};
    source->active = false;
    return source;
  }
}
