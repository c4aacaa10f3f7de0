// Screel/capture/CaptureEnumerator.hpp - the layer that lists the machine's
// video and audio capture devices for the capture monitor's scan.
#pragma once

#include <Screel/capture/CaptureSource.hpp>

#include <QtCore/QStringList>

#include <memory>
#include <vector>

namespace Screel
{
  /// Lists capture devices. The scan above it (pairing, merging, events) is
  /// the same for every platform's form; an enumerator also says how its
  /// devices are named towards decoders.
  class CaptureEnumerator
  {
  public:
    CaptureEnumerator() = default;
    CaptureEnumerator(const CaptureEnumerator&) = delete;
    CaptureEnumerator& operator=(const CaptureEnumerator&) = delete;
    virtual ~CaptureEnumerator();

    /// The video capture devices, in enumeration order.
    virtual std::vector<VideoInput> videoInputs() = 0;
    /// The audio capture devices, in enumeration order.
    virtual std::vector<AudioInput> audioInputs() = 0;
    /// The instance ids of the devices on the bus behind `instanceId`, used
    /// to pair a camera with its microphone; by default the machine's device
    /// tree (`Torvik::DeviceUtils::busRelations`).
    virtual QStringList busRelations(const QString& instanceId);
    /// The source of a video input and its paired audio input (the empty
    /// one for none); a plain `Source` by default. Back ends whose inputs
    /// report a signal of their own return their derived sources here.
    virtual std::unique_ptr<Source> createSource(const VideoInput& video, const AudioInput& audio);
    /// How the devices' sources are named; the "video=" form by default.
    virtual DeviceStringForm deviceStringForm() const;

    /// This platform's enumerator: on Linux the V4L2 one.
    static std::shared_ptr<CaptureEnumerator> createDefault();
  };
}
