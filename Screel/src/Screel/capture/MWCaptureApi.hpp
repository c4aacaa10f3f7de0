// Screel/capture/MWCaptureApi.hpp - our layer over the eight Magewell
// capture calls, with records of the fields read.
//
// The vendor library is not part of this build: the built-in stand-in
// reports no channels and opens nothing, so every input stays a plain one.
// Tests install an api of their own.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Screel
{
  class MWCaptureApi
  {
  public:
    /// The fields read from a channel's information record.
    struct ChannelInfo
    {
      QString productName;
      QString firmwareName;
      QString boardSerialNo;
      int8_t hardwareVersion = 0;
      uint32_t firmwareVersion = 0;
      uint32_t driverVersion = 0;
      uint8_t boardIndex = 0;
      uint8_t channelIndex = 0;
    };

    /// The fields read from a channel's video signal status.
    struct SignalStatus
    {
      /// 3: locked.
      int state = 0;
      int width = 0;
      int height = 0;
    };

    static constexpr int SignalLocked = 3;

    struct ChannelInstance;
    using Channel = ChannelInstance*;

    MWCaptureApi() = default;
    MWCaptureApi(const MWCaptureApi&) = delete;
    MWCaptureApi& operator=(const MWCaptureApi&) = delete;
    virtual ~MWCaptureApi();

    virtual void initInstance() = 0;
    virtual void exitInstance() = 0;
    virtual int channelCount() = 0;
    /// False when the channel has no path.
    virtual bool devicePath(int index, QString& path) = 0;
    /// Null on failure.
    virtual Channel openChannelByPath(const QString& path) = 0;
    /// False on failure; `info` starts zeroed.
    virtual bool channelInfo(Channel channel, ChannelInfo& info) = 0;
    /// False on failure; `status` starts zeroed.
    virtual bool videoSignalStatus(Channel channel, SignalStatus& status) = 0;
    virtual void closeChannel(Channel channel) = 0;

    /// The api in use: the stand-in until one is installed.
    static std::shared_ptr<MWCaptureApi> current();
    /// Installs `api` (null: the stand-in) for the instances made from now
    /// on; the cards are listed again by the next one.
    static void install(std::shared_ptr<MWCaptureApi> api);
  };
}
