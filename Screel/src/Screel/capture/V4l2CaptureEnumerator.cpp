/*
 * Lists the video capture nodes that Linux shows in sysfs and describes each as a video input.
 * `videoInputs` reads the class folder, sorts the nodes by number, asks each for its capabilities
 * and keeps those that can capture video. The name and instance id come from sysfs and the device
 * path from the by-id links, with the plain node as fallback. No result is kept between calls, so
 * each one reflects the folders as they are then. The settings can replace the folders and the
 * capability query.
 */
#include <Screel/capture/V4l2CaptureEnumerator.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/DeviceUtils.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Screel
{
  namespace
  {
    /// Nodes beyond this many are not listed (a machine has a handful).
    constexpr int s_v4l2MaxNodes = 1024;

    /// The node's sysfs "name" without its line end; sysfs attributes are
    /// at most a page.
    QString readNodeName(const QString& nodeFolder)
    {
      QFile file(nodeFolder + QStringLiteral("/name"));
      // An unreadable name gives an empty string; the node itself is still listed.
      if (!file.open(QIODevice::ReadOnly))
        return {};
      return QString::fromUtf8(file.read(4096)).trimmed();
    }

    /// The file name of the link's target, or empty when `path` is no link.
    QString linkTargetName(const QString& path)
    {
      const QByteArray name = QFile::encodeName(path);
      char buffer[4096];
      // `readlink` writes no terminator, so the returned length bounds the name; for a path that
      // is no link it returns -1.
      const ssize_t length = ::readlink(name.constData(), buffer, sizeof(buffer) - 1);
      if (length <= 0)
        return {};
      const QString target = QFile::decodeName(QByteArray(buffer, int(length)));
      // "../../video0" gives "video0"; without a slash `lastIndexOf` returns -1 and the whole
      // target is kept.
      return target.mid(target.lastIndexOf(QLatin1Char('/')) + 1);
    }

    /// The node name each by-id link points at, to the link's path; the
    /// first link by name wins where several point at one node.
    QMap<QString, QString> byIdLinks(const QString& folder)
    {
      QMap<QString, QString> links;
      // By-id links lead to device files, which QDir lists only with the System filter. The sort
      // by name decides which link is kept for a node.
      const QStringList entries =
        QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
      for (const QString& entry : entries)
      {
        const QString path = folder + QLatin1Char('/') + entry;
        const QString node = linkTargetName(path);
        if (!node.isEmpty() && !links.contains(node))
          links.insert(node, path);
      }
      return links;
    }

    int nodeNumber(const QString& node)
    {
      // "video10" gives 10; a name without trailing digits gives -1 and so sorts before the
      // numbered ones.
      static const QRegularExpression digits(QStringLiteral("[0-9]+$"));
      const QRegularExpressionMatch match = digits.match(node);
      return match.hasMatch() ? match.captured(0).toInt() : -1;
    }
  }

  V4l2CaptureEnumerator::V4l2CaptureEnumerator() : V4l2CaptureEnumerator(Settings{}) {}

  V4l2CaptureEnumerator::V4l2CaptureEnumerator(Settings settings) : m_settings(std::move(settings)) {}

  V4l2CaptureEnumerator::~V4l2CaptureEnumerator() = default;

  std::vector<VideoInput> V4l2CaptureEnumerator::videoInputs()
  {
    const QString root = m_settings.sysfsRoot.isEmpty() ? Torvik::DeviceUtils::sysfsRoot() : m_settings.sysfsRoot;
    const QString classFolder = root + QStringLiteral("/class/video4linux");
    QStringList nodes = QDir(classFolder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    // video2 before video10: the kernel's numbering is the enumeration order.
    std::sort(nodes.begin(), nodes.end(), [](const QString& a, const QString& b) {
      const int x = nodeNumber(a);
      const int y = nodeNumber(b);
      // Names with the same number are ordered as text, so the result does not depend on the order
      // in which the folder was read.
      return x != y ? x < y : a < b;
    });
    if (nodes.size() > s_v4l2MaxNodes)
    {
      Torvik::Trace::warning("V4l2CaptureEnumerator::videoInputs # %d nodes in %s, listing the first %d",
                             int(nodes.size()), classFolder.toUtf8().constData(), s_v4l2MaxNodes);
      // Cut after sorting, so the nodes with the lowest numbers are the ones kept.
      nodes = nodes.mid(0, s_v4l2MaxNodes);
    }
    const QMap<QString, QString> links = byIdLinks(m_settings.byIdFolder);
    std::vector<VideoInput> inputs;
    for (const QString& node : nodes)
    {
      const QString nodePath = m_settings.deviceFolder + QLatin1Char('/') + node;
      const std::optional<uint32_t> caps =
        m_settings.capabilities ? m_settings.capabilities(nodePath) : queryCapabilities(nodePath);
      // A node that cannot be opened or asked is left out just like one without the capture bit,
      // and the listing goes on.
      if (!caps || !(*caps & V4L2_CAP_VIDEO_CAPTURE))
        continue;
      const QString nodeFolder = classFolder + QLatin1Char('/') + node;
      VideoInput input;
      input.name = readNodeName(nodeFolder);
      // The map is keyed by the bare node name, such as "video0". A by-id path stays with the
      // device, whereas the node number can differ after replugging.
      input.devicePath = links.value(node, nodePath);
      // Resolves to the real device folder, so nodes of one device share the id; it is empty when
      // the link does not exist.
      input.instanceId = QFileInfo(nodeFolder + QStringLiteral("/device")).canonicalFilePath();
      inputs.push_back(std::move(input));
    }
    return inputs;
  }

  std::vector<AudioInput> V4l2CaptureEnumerator::audioInputs() { return {}; }

  QStringList V4l2CaptureEnumerator::busRelations(const QString&) { return {}; }

  DeviceStringForm V4l2CaptureEnumerator::deviceStringForm() const { return DeviceStringForm::DEVICE_PATH; }

  std::optional<uint32_t> V4l2CaptureEnumerator::queryCapabilities(const QString& nodePath)
  {
    // Non-blocking, so that asking a node does not wait on its driver; close-on-exec keeps the
    // descriptor out of child processes.
    const int fd = ::open(QFile::encodeName(nodePath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return std::nullopt;
    v4l2_capability capability;
    std::memset(&capability, 0, sizeof(capability));
    int result;
    // A signal can interrupt the call before it is answered; only that case is repeated, other
    // errors end the loop.
    do
      result = ::ioctl(fd, VIDIOC_QUERYCAP, &capability);
    while (result < 0 && errno == EINTR);
    ::close(fd);
    // Tested after the close, so the descriptor is released on failure too.
    if (result < 0)
      return std::nullopt;
    // `capabilities` covers the whole physical device and `device_caps` only the opened node. A
    // camera's metadata node can show the capture bit in the first but not in the second, so this
    // choice is what leaves it out.
    return (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
  }

  uint32_t V4l2CaptureEnumerator::videoCaptureCapability() { return V4L2_CAP_VIDEO_CAPTURE; }

  uint32_t V4l2CaptureEnumerator::metadataCaptureCapability() { return V4L2_CAP_META_CAPTURE; }
}
