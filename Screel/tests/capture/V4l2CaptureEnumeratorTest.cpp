// The Linux capture enumerator over fixture sysfs trees made as the kernel
// and udev make them (class links, device links, relative by-id links).
#include "CaptureEvents.hpp"

#include <Screel/capture/V4l2CaptureEnumerator.hpp>
#include <Screel/ffmpeg/FfmpegDecoder.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <map>

#include <unistd.h>

namespace
{
  using Screel::V4l2CaptureEnumerator;

  /// A sysfs root and a by-id folder in a temporary folder, with the
  /// capability answers of the nodes it holds.
  class V4l2Fixture
  {
  public:
    V4l2Fixture()
    {
      EXPECT_TRUE(m_dir.isValid());
      EXPECT_TRUE(QDir().mkpath(sysfs() + "/class/video4linux"));
      EXPECT_TRUE(QDir().mkpath(byId()));
    }

    QString sysfs() const { return m_dir.path() + "/sys"; }
    QString byId() const { return m_dir.path() + "/dev/v4l/by-id"; }

    /// A node `node` of the device folder `device` (below devices/), named
    /// `name`, answering `caps` (nothing: the query fails).
    void addNode(const QString& device, const QString& node, const QString& name, std::optional<uint32_t> caps)
    {
      const QString folder = sysfs() + "/devices/" + device + "/video4linux/" + node;
      ASSERT_TRUE(QDir().mkpath(folder));
      QFile file(folder + "/name");
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(name.toUtf8() + "\n");
      file.close();
      // device -> ../.. (the device folder), class link -> ../../devices/...
      link("../../", folder + "/device");
      link("../../devices/" + device + "/video4linux/" + node, sysfs() + "/class/video4linux/" + node);
      answers["/dev/" + node] = caps;
    }

    void removeNode(const QString& node) { ASSERT_TRUE(QFile::remove(sysfs() + "/class/video4linux/" + node)); }

    /// A by-id link `name` pointing at /dev/<node> relatively, as udev
    /// makes them (enough "../" to reach the root from the fixture folder).
    void addById(const QString& name, const QString& node)
    {
      QString target = "dev/" + node;
      for (int depth = QDir::cleanPath(byId()).count('/'); depth > 0; --depth)
        target.prepend("../");
      link(target, byId() + "/" + name);
    }

    QString deviceFolder(const QString& device) const
    {
      return QFileInfo(sysfs() + "/devices/" + device).canonicalFilePath();
    }

    std::shared_ptr<V4l2CaptureEnumerator> enumerator()
    {
      V4l2CaptureEnumerator::Settings settings;
      settings.sysfsRoot = sysfs();
      settings.byIdFolder = byId();
      settings.capabilities = [this](const QString& path) -> std::optional<uint32_t> {
        auto it = answers.find(path);
        return it == answers.end() ? std::nullopt : it->second;
      };
      return std::make_shared<V4l2CaptureEnumerator>(settings);
    }

    std::map<QString, std::optional<uint32_t>> answers;

  private:
    static void link(const QString& target, const QString& path)
    {
      ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0)
        << path.toStdString();
    }

    QTemporaryDir m_dir;
  };

  const QString s_v4l2Usb = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0";
  const QString s_v4l2Card = "pci0000:00/0000:00:1c.0/0000:03:00.0";
  const uint32_t s_v4l2Capture = V4l2CaptureEnumerator::videoCaptureCapability() | 0x04000000u;
  const uint32_t s_v4l2Meta = V4l2CaptureEnumerator::metadataCaptureCapability() | 0x04000000u;

  /// A camera with its capture and metadata nodes (both with by-id links),
  /// a card with two inputs and no links, a node whose query fails and an
  /// output-only node.
  void v4l2Machine(V4l2Fixture& f)
  {
    f.addNode(s_v4l2Usb, "video0", "USB Camera: Front", s_v4l2Capture);
    f.addNode(s_v4l2Usb, "video1", "USB Camera: Front", s_v4l2Meta);
    f.addById("usb-Maker_USB_Camera_0001-video-index0", "video0");
    f.addById("usb-Maker_USB_Camera_0001-video-index1", "video1");
    f.addNode(s_v4l2Card, "video10", "Card input 2", s_v4l2Capture);
    f.addNode(s_v4l2Card, "video2", "Card input 1", s_v4l2Capture);
    f.addNode(s_v4l2Card, "video3", "Busy", std::nullopt);
    f.addNode(s_v4l2Card, "video4", "Output", 0x00000002u);
  }
}

