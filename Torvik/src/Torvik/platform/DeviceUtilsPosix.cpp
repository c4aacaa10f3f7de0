// Torvik/platform/DeviceUtilsPosix.cpp - device queries over sysfs and proc.
//
// The device tree is that of the PCI bus: every folder of
// <sysfs>/bus/pci/devices is a device named by its PCI address, and its
// parent is the PCI device (a bridge) whose folder holds it in the resolved
// sysfs path. Properties carry the names of the system's device-property
// keys so that callers read the same names on every platform.
#include <Torvik/platform/DeviceProperties.hpp>
#include <Torvik/platform/DeviceUtils.hpp>
#include <Torvik/platform/SystemCpuTime.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Torvik::DeviceUtils
{
  namespace
  {
    std::mutex s_rootMutex;
    QString s_sysfsRoot = QStringLiteral("/sys");
    QString s_procRoot = QStringLiteral("/proc");

    const char* const parentKey = "DEVPKEY_Device_Parent";

    /// Small sysfs attribute files are read whole; a bound keeps a
    /// malformed tree from making us read without end.
    constexpr qint64 maxAttributeBytes = 4096;

    QString pciDevicesFolder() { return sysfsRoot() + QStringLiteral("/bus/pci/devices"); }

    /// The attribute's text without the line feed; empty when it is missing.
    QString readAttribute(const QString& path)
    {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
        return QString();
      return QString::fromUtf8(file.read(maxAttributeBytes)).trimmed();
    }

    /// A hexadecimal attribute such as "0x8086"; -1 when missing or malformed.
    long long hexAttribute(const QString& path)
    {
      bool ok = false;
      const long long value = readAttribute(path).toLongLong(&ok, 16);
      return ok ? value : -1;
    }

    int intAttribute(const QString& path)
    {
      bool ok = false;
      const int value = readAttribute(path).toInt(&ok, 10);
      return ok ? value : -1;
    }

    bool isPciAddress(const QString& name)
    {
      static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-fA-F]{4,}:[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\\.[0-7]$"));
      return pattern.match(name).hasMatch();
    }

    /// The setup class GUIDs of the PCI base classes that have one.
    QString classGuidOf(long long pciClass)
    {
      switch ((pciClass >> 16) & 0xff)
      {
      case 0x01:
        return QStringLiteral("{4D36E97B-E325-11CE-BFC1-08002BE10318}"); // storage controllers
      case 0x02:
        return QStringLiteral("{4D36E972-E325-11CE-BFC1-08002BE10318}"); // network adapters
      case 0x03:
        return QStringLiteral("{4D36E968-E325-11CE-BFC1-08002BE10318}"); // display adapters
      case 0x04:
        return QStringLiteral("{4D36E96C-E325-11CE-BFC1-08002BE10318}"); // multimedia
      case 0x06:
        return QStringLiteral("{4D36E97D-E325-11CE-BFC1-08002BE10318}"); // bridges: system devices
      case 0x0c:
        if (((pciClass >> 8) & 0xff) == 0x03)
          return QStringLiteral("{36FC9E60-C465-11CF-8056-444553540000}"); // USB controllers
        return QString();
      default:
        return QString();
      }
    }

    /// The parent PCI address of the device folder `path`, or empty.
    QString parentOf(const QString& path)
    {
      const QString resolved = QFileInfo(path).canonicalFilePath();
      if (resolved.isEmpty())
        return QString();
      const QString parent = QFileInfo(QFileInfo(resolved).absolutePath()).fileName();
      if (!isPciAddress(parent) || !QFileInfo::exists(pciDevicesFolder() + QLatin1Char('/') + parent))
        return QString();
      return parent;
    }

    /// The PCI addresses of the present devices, in name order.
    QStringList deviceIds()
    {
      QDir dir(pciDevicesFolder());
      QStringList ids;
      for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name))
        if (isPciAddress(name))
          ids << name;
      return ids;
    }

    /// Maximum link speed in megatransfers per second from sysfs's text
    /// ("8.0 GT/s PCIe"); -1 (with a warning for a speed of no known
    /// generation) otherwise.
    int linkSpeedOf(const QString& text)
    {
      if (text.isEmpty())
        return -1;
      bool ok = false;
      const double gts = text.section(QLatin1Char(' '), 0, 0).toDouble(&ok);
      if (!ok || gts <= 0.0)
        return -1;
      const int mts = static_cast<int>(std::lround(gts * 1000.0));
      switch (mts)
      {
      case 2500:
      case 5000:
      case 8000:
      case 16000:
        return mts;
      default:
        Trace::warning("DeviceUtils # Unknown PCIe speed %d", mts);
        return -1;
      }
    }

    /// Fills the fields of `info` that are still -1 from the device `id`
    /// and then from its ancestors.
    void fillDeviceInfo(const QString& id, DeviceInfo& info)
    {
      QString current = id;
      // A sysfs tree cannot loop through parents, but a fixture might: bound
      // the walk by the number of devices.
      for (int depth = 0; !current.isEmpty() && depth < 256; ++depth)
      {
        const QString path = pciDevicesFolder() + QLatin1Char('/') + current;
        if (info.busNumber < 0)
        {
          bool ok = false;
          const int bus = current.section(QLatin1Char(':'), 1, 1).toInt(&ok, 16);
          if (ok)
            info.busNumber = bus;
        }
        if (info.linkWidth < 0)
        {
          const int width = intAttribute(path + QStringLiteral("/max_link_width"));
          if (width > 0)
            info.linkWidth = width;
        }
        if (info.linkSpeed < 0)
          info.linkSpeed = linkSpeedOf(readAttribute(path + QStringLiteral("/max_link_speed")));
        if (info.numaNode < 0)
        {
          const int node = intAttribute(path + QStringLiteral("/numa_node"));
          if (node >= 0)
            info.numaNode = node;
        }
        if (info.busNumber >= 0 && info.linkWidth >= 0 && info.linkSpeed >= 0 && info.numaNode >= 0)
          return;
        current = parentOf(path);
      }
    }

    Device buildDevice(const QString& id, const std::map<QString, QMap<QByteArray, QString>>& entries,
                       const std::multimap<QString, QString>& childrenOf, int depth)
    {
      Device device;
      device.properties = entries.at(id);
      if (depth > 256)
        return device;
      auto [first, last] = childrenOf.equal_range(id);
      for (auto it = first; it != last; ++it)
        device.children.push_back(buildDevice(it->second, entries, childrenOf, depth + 1));
      return device;
    }

    void dumpDevice(const Device& device, const QString& indent)
    {
      Trace::info("%s", indent.toUtf8().constData());
      for (auto it = device.properties.cbegin(); it != device.properties.cend(); ++it)
        Trace::info("%s'%s': '%s'", indent.toUtf8().constData(), it.key().constData(), it.value().toUtf8().constData());
      for (const Device& child : device.children)
        dumpDevice(child, indent + QStringLiteral("  "));
    }
  }

  QString sysfsRoot()
  {
    std::lock_guard lock(s_rootMutex);
    return s_sysfsRoot;
  }

  void setSysfsRoot(const QString& root)
  {
    std::lock_guard lock(s_rootMutex);
    s_sysfsRoot = root;
  }

  QString procRoot()
  {
    std::lock_guard lock(s_rootMutex);
    return s_procRoot;
  }

  void setProcRoot(const QString& root)
  {
    std::lock_guard lock(s_rootMutex);
    s_procRoot = root;
  }

  QMap<QByteArray, QString> parseProperties(const QString& devicePath)
  {
    if (!QFileInfo(devicePath).isDir())
    {
      Trace::error("DeviceUtils::parseProperties # No device at %s", devicePath.toUtf8().constData());
      return {};
    }
    // Each property is read as the typed value the system's device layer
    // would give, then named and written as text by the one table and
    // formatter, so texts do not depend on this layer.
    using Key = DevicePropertyKey;
    using Value = DevicePropertyValue;
    std::vector<std::pair<Key, Value>> values;
    const auto add = [&values](const char* member, Value value) {
      values.emplace_back(Key::member(Key::Family::Device, member), std::move(value));
    };

    const QString id = QFileInfo(devicePath).fileName();
    add("InstanceId", Value::string(id));
    add("Parent", Value::string(parentOf(devicePath)));

    const QString bus = id.section(QLatin1Char(':'), 1, 1);
    const QString slot = id.section(QLatin1Char(':'), 2).section(QLatin1Char('.'), 0, 0);
    const QString function = id.section(QLatin1Char('.'), 1);
    bool ok = false;
    const int busNumber = bus.toInt(&ok, 16);
    if (ok)
    {
      add("BusNumber", Value::uint32(static_cast<uint32_t>(busNumber)));
      add("Address", Value::uint32(static_cast<uint32_t>(slot.toInt(nullptr, 16) << 16 | function.toInt())));
      add("LocationInfo", Value::string(QStringLiteral("PCI bus %1, device %2, function %3")
                                          .arg(busNumber)
                                          .arg(slot.toInt(nullptr, 16))
                                          .arg(function.toInt())));
    }

    const long long vendor = hexAttribute(devicePath + QStringLiteral("/vendor"));
    const long long deviceId = hexAttribute(devicePath + QStringLiteral("/device"));
    if (vendor >= 0 && deviceId >= 0)
    {
      QString hardwareId = QStringLiteral("PCI\\VEN_%1&DEV_%2")
                             .arg(vendor, 4, 16, QLatin1Char('0'))
                             .arg(deviceId, 4, 16, QLatin1Char('0'));
      const long long subVendor = hexAttribute(devicePath + QStringLiteral("/subsystem_vendor"));
      const long long subDevice = hexAttribute(devicePath + QStringLiteral("/subsystem_device"));
      if (subVendor >= 0 && subDevice >= 0)
        hardwareId += QStringLiteral("&SUBSYS_%1%2")
                        .arg(subDevice, 4, 16, QLatin1Char('0'))
                        .arg(subVendor, 4, 16, QLatin1Char('0'));
      const long long revision = hexAttribute(devicePath + QStringLiteral("/revision"));
      if (revision >= 0)
        hardwareId += QStringLiteral("&REV_%1").arg(revision, 2, 16, QLatin1Char('0'));
      add("HardwareIds", Value::stringList({hardwareId.toUpper()}));
    }

    const long long pciClass = hexAttribute(devicePath + QStringLiteral("/class"));
    if (pciClass >= 0)
    {
      const std::optional<DeviceGuidBytes> guid = guidBytes(classGuidOf(pciClass).toStdString());
      if (guid)
        add("ClassGuid", Value::guid(*guid));
    }

    const QString driver = QFileInfo(devicePath + QStringLiteral("/driver")).symLinkTarget();
    if (!driver.isEmpty())
      add("Service", Value::string(QFileInfo(driver).fileName()));

    const int node = intAttribute(devicePath + QStringLiteral("/numa_node"));
    if (node >= 0)
      add("Numa_Node", Value::uint32(static_cast<uint32_t>(node)));
    return propertyTexts(values);
  }

  std::vector<Device> allDevices()
  {
    std::map<QString, QMap<QByteArray, QString>> entries;
    std::multimap<QString, QString> childrenOf;
    for (const QString& id : deviceIds())
    {
      QMap<QByteArray, QString> properties = parseProperties(pciDevicesFolder() + QLatin1Char('/') + id);
      if (properties.isEmpty())
        continue;
      entries.emplace(id, std::move(properties));
    }
    std::vector<QString> top;
    for (const auto& [id, properties] : entries)
    {
      const QString parent = properties.value(parentKey);
      if (parent.isEmpty() || parent == id || !entries.count(parent))
        top.push_back(id);
      else
        childrenOf.emplace(parent, id);
    }
    std::vector<Device> result;
    for (const QString& id : top)
      result.push_back(buildDevice(id, entries, childrenOf, 0));
    return result;
  }

  QStringList busRelations(const QString& instanceId)
  {
    QStringList ids;
    for (const QString& id : deviceIds())
      if (id != instanceId && parentOf(pciDevicesFolder() + QLatin1Char('/') + id) == instanceId)
        ids << id;
    return ids;
  }

  DeviceInfo deviceInfo(const QString& instanceId, const QString& classGuid)
  {
    DeviceInfo info;
    // Only the device that matches is read, exactly as named.
    if (!deviceIds().contains(instanceId))
      return info;
    const QString path = pciDevicesFolder() + QLatin1Char('/') + instanceId;
    const long long pciClass = hexAttribute(path + QStringLiteral("/class"));
    if (pciClass < 0 || classGuidOf(pciClass).compare(classGuid, Qt::CaseInsensitive) != 0)
      return info;
    fillDeviceInfo(instanceId, info);
    return info;
  }

  DeviceInfo displayDeviceInfo(const QString& instanceId)
  {
    return deviceInfo(instanceId, QStringLiteral("{4D36E968-E325-11CE-BFC1-08002BE10318}"));
  }

  std::vector<int> cpuList(int node)
  {
    const QString path = QStringLiteral("%1/devices/system/node/node%2/cpulist").arg(sysfsRoot()).arg(node);
    QFile file(path);
    if (node < 0 || !file.open(QIODevice::ReadOnly))
    {
      errno = node < 0 ? EINVAL : ENOENT;
      Trace::error("NumaUtils::cpuList # %s", StringUtils::getLastErrorMessage().toUtf8().constData());
      return {};
    }
    // "0-3,8,10-11"; the kernel never lists more processors than it has, but
    // a count beyond any machine is refused rather than allocated.
    constexpr int maxCpu = 1 << 16;
    std::vector<int> cpus;
    const QString text = QString::fromLatin1(file.read(maxAttributeBytes)).trimmed();
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
    {
      bool okFirst = false, okLast = true;
      const int first = part.section(QLatin1Char('-'), 0, 0).toInt(&okFirst);
      const int last = part.contains(QLatin1Char('-')) ? part.section(QLatin1Char('-'), 1, 1).toInt(&okLast) : first;
      if (!okFirst || !okLast || first < 0 || last < first || last >= maxCpu)
      {
        Trace::error("NumaUtils::cpuList # Malformed processor list '%s'", text.toUtf8().constData());
        return {};
      }
      for (int cpu = first; cpu <= last; ++cpu)
        cpus.push_back(cpu);
    }
    return cpus;
  }

  void dump(const std::vector<Device>& devices)
  {
    for (const Device& device : devices)
      dumpDevice(device, QString());
  }

  void dump() { dump(allDevices()); }
}

