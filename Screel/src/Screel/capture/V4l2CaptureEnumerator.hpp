// Screel/capture/V4l2CaptureEnumerator.hpp - the Linux capture enumerator:
// the video capture nodes of sysfs's video4linux class, named by their
// by-id links.
#pragma once

#include <Screel/capture/CaptureEnumerator.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace Screel
{
  /// Lists the nodes of <sysfs root>/class/video4linux whose capabilities
  /// include video capture (a camera's metadata node is left out). A node's
  /// `name` is its sysfs "name", its `devicePath` the by-id link that points
  /// at it or else /dev/<node>, its `instanceId` the resolved path of its
  /// sysfs "device" link. There are no audio inputs: the V4L2 input opens
  /// one node and no sound. Sources are named by their device path.
  class V4l2CaptureEnumerator : public CaptureEnumerator
  {
  public:
    /// The capabilities of the node at `nodePath` (the device capabilities
    /// where the driver reports them), or nothing when it cannot be asked.
    using CapabilityQuery = std::function<std::optional<uint32_t>(const QString& nodePath)>;

    struct Settings
    {
      /// The sysfs root; empty: `Torvik::DeviceUtils::sysfsRoot()`.
      QString sysfsRoot;
      /// The folder of the device nodes.
      QString deviceFolder = QStringLiteral("/dev");
      /// The folder of udev's by-id links.
      QString byIdFolder = QStringLiteral("/dev/v4l/by-id");
      /// Empty: `queryCapabilities`.
      CapabilityQuery capabilities;
    };

    V4l2CaptureEnumerator();
    explicit V4l2CaptureEnumerator(Settings settings);
    ~V4l2CaptureEnumerator() override;

    std::vector<VideoInput> videoInputs() override;
    std::vector<AudioInput> audioInputs() override;
    /// Nothing: the pairing by bus relations has no Linux form.
    QStringList busRelations(const QString& instanceId) override;
    DeviceStringForm deviceStringForm() const override;

    /// VIDIOC_QUERYCAP on the node opened read-only and non-blocking:
    /// `device_caps` when V4L2_CAP_DEVICE_CAPS is set, else `capabilities`.
    static std::optional<uint32_t> queryCapabilities(const QString& nodePath);
    /// V4L2_CAP_VIDEO_CAPTURE and V4L2_CAP_META_CAPTURE, for callers that
    /// answer the capability query themselves.
    static uint32_t videoCaptureCapability();
    static uint32_t metadataCaptureCapability();

  private:
    Settings m_settings;
  };
}
