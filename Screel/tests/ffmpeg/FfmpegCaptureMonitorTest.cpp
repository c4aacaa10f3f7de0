// The decoder's look-up of a capture source in the capture monitor, which
// marks a Datapath Vision card (opened without the capture-format scan).
#include <Screel/capture/VideoCaptureMonitor.hpp>
#include <Screel/ffmpeg/FfmpegDecoder.hpp>

#include <gtest/gtest.h>

namespace
{
  using Screel::FfmpegDecoder;
  using Screel::VideoCaptureMonitor;

  // The test keeps its own pointer after registering the provider, so it can swap the list between
  // polls; a new list reaches the monitor only through the next pollProviders().
  class FfmpegMonitorProvider : public VideoCaptureMonitor::SourceProvider
  {
  public:
    QList<VideoCaptureMonitor::VideoSource> poll() override { return sources; }
    QList<VideoCaptureMonitor::VideoSource> sources;
  };

  VideoCaptureMonitor::VideoSource ffmpegListed(const char* device, const char* name)
  {
    return {QByteArray(device), QString::fromUtf8(name), Geomi::Vector2T<int>(0, 0)};
  }
}

TEST(FfmpegCaptureMonitor, DatapathVisionLookUp)
{
  const QString node = QStringLiteral("/dev/video7");
  // No monitor: nothing is known, and none is created.
  ASSERT_TRUE(VideoCaptureMonitor::weakInstance().expired());
  EXPECT_FALSE(FfmpegDecoder::isDatapathVisionSource(node));
  EXPECT_TRUE(VideoCaptureMonitor::weakInstance().expired());

  // Has to follow the checks above: from here on a monitor exists, and weakInstance() would no
  // longer be expired.
  auto monitor = VideoCaptureMonitor::instance();
  auto provider = std::make_shared<FfmpegMonitorProvider>();
  monitor->addProvider(provider);
  struct Row
  {
    const char* what;
    QList<VideoCaptureMonitor::VideoSource> listed;
    QString source;
    bool expected;
  };
  // The name matches regardless of case and with text around it, but the device path must match
  // exactly: /dev/VIDEO7 is not /dev/video7.
  const Row rows[] = {
    {"listed, name in another case", {ffmpegListed("/dev/video7", "video=DATAPATH VISION Video 01")}, node, true},
    {"listed under another name", {ffmpegListed("/dev/video7", "video=Capture Card")}, node, false},
    {"another device", {ffmpegListed("/dev/video8", "video=Datapath Vision 02")}, node, false},
    {"device differs in case", {ffmpegListed("/dev/VIDEO7", "video=Datapath Vision 02")}, node, false},
    {"nothing listed", {}, node, false},
  };
  for (const Row& row : rows)
  {
    // Set the list before polling, or the look-up would judge the previous row. Row two renames
    // the same /dev/video7 that row one matched, so a result kept from the earlier poll would
    // fail.
    provider->sources = row.listed;
    monitor->pollProviders();
    EXPECT_EQ(FfmpegDecoder::isDatapathVisionSource(row.source), row.expected) << row.what;
  }
}