namespace Torvik
{
  namespace
  {
    struct CpuSample
    {
      uint64_t idle = 0;
      uint64_t total = 0;
    };

    /// The "cpu" line of the proc tree's stat file: idle and I/O-wait time
    /// count as idle; user, nice, system, idle, iowait, irq, softirq and
    /// steal make the total (guest time is already inside user time).
    CpuSample takeSample()
    {
      const QString path = DeviceUtils::procRoot() + QStringLiteral("/stat");
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
      {
        Trace::warning("SystemCpuTime # Reading %s failed: %s", path.toUtf8().constData(),
                       file.errorString().toUtf8().constData());
        return {};
      }
      const QByteArray line = file.readLine(4096);
      const QList<QByteArray> fields = line.simplified().split(' ');
      if (fields.size() < 5 || fields[0] != "cpu")
      {
        Trace::warning("SystemCpuTime # Reading %s failed: %s", path.toUtf8().constData(), "no cpu line");
        return {};
      }
      CpuSample sample;
      for (int i = 1; i < fields.size() && i <= 8; ++i)
      {
        const uint64_t value = fields[i].toULongLong();
        sample.total += value;
        if (i == 4 || i == 5)
          sample.idle += value;
      }
      return sample;
    }
  }

  class SystemCpuTime::D
  {
  public:
    CpuSample last;
  };

  SystemCpuTime::SystemCpuTime() : m_d(std::make_unique<D>()) { reset(); }

  SystemCpuTime::~SystemCpuTime() = default;

  double SystemCpuTime::cpuLoad() const
  {
    const CpuSample now = takeSample();
    if (now.total <= m_d->last.total)
      return 0.0;
    const double total = static_cast<double>(now.total - m_d->last.total);
    const double idle = now.idle >= m_d->last.idle ? static_cast<double>(now.idle - m_d->last.idle) : 0.0;
    const double load = 1.0 - idle / total;
    return load < 0.0 ? 0.0 : (load > 1.0 ? 1.0 : load);
  }

  void SystemCpuTime::reset() { m_d->last = takeSample(); }
}
