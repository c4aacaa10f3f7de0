/*
 * Gives capture enumerators their defaults, which forward to the device tree, build a plain
 * `Source` and choose the "video=" form, and picks the V4L2 enumerator for the platform.
 */
#include <Screel/capture/CaptureEnumerator.hpp>

#include <Screel/capture/V4l2CaptureEnumerator.hpp>

#include <Torvik/platform/DeviceUtils.hpp>

namespace Screel
{
  CaptureEnumerator::~CaptureEnumerator() = default;

  QStringList CaptureEnumerator::busRelations(const QString& instanceId)
  {
    return Torvik::DeviceUtils::busRelations(instanceId);
  }

  std::unique_ptr<Source> CaptureEnumerator::createSource(const VideoInput& video, const AudioInput& audio)
  {
    return std::make_unique<Source>(video, audio);
  }

  DeviceStringForm CaptureEnumerator::deviceStringForm() const { return DeviceStringForm::DIRECTSHOW; }

  // Each call makes a new enumerator.
  std::shared_ptr<CaptureEnumerator> CaptureEnumerator::createDefault()
  {
    return std::make_shared<V4l2CaptureEnumerator>();
  }
}
