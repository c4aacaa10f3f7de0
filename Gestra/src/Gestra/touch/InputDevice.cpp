#include <Gestra/touch/InputDevice.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/text/JsonPreScan.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <map>
#include <mutex>

namespace Gestra
{
  std::shared_ptr<InputDeviceProvider> makePlatformInputDeviceProvider();

  namespace
  {
    // Extra ids per handle from the device mapping file, and the handles whose
    // virtual name has been reported. Callers hold the native touch source's
    // mutex; the provider has a lock of its own since tests set it.
    std::map<uint64_t, std::set<QString>> s_handleIds;
    std::set<uint64_t> s_warnedHandles;
    std::mutex s_providerMutex;
    std::shared_ptr<InputDeviceProvider> s_provider;
  }

  QString InputDevice::configIds() const
  {
    QStringList list;
    for (const QString& id : ids)
      list << id;
    return list.join(QStringLiteral(", "));
  }

  void setInputDeviceProvider(std::shared_ptr<InputDeviceProvider> provider)
  {
    std::lock_guard<std::mutex> lock(s_providerMutex);
    s_provider = std::move(provider);
  }

  std::shared_ptr<InputDeviceProvider> inputDeviceProvider()
  {
    std::lock_guard<std::mutex> lock(s_providerMutex);
    if (!s_provider)
      s_provider = makePlatformInputDeviceProvider();
    return s_provider;
  }

  QString cleanDigitizerId(QString text)
  {
    if (text.startsWith(QLatin1String("\\\\?\\")))
      text.remove(0, 4);
    static const QRegularExpression classId(QStringLiteral("#\\{[a-fA-F0-9-]+\\}$"));
    text.remove(classId);
    text.replace(QLatin1Char('#'), QLatin1Char('\\'));
    return text.toUpper();
  }

  std::optional<QString> rawDeviceName(uint64_t handle)
  {
    std::optional<QString> name = inputDeviceProvider()->rawDeviceName(handle);
    if (!name)
      return std::nullopt;
    QString text = *name;
    while (text.endsWith(QChar(0)))
      text.chop(1);
    if (text.isEmpty() || text.contains(QChar(0)))
      return std::nullopt;
    return text;
  }

  std::vector<InputDevice> allInputDevices()
  {
    std::shared_ptr<InputDeviceProvider> provider = inputDeviceProvider();
    std::vector<InputDevice> devices;
    QString previousName;
    int virtualIndex = 0;
    for (const InputDeviceRecord& record : provider->devices())
    {
      InputDevice device;
      device.handle = record.handle;
      const std::optional<QString> raw = rawDeviceName(record.handle);
      if (raw)
      {
        device.rawName = *raw;
        device.ids.insert(cleanDigitizerId(*raw));
      }
      else
      {
        const QString base = previousName + QStringLiteral("-") + QString::number(virtualIndex);
        const QByteArray digest = QCryptographicHash::hash(base.toUtf8(), QCryptographicHash::Sha1).toHex().toUpper();
        const QString virtualName = QStringLiteral("BW\\") + QString::fromLatin1(digest.left(12));
        device.rawName = virtualName;
        device.ids.insert(virtualName);
        if (s_warnedHandles.insert(record.handle).second)
        {
          Torvik::Trace::warning(
            "NativeTouch # Raw input device name for digitizer %016llX is invalid, using a virtual name "
            "'%s' based on the previous valid device name '%s' and index %d",
            static_cast<unsigned long long>(record.handle), qPrintable(virtualName), qPrintable(previousName),
            virtualIndex);
        }
        ++virtualIndex;
      }
      auto extra = s_handleIds.find(record.handle);
      if (extra != s_handleIds.end())
        device.ids.insert(extra->second.begin(), extra->second.end());

      device.monitor = record.monitor;
      device.rotation =
        (record.rotation == 90 || record.rotation == 180 || record.rotation == 270) ? record.rotation : 0;
      device.type = record.type;
      if (raw && device.type == QLatin1String("touch digitizer"))
      {
        previousName = *device.ids.begin();
        virtualIndex = 0;
      }
      device.name = record.name;
      device.maxActiveContacts = record.maxActiveContacts;
      device.hid = record.hid;
      device.deviceRect = record.deviceRect;
      device.displayRect = record.displayRect;
      devices.push_back(std::move(device));
    }
    return devices;
  }

  std::optional<InputDevice> findDevice(const QString& id)
  {
    for (InputDevice& device : allInputDevices())
    {
      if (device.ids.count(id))
        return std::move(device);
    }
    return std::nullopt;
  }

  std::optional<InputDevice> findDevice(uint64_t handle)
  {
    for (InputDevice& device : allInputDevices())
    {
      if (device.handle == handle)
        return std::move(device);
    }
    return std::nullopt;
  }

  QString deviceMapFilePath()
  {
    return Torvik::PlatformUtils::getModuleUserDataPath("Gestra", false) + QStringLiteral("/device-mapping.json");
  }

  void parseDeviceMapping()
  {
    const QString path = deviceMapFilePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::debug("Did not found device mapping file from %s", qPrintable(path));
      return;
    }
    std::map<uint64_t, std::set<QString>> table;
    // A mapping file is a few lines; a larger one is refused whole, as one
    // without groups.
    const QByteArray text = file.read(maxDeviceMapFileSize + 1);
    QJsonObject top;
    if (text.size() > maxDeviceMapFileSize)
    {
      Torvik::Trace::error("parseDeviceMapping # %s is larger than %lld bytes, ignored", qPrintable(path),
                           static_cast<long long>(maxDeviceMapFileSize));
    }
    else
    {
      Torvik::JsonPreScan::Limits limits;
      limits.maxDepth = 8;
      QString error;
      const QJsonDocument document = Torvik::JsonPreScan::parse(text, &error, limits);
      if (document.isNull())
        Torvik::Trace::error("parseDeviceMapping # %s is not readable: %s", qPrintable(path), qPrintable(error));
      top = document.object();
    }
    for (const QJsonValue& groupValue : top.value(QStringLiteral("groups")).toArray())
    {
      const QJsonObject group = groupValue.toObject();
      std::vector<uint64_t> handles;
      for (const QJsonValue& handleValue : group.value(QStringLiteral("handles")).toArray())
      {
        bool ok = false;
        const uint64_t handle = handleValue.toString().toULongLong(&ok, 16);
        if (ok)
          handles.push_back(handle);
      }
      for (const QJsonValue& deviceValue : group.value(QStringLiteral("devices")).toArray())
      {
        const QString id = deviceValue.toString();
        for (uint64_t handle : handles)
          table[handle].insert(id);
      }
    }
    s_handleIds = std::move(table);
  }
}