// Capture nodes only, in the kernel's numbering; named by the by-id link
// where there is one, else /dev/videoN; identified by their device folder.
TEST(V4l2CaptureEnumerator, FixtureMachine)
{
  V4l2Fixture f;
  v4l2Machine(f);
  auto enumerator = f.enumerator();
  const std::vector<Screel::VideoInput> inputs = enumerator->videoInputs();
  QStringList got;
  for (const auto& v : inputs)
    got << v.name + " | " + v.devicePath + " | " + v.instanceId;
  EXPECT_EQ(
    got, (QStringList{
           "USB Camera: Front | " + f.byId() + "/usb-Maker_USB_Camera_0001-video-index0 | " + f.deviceFolder(s_v4l2Usb),
           "Card input 1 | /dev/video2 | " + f.deviceFolder(s_v4l2Card),
           "Card input 2 | /dev/video10 | " + f.deviceFolder(s_v4l2Card),
         }));
  EXPECT_TRUE(enumerator->audioInputs().empty());
  EXPECT_TRUE(enumerator->busRelations(inputs[0].instanceId).isEmpty());
}

// The capability word: device capabilities where the driver sets
// V4L2_CAP_DEVICE_CAPS; a file that is no device answers nothing.
TEST(V4l2CaptureEnumerator, QueryOnFilesThatAreNoDevice)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile file(dir.filePath("video0"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_FALSE(V4l2CaptureEnumerator::queryCapabilities(file.fileName()).has_value());
  EXPECT_FALSE(V4l2CaptureEnumerator::queryCapabilities(dir.filePath("missing")).has_value());
  EXPECT_FALSE(V4l2CaptureEnumerator::queryCapabilities("/dev/null").has_value());
}

// Through the monitor: one source per capture node, named by its device
// path verbatim; a node gone between scans is removed; the device strings
// open through the decoder's V4L2 demuxer choice.
TEST(V4l2CaptureEnumerator, MonitorAnnouncesAndRemoves)
{
  TestSupport::LogCapture log;
  V4l2Fixture f;
  v4l2Machine(f);
  auto monitor = std::make_shared<Screel::VideoCaptureMonitor>(f.enumerator());
  ScreelCaptureTest::EventLog events(*monitor);
  monitor->scanForTesting();
  const QString camera = f.byId() + "/usb-Maker_USB_Camera_0001-video-index0";
  EXPECT_EQ(events.take(),
            (QStringList{"added /dev/video10 0x0 video=Card input 2", "added /dev/video2 0x0 video=Card input 1",
                         "added " + camera + " 0x0 video=USB Camera_ Front"}));
  for (const auto& source : monitor->sources())
    EXPECT_EQ(Screel::FfmpegDecoder::demuxerFor(QString::fromUtf8(source.device), QString()), "v4l2")
      << source.device.toStdString();

  f.removeNode("video2");
  monitor->scanForTesting();
  EXPECT_EQ(events.take(), QStringList{"removed /dev/video2"});
  EXPECT_TRUE(log.contains(Torvik::Trace::INFO, "Video capture source removed: video=Card input 1 [/dev/video2]"));

  // A published device string: removal forgets it (announced afresh), a
  // hint is kept until the next scan and changes nothing (no audio here).
  monitor->removeSource(camera);
  monitor->addHint(camera);
  EXPECT_EQ(monitor->hintCountForTesting(), 1);
  monitor->scanForTesting();
  EXPECT_EQ(monitor->hintCountForTesting(), 0);
  EXPECT_EQ(events.take(), QStringList{"added " + camera + " 0x0 video=USB Camera_ Front"});
  monitor->removeSource("/dev/video99");
  monitor->scanForTesting();
  EXPECT_EQ(events.take(), QStringList());
  EXPECT_EQ(ScreelCaptureTest::describe(monitor->sources()),
            (QStringList{"/dev/video10 0x0 video=Card input 2", camera + " 0x0 video=USB Camera_ Front"}));
}
