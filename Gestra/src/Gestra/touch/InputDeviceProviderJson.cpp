/*
 * Reads a device list from a JSON file and fills one record per entry of its "devices" array. Each
 * call opens, bounds and parses the file again, so edits show at once and no state but the path is
 * kept. A file that cannot be opened, is too large or does not parse is logged and gives an empty
 * list.
 */
#include <Gestra/touch/InputDeviceProviderJson.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/JsonPreScan.hpp>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace Gestra
{
  namespace
  {
    // Anything but an array of exactly four elements gives the default rectangle; an element that
    // is not a number reads as 0.
    DeviceRect jsonDeviceRect(const QJsonValue& value)
    {
      DeviceRect rect;
      const QJsonArray a = value.toArray();
      if (a.size() == 4)
        rect = DeviceRect{a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt()};
      return rect;
    }
  }

  InputDeviceProviderJson::InputDeviceProviderJson(const QString& path) : m_path(path) {}

  std::vector<InputDeviceRecord> InputDeviceProviderJson::devices()
  {
    std::vector<InputDeviceRecord> records;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("InputDeviceProviderJson::devices # cannot open %s", qPrintable(m_path));
      return records;
    }
    // Asking for one byte beyond the limit tells a file of exactly the allowed size from a larger
    // one, without loading all of the latter.
    const QByteArray text = file.read(maxDeviceMapFileSize + 1);
    if (text.size() > maxDeviceMapFileSize)
    {
      Torvik::Trace::error("InputDeviceProviderJson::devices # %s is too large", qPrintable(m_path));
      return records;
    }
    Torvik::JsonPreScan::Limits limits;
    // The expected layout nests four deep: document, device array, device, rectangle.
    limits.maxDepth = 8;
    QString error;
    const QJsonDocument document = Torvik::JsonPreScan::parse(text, &error, limits);
    if (document.isNull())
    {
      Torvik::Trace::error("InputDeviceProviderJson::devices # %s: %s", qPrintable(m_path), qPrintable(error));
      return records;
    }
    for (const QJsonValue& value : document.object().value(QStringLiteral("devices")).toArray())
    {
      const QJsonObject o = value.toObject();
      InputDeviceRecord record;
      // Handles are hexadecimal text, since a JSON number cannot hold every 64-bit value exactly:
      // "0000000000010041" becomes 65601. Missing or malformed text gives 0.
      record.handle = o.value(QStringLiteral("handle")).toString().toULongLong(nullptr, 16);
      if (o.contains(QStringLiteral("rawName")))
        record.rawName = o.value(QStringLiteral("rawName")).toString();
      record.name = o.value(QStringLiteral("name")).toString();
      // Passing the record's own value as fallback keeps its default type when the key is missing;
      // "hid" below works the same way.
      record.type = o.value(QStringLiteral("type")).toString(record.type);
      record.rotation = o.value(QStringLiteral("rotation")).toInt();
      record.monitor = o.value(QStringLiteral("monitor")).toString();
      record.hid = o.value(QStringLiteral("hid")).toString(record.hid);
      record.deviceRect = jsonDeviceRect(o.value(QStringLiteral("deviceRect")));
      record.displayRect = jsonDeviceRect(o.value(QStringLiteral("displayRect")));
      // The clamp comes before the unsigned cast, where -1 would otherwise turn into 4294967295.
      record.maxActiveContacts = uint32_t(qMax(0, o.value(QStringLiteral("maxActiveContacts")).toInt()));
      records.push_back(std::move(record));
    }
    return records;
  }

  std::optional<QString> InputDeviceProviderJson::rawDeviceName(uint64_t handle)
  {
    for (const InputDeviceRecord& record : devices())
    {
      if (record.handle == handle)
        return record.rawName;
    }
    return std::nullopt;
  }
}
