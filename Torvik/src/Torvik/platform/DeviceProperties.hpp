// Torvik/platform/DeviceProperties.hpp - names and value texts of device
// properties.
//
// A device property is a key and a typed value. Keys are named by one fixed
// table ("DEVPKEY_" + family + "_" + member, plus "DEVPKEY_NAME"); every
// other key is "Unknown DEVPKEY". A value is its type code and its bytes,
// and its text depends only on those, so a property reads the same whatever
// layer filled it. Portable code: no platform call.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Torvik::DeviceUtils
{
  /// Sixteen bytes of a GUID as stored in a value: a 32-bit, two 16-bit
  /// little-endian fields, then eight bytes.
  using DeviceGuidBytes = std::array<uint8_t, 16>;

  /// The GUID of a braced text such as "{4D36E968-E325-11CE-BFC1-08002BE10318}"
  /// (either case); nothing when the text is not of that form.
  std::optional<DeviceGuidBytes> guidBytes(std::string_view braced);

  /// A property key: one of the table's (family, member) pairs, the lone
  /// name key, or a raw format GUID with a property id (a key the table does
  /// not know).
  struct DevicePropertyKey
  {
    enum class Kind : uint8_t
    {
      Member,
      Name,
      Raw
    };
    enum class Family : uint8_t
    {
      Device,
      DeviceClass,
      DeviceContainer,
      DeviceInterface,
      DeviceInterfaceClass,
      DrvPkg
    };

    /// The key "DEVPKEY_<family>_<member>"; `member` is compared exactly.
    static DevicePropertyKey member(Family family, std::string name);
    /// The key "DEVPKEY_NAME".
    static DevicePropertyKey nameKey();
    static DevicePropertyKey raw(const DeviceGuidBytes& formatId, uint32_t propertyId);

    Kind kind = Kind::Raw;
    Family family = Family::Device;
    /// The member of a Member key, spelled as the table spells it.
    std::string memberName;
    /// The format GUID and property id of a Raw key.
    DeviceGuidBytes formatId{};
    uint32_t propertyId = 0;
  };

  /// Type codes of property values. The low twelve bits give the base type;
  /// `Array` and `List` modify it (a value then holds several elements, of
  /// which only the first is shown).
  namespace DevicePropertyType
  {
    constexpr uint32_t Empty = 0;
    constexpr uint32_t Null = 1;
    constexpr uint32_t SByte = 2;
    constexpr uint32_t Byte = 3;
    constexpr uint32_t Int16 = 4;
    constexpr uint32_t UInt16 = 5;
    constexpr uint32_t Int32 = 6;
    constexpr uint32_t UInt32 = 7;
    constexpr uint32_t Int64 = 8;
    constexpr uint32_t UInt64 = 9;
    constexpr uint32_t Float = 10;
    constexpr uint32_t Double = 11;
    constexpr uint32_t Decimal = 12;
    constexpr uint32_t Guid = 13;
    constexpr uint32_t Currency = 14;
    constexpr uint32_t Date = 15;
    constexpr uint32_t FileTime = 16;
    constexpr uint32_t Boolean = 17;
    constexpr uint32_t String = 18;
    constexpr uint32_t SecurityDescriptor = 19;
    constexpr uint32_t SecurityDescriptorString = 20;
    constexpr uint32_t DevPropKey = 21;
    constexpr uint32_t DevPropType = 22;
    constexpr uint32_t Error = 23;
    constexpr uint32_t NtStatus = 24;
    constexpr uint32_t StringIndirect = 25;
    constexpr uint32_t BaseMask = 0xFFF;
    constexpr uint32_t Array = 0x1000;
    constexpr uint32_t List = 0x2000;
    constexpr uint32_t StringList = String | List;
  }

  /// A typed property value as the device layer read it.
  struct DevicePropertyValue
  {
    /// A STRING: UTF-16LE code units and a terminating zero.
    static DevicePropertyValue string(const QString& text);
    /// A STRING_LIST: each string with its zero, then one more zero.
    static DevicePropertyValue stringList(const std::vector<QString>& texts);
    static DevicePropertyValue uint32(uint32_t value);
    static DevicePropertyValue guid(const DeviceGuidBytes& value);

    uint32_t type = DevicePropertyType::Empty;
    QByteArray bytes;
  };

  /// The longest value that has a text; a longer one reads as empty text,
  /// as the device layer's 2048-byte read buffer gives.
  constexpr qsizetype maxDevicePropertyBytes = 2048;

  /// The name of `key`: "DEVPKEY_<family>_<member>" for the table's pairs,
  /// "DEVPKEY_NAME", otherwise "Unknown DEVPKEY". Static storage, never null.
  const char* propertyKeyName(const DevicePropertyKey& key);

  /// The text of `value` by its base type: decimal integers, `%g` floats,
  /// braced upper-case GUIDs, UTC file times "year-month-day
  /// hour:minute:second.milliseconds" without leading zeros, "true"/"false",
  /// the first string, or a placeholder "<DEVPROP_TYPE_...>". Empty for
  /// other types, for a value longer than maxDevicePropertyBytes and for
  /// a value shorter than its type needs.
  QString valueText(const DevicePropertyValue& value);

  /// The property map of a device: each value's text under its key's name,
  /// in the given order, so that keys sharing a name (all unknown keys share
  /// one) leave the last value.
  QMap<QByteArray, QString>
  propertyTexts(const std::vector<std::pair<DevicePropertyKey, DevicePropertyValue>>& properties);
}
