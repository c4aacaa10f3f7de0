// Torvik/platform/DeviceProperties.cpp - the property-key name table and
// the value texts of device properties.
#include <Torvik/platform/DeviceProperties.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <tuple>

namespace Torvik::DeviceUtils
{
  namespace
  {
    using Family = DevicePropertyKey::Family;

    struct NamedKey
    {
      Family family;
      std::string_view member;
      const char* name;
    };

    constexpr bool namedKeyLess(const NamedKey& a, const NamedKey& b)
    {
      return std::tie(a.family, a.member) < std::tie(b.family, b.member);
    }

#define DEVPROPS_KEY(family, member)                                                                                   \
  NamedKey { Family::family, #member, "DEVPKEY_" #family "_" #member }

    /// Every named (family, member) pair, sorted by family and then by the
    /// member's bytes, so that a lookup is a binary search.
    constexpr NamedKey s_namedKeys[] = {
      DEVPROPS_KEY(Device, AdditionalSoftwareRequested),
      DEVPROPS_KEY(Device, Address),
      DEVPROPS_KEY(Device, BaseContainerId),
      DEVPROPS_KEY(Device, BiosDeviceName),
      DEVPROPS_KEY(Device, BusNumber),
      DEVPROPS_KEY(Device, BusRelations),
      DEVPROPS_KEY(Device, BusReportedDeviceDesc),
      DEVPROPS_KEY(Device, BusTypeGuid),
      DEVPROPS_KEY(Device, Capabilities),
      DEVPROPS_KEY(Device, Characteristics),
      DEVPROPS_KEY(Device, Children),
      DEVPROPS_KEY(Device, Class),
      DEVPROPS_KEY(Device, ClassGuid),
      DEVPROPS_KEY(Device, CompatibleIds),
      DEVPROPS_KEY(Device, ConfigFlags),
      DEVPROPS_KEY(Device, ConfigurationId),
      DEVPROPS_KEY(Device, ContainerId),
      DEVPROPS_KEY(Device, DHP_Rebalance_Policy),
      DEVPROPS_KEY(Device, DebuggerSafe),
      DEVPROPS_KEY(Device, DevNodeStatus),
      DEVPROPS_KEY(Device, DevType),
      DEVPROPS_KEY(Device, DeviceDesc),
      DEVPROPS_KEY(Device, Driver),
      DEVPROPS_KEY(Device, DriverCoInstallers),
      DEVPROPS_KEY(Device, DriverDate),
      DEVPROPS_KEY(Device, DriverDesc),
      DEVPROPS_KEY(Device, DriverInfPath),
      DEVPROPS_KEY(Device, DriverInfSection),
      DEVPROPS_KEY(Device, DriverInfSectionExt),
      DEVPROPS_KEY(Device, DriverLogoLevel),
      DEVPROPS_KEY(Device, DriverProblemDesc),
      DEVPROPS_KEY(Device, DriverPropPageProvider),
      DEVPROPS_KEY(Device, DriverProvider),
      DEVPROPS_KEY(Device, DriverRank),
      DEVPROPS_KEY(Device, DriverVersion),
      DEVPROPS_KEY(Device, EjectionRelations),
      DEVPROPS_KEY(Device, EnumeratorName),
      DEVPROPS_KEY(Device, Exclusive),
      DEVPROPS_KEY(Device, ExtendedConfigurationIds),
      DEVPROPS_KEY(Device, FirmwareDate),
      DEVPROPS_KEY(Device, FirmwareRevision),
      DEVPROPS_KEY(Device, FirmwareVersion),
      DEVPROPS_KEY(Device, FirstInstallDate),
      DEVPROPS_KEY(Device, FriendlyName),
      DEVPROPS_KEY(Device, FriendlyNameAttributes),
      DEVPROPS_KEY(Device, GenericDriverInstalled),
      DEVPROPS_KEY(Device, HardwareIds),
      DEVPROPS_KEY(Device, HasProblem),
      DEVPROPS_KEY(Device, InLocalMachineContainer),
      DEVPROPS_KEY(Device, InstallDate),
      DEVPROPS_KEY(Device, InstallState),
      DEVPROPS_KEY(Device, InstanceId),
      DEVPROPS_KEY(Device, IsAssociateableByUserAction),
      DEVPROPS_KEY(Device, IsPresent),
      DEVPROPS_KEY(Device, IsRebootRequired),
      DEVPROPS_KEY(Device, LastArrivalDate),
      DEVPROPS_KEY(Device, LastRemovalDate),
      DEVPROPS_KEY(Device, Legacy),
      DEVPROPS_KEY(Device, LegacyBusType),
      DEVPROPS_KEY(Device, LocationInfo),
      DEVPROPS_KEY(Device, LocationPaths),
      DEVPROPS_KEY(Device, LowerFilters),
      DEVPROPS_KEY(Device, Manufacturer),
      DEVPROPS_KEY(Device, ManufacturerAttributes),
      DEVPROPS_KEY(Device, MatchingDeviceId),
      DEVPROPS_KEY(Device, Model),
      DEVPROPS_KEY(Device, ModelId),
      DEVPROPS_KEY(Device, NoConnectSound),
      DEVPROPS_KEY(Device, Numa_Node),
      DEVPROPS_KEY(Device, Numa_Proximity_Domain),
      DEVPROPS_KEY(Device, PDOName),
      DEVPROPS_KEY(Device, Parent),
      DEVPROPS_KEY(Device, PhysicalDeviceLocation),
      DEVPROPS_KEY(Device, PostInstallInProgress),
      DEVPROPS_KEY(Device, PowerData),
      DEVPROPS_KEY(Device, PowerRelations),
      DEVPROPS_KEY(Device, PresenceNotForDevice),
      DEVPROPS_KEY(Device, ProblemCode),
      DEVPROPS_KEY(Device, ProblemStatus),
      DEVPROPS_KEY(Device, RemovalPolicy),
      DEVPROPS_KEY(Device, RemovalPolicyDefault),
      DEVPROPS_KEY(Device, RemovalPolicyOverride),
      DEVPROPS_KEY(Device, RemovalRelations),
      DEVPROPS_KEY(Device, Reported),
      DEVPROPS_KEY(Device, ReportedDeviceIdsHash),
      DEVPROPS_KEY(Device, ResourcePickerExceptions),
      DEVPROPS_KEY(Device, ResourcePickerTags),
      DEVPROPS_KEY(Device, SafeRemovalRequired),
      DEVPROPS_KEY(Device, SafeRemovalRequiredOverride),
      DEVPROPS_KEY(Device, Security),
      DEVPROPS_KEY(Device, SecuritySDS),
      DEVPROPS_KEY(Device, Service),
      DEVPROPS_KEY(Device, SessionId),
      DEVPROPS_KEY(Device, ShowInUninstallUI),
      DEVPROPS_KEY(Device, Siblings),
      DEVPROPS_KEY(Device, SignalStrength),
      DEVPROPS_KEY(Device, Stack),
      DEVPROPS_KEY(Device, TransportRelations),
      DEVPROPS_KEY(Device, UINumber),
      DEVPROPS_KEY(Device, UINumberDescFormat),
      DEVPROPS_KEY(Device, UpperFilters),
      DEVPROPS_KEY(DeviceClass, Characteristics),
      DEVPROPS_KEY(DeviceClass, ClassCoInstallers),
      DEVPROPS_KEY(DeviceClass, ClassInstaller),
      DEVPROPS_KEY(DeviceClass, ClassName),
      DEVPROPS_KEY(DeviceClass, DHPRebalanceOptOut),
      DEVPROPS_KEY(DeviceClass, DefaultService),
      DEVPROPS_KEY(DeviceClass, DevType),
      DEVPROPS_KEY(DeviceClass, Exclusive),
      DEVPROPS_KEY(DeviceClass, Icon),
      DEVPROPS_KEY(DeviceClass, IconPath),
      DEVPROPS_KEY(DeviceClass, LowerFilters),
      DEVPROPS_KEY(DeviceClass, Name),
      DEVPROPS_KEY(DeviceClass, NoDisplayClass),
      DEVPROPS_KEY(DeviceClass, NoInstallClass),
      DEVPROPS_KEY(DeviceClass, NoUseClass),
      DEVPROPS_KEY(DeviceClass, PropPageProvider),
      DEVPROPS_KEY(DeviceClass, Security),
      DEVPROPS_KEY(DeviceClass, SecuritySDS),
      DEVPROPS_KEY(DeviceClass, SilentInstall),
      DEVPROPS_KEY(DeviceClass, UpperFilters),
      DEVPROPS_KEY(DeviceContainer, Address),
      DEVPROPS_KEY(DeviceContainer, AlwaysShowDeviceAsConnected),
      DEVPROPS_KEY(DeviceContainer, AssociationArray),
      DEVPROPS_KEY(DeviceContainer, BaselineExperienceId),
      DEVPROPS_KEY(DeviceContainer, Category),
      DEVPROPS_KEY(DeviceContainer, CategoryGroup_Desc),
      DEVPROPS_KEY(DeviceContainer, CategoryGroup_Icon),
      DEVPROPS_KEY(DeviceContainer, Category_Desc_Plural),
      DEVPROPS_KEY(DeviceContainer, Category_Desc_Singular),
      DEVPROPS_KEY(DeviceContainer, Category_Icon),
      DEVPROPS_KEY(DeviceContainer, ConfigFlags),
      DEVPROPS_KEY(DeviceContainer, CustomPrivilegedPackageFamilyNames),
      DEVPROPS_KEY(DeviceContainer, DeviceDescription1),
      DEVPROPS_KEY(DeviceContainer, DeviceDescription2),
      DEVPROPS_KEY(DeviceContainer, DeviceFunctionSubRank),
      DEVPROPS_KEY(DeviceContainer, DiscoveryMethod),
      DEVPROPS_KEY(DeviceContainer, ExperienceId),
      DEVPROPS_KEY(DeviceContainer, FriendlyName),
      DEVPROPS_KEY(DeviceContainer, HasProblem),
      DEVPROPS_KEY(DeviceContainer, Icon),
      DEVPROPS_KEY(DeviceContainer, InstallInProgress),
      DEVPROPS_KEY(DeviceContainer, IsAuthenticated),
      DEVPROPS_KEY(DeviceContainer, IsConnected),
      DEVPROPS_KEY(DeviceContainer, IsDefaultDevice),
      DEVPROPS_KEY(DeviceContainer, IsDeviceUniquelyIdentifiable),
      DEVPROPS_KEY(DeviceContainer, IsEncrypted),
      DEVPROPS_KEY(DeviceContainer, IsLocalMachine),
      DEVPROPS_KEY(DeviceContainer, IsMetadataSearchInProgress),
      DEVPROPS_KEY(DeviceContainer, IsNetworkDevice),
      DEVPROPS_KEY(DeviceContainer, IsNotInterestingForDisplay),
      DEVPROPS_KEY(DeviceContainer, IsPaired),
      DEVPROPS_KEY(DeviceContainer, IsRebootRequired),
      DEVPROPS_KEY(DeviceContainer, IsSharedDevice),
      DEVPROPS_KEY(DeviceContainer, IsShowInDisconnectedState),
      DEVPROPS_KEY(DeviceContainer, Last_Connected),
      DEVPROPS_KEY(DeviceContainer, Last_Seen),
      DEVPROPS_KEY(DeviceContainer, LaunchDeviceStageFromExplorer),
      DEVPROPS_KEY(DeviceContainer, LaunchDeviceStageOnDeviceConnect),
      DEVPROPS_KEY(DeviceContainer, Manufacturer),
      DEVPROPS_KEY(DeviceContainer, MetadataCabinet),
      DEVPROPS_KEY(DeviceContainer, MetadataChecksum),
      DEVPROPS_KEY(DeviceContainer, MetadataPath),
      DEVPROPS_KEY(DeviceContainer, ModelName),
      DEVPROPS_KEY(DeviceContainer, ModelNumber),
      DEVPROPS_KEY(DeviceContainer, PrimaryCategory),
      DEVPROPS_KEY(DeviceContainer, PrivilegedPackageFamilyNames),
      DEVPROPS_KEY(DeviceContainer, RequiresPairingElevation),
      DEVPROPS_KEY(DeviceContainer, RequiresUninstallElevation),
      DEVPROPS_KEY(DeviceContainer, UnpairUninstall),
      DEVPROPS_KEY(DeviceContainer, Version),
      DEVPROPS_KEY(DeviceInterface, ClassGuid),
      DEVPROPS_KEY(DeviceInterface, Enabled),
      DEVPROPS_KEY(DeviceInterface, FriendlyName),
      DEVPROPS_KEY(DeviceInterface, ReferenceString),
      DEVPROPS_KEY(DeviceInterface, Restricted),
      DEVPROPS_KEY(DeviceInterfaceClass, DefaultInterface),
      DEVPROPS_KEY(DeviceInterfaceClass, Name),
      DEVPROPS_KEY(DrvPkg, BrandingIcon),
      DEVPROPS_KEY(DrvPkg, DetailedDescription),
      DEVPROPS_KEY(DrvPkg, DocumentationLink),
      DEVPROPS_KEY(DrvPkg, Icon),
      DEVPROPS_KEY(DrvPkg, Model),
      DEVPROPS_KEY(DrvPkg, VendorWebSite),
    };

#undef DEVPROPS_KEY

    static_assert(std::size(s_namedKeys) == 184, "the name table holds 184 family keys besides DEVPKEY_NAME");
    static_assert(std::is_sorted(std::begin(s_namedKeys), std::end(s_namedKeys), namedKeyLess),
                  "the name table must stay sorted for its binary search");

    constexpr const char* unknownKeyName = "Unknown DEVPKEY";

    /// Reads a little-endian unsigned integer of `size` bytes at `offset`;
    /// the caller has checked that the bytes are there.
    uint64_t littleEndian(const QByteArray& bytes, int offset, int size)
    {
      uint64_t value = 0;
      for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
      return value;
    }

    QString signedText(const QByteArray& bytes, int size)
    {
      if (bytes.size() < size)
        return QString();
      const uint64_t raw = littleEndian(bytes, 0, size);
      const int shift = 64 - 8 * size;
      // Sign-extend by shifting the value's top bit into bit 63; the
      // conversion to signed is modular (well defined since C++20) and the
      // right shift of a signed value is arithmetic.
      const int64_t value = static_cast<int64_t>(raw << shift) >> shift;
      return QString::number(static_cast<qlonglong>(value));
    }

    QString unsignedText(const QByteArray& bytes, int size)
    {
      if (bytes.size() < size)
        return QString();
      return QString::number(static_cast<qulonglong>(littleEndian(bytes, 0, size)));
    }

    /// `%g` with 6 significant digits, independent of the process locale.
    QString floatText(double value)
    {
      char buffer[64];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
      return QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
    }

    QString guidText(const QByteArray& bytes)
    {
      if (bytes.size() < 16)
        return QString();
      char text[39];
      std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                    static_cast<unsigned>(littleEndian(bytes, 0, 4)), static_cast<unsigned>(littleEndian(bytes, 4, 2)),
                    static_cast<unsigned>(littleEndian(bytes, 6, 2)), static_cast<uint8_t>(bytes[8]),
                    static_cast<uint8_t>(bytes[9]), static_cast<uint8_t>(bytes[10]), static_cast<uint8_t>(bytes[11]),
                    static_cast<uint8_t>(bytes[12]), static_cast<uint8_t>(bytes[13]), static_cast<uint8_t>(bytes[14]),
                    static_cast<uint8_t>(bytes[15]));
      return QString::fromLatin1(text);
    }

    constexpr bool isLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

    /// 100-nanosecond ticks since 1601-01-01 00:00 UTC in the proleptic
    /// Gregorian calendar. Ticks with the top bit set are no time (the
    /// system's own conversion refuses them too): empty text.
    QString fileTimeText(const QByteArray& bytes)
    {
      if (bytes.size() < 8)
        return QString();
      const uint64_t ticks = littleEndian(bytes, 0, 8);
      if (ticks > static_cast<uint64_t>(INT64_MAX))
        return QString();
      constexpr uint64_t ticksPerMillisecond = 10'000;
      constexpr uint64_t millisecondsPerDay = 86'400'000;
      const uint64_t milliseconds = ticks / ticksPerMillisecond;
      int64_t days = static_cast<int64_t>(milliseconds / millisecondsPerDay);
      const uint64_t ofDay = milliseconds % millisecondsPerDay;

      // 1601 begins a 400-year cycle: split the days into whole cycles,
      // centuries, four-year groups and years. The last day of a cycle
      // (or of a four-year group) would count as a fifth century (year);
      // it belongs to the fourth.
      constexpr int64_t daysPer400Years = 146'097;
      constexpr int64_t daysPer100Years = 36'524;
      constexpr int64_t daysPer4Years = 1'461;
      const int64_t cycles = days / daysPer400Years;
      days %= daysPer400Years;
      const int64_t centuries = std::min<int64_t>(days / daysPer100Years, 3);
      days -= centuries * daysPer100Years;
      const int64_t groups = days / daysPer4Years;
      days %= daysPer4Years;
      const int64_t years = std::min<int64_t>(days / 365, 3);
      days -= years * 365;
      const int64_t year = 1601 + 400 * cycles + 100 * centuries + 4 * groups + years;

      static constexpr int monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      int month = 0;
      for (; month < 11; ++month)
      {
        const int length = monthDays[month] + (month == 1 && isLeapYear(year) ? 1 : 0);
        if (days < length)
          break;
        days -= length;
      }
      return QStringLiteral("%1-%2-%3 %4:%5:%6.%7")
        .arg(year)
        .arg(month + 1)
        .arg(days + 1)
        .arg(ofDay / 3'600'000)
        .arg(ofDay / 60'000 % 60)
        .arg(ofDay / 1'000 % 60)
        .arg(ofDay % 1'000);
    }

    /// UTF-16LE code units up to the first zero unit or the end of the
    /// bytes (an odd last byte is no unit); of a list, the first string.
    QString stringText(const QByteArray& bytes)
    {
      QString text;
      for (int i = 0; i + 1 < bytes.size(); i += 2)
      {
        const char16_t unit = static_cast<char16_t>(littleEndian(bytes, i, 2));
        if (unit == 0)
          break;
        text.append(QChar(unit));
      }
      return text;
    }

    void appendUtf16(QByteArray& bytes, const QString& text)
    {
      for (const QChar c : text)
      {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
      }
      bytes.append(2, '\0');
    }

    int hexDigit(char c)
    {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    }
  }

  std::optional<DeviceGuidBytes> guidBytes(std::string_view braced)
  {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: the first three groups are
    // little-endian fields, the last two are bytes in text order.
    if (braced.size() != 38 || braced.front() != '{' || braced.back() != '}')
      return std::nullopt;
    std::array<uint8_t, 16> inTextOrder{};
    size_t byte = 0;
    for (size_t i = 1; i < 37;)
    {
      if (i == 9 || i == 14 || i == 19 || i == 24)
      {
        if (braced[i] != '-')
          return std::nullopt;
        ++i;
        continue;
      }
      const int high = hexDigit(braced[i]);
      const int low = hexDigit(braced[i + 1]);
      if (high < 0 || low < 0)
        return std::nullopt;
      inTextOrder[byte++] = static_cast<uint8_t>(high << 4 | low);
      i += 2;
    }
    DeviceGuidBytes guid = inTextOrder;
    std::reverse(guid.begin(), guid.begin() + 4);
    std::reverse(guid.begin() + 4, guid.begin() + 6);
    std::reverse(guid.begin() + 6, guid.begin() + 8);
    return guid;
  }

  DevicePropertyKey DevicePropertyKey::member(Family family, std::string name)
  {
    DevicePropertyKey key;
    key.kind = Kind::Member;
    key.family = family;
    key.memberName = std::move(name);
    return key;
  }

  DevicePropertyKey DevicePropertyKey::nameKey()
  {
    DevicePropertyKey key;
    key.kind = Kind::Name;
    return key;
  }

  DevicePropertyKey DevicePropertyKey::raw(const DeviceGuidBytes& formatId, uint32_t propertyId)
  {
    DevicePropertyKey key;
    key.kind = Kind::Raw;
    key.formatId = formatId;
    key.propertyId = propertyId;
    return key;
  }

  DevicePropertyValue DevicePropertyValue::string(const QString& text)
  {
    DevicePropertyValue value;
    value.type = DevicePropertyType::String;
    appendUtf16(value.bytes, text);
    return value;
  }

  DevicePropertyValue DevicePropertyValue::stringList(const std::vector<QString>& texts)
  {
    DevicePropertyValue value;
    value.type = DevicePropertyType::StringList;
    for (const QString& text : texts)
      appendUtf16(value.bytes, text);
    value.bytes.append(2, '\0');
    return value;
  }

  DevicePropertyValue DevicePropertyValue::uint32(uint32_t number)
  {
    DevicePropertyValue value;
    value.type = DevicePropertyType::UInt32;
    for (int i = 0; i < 4; ++i)
      value.bytes.append(static_cast<char>(number >> (8 * i) & 0xFF));
    return value;
  }

  DevicePropertyValue DevicePropertyValue::guid(const DeviceGuidBytes& guid)
  {
    DevicePropertyValue value;
    value.type = DevicePropertyType::Guid;
    value.bytes = QByteArray(reinterpret_cast<const char*>(guid.data()), static_cast<int>(guid.size()));
    return value;
  }

  const char* propertyKeyName(const DevicePropertyKey& key)
  {
    switch (key.kind)
    {
    case DevicePropertyKey::Kind::Name:
      return "DEVPKEY_NAME";
    case DevicePropertyKey::Kind::Raw:
      return unknownKeyName;
    case DevicePropertyKey::Kind::Member:
    {
      const NamedKey wanted{key.family, key.memberName, nullptr};
      const auto* found = std::lower_bound(std::begin(s_namedKeys), std::end(s_namedKeys), wanted, namedKeyLess);
      if (found == std::end(s_namedKeys) || found->family != key.family || found->member != key.memberName)
        return unknownKeyName;
      return found->name;
    }
    }
    return unknownKeyName;
  }

  QString valueText(const DevicePropertyValue& value)
  {
    if (value.bytes.size() > maxDevicePropertyBytes)
      return QString();
    const QByteArray& bytes = value.bytes;
    namespace T = DevicePropertyType;
    switch (value.type & T::BaseMask)
    {
    case T::Empty:
      return QStringLiteral("(empty)");
    case T::Null:
      return QStringLiteral("(null)");
    case T::SByte:
      return signedText(bytes, 1);
    case T::Int16:
      return signedText(bytes, 2);
    case T::Int32:
      return signedText(bytes, 4);
    case T::Int64:
      return signedText(bytes, 8);
    case T::Byte:
      return unsignedText(bytes, 1);
    case T::UInt16:
      return unsignedText(bytes, 2);
    case T::UInt32:
      return unsignedText(bytes, 4);
    case T::UInt64:
      return unsignedText(bytes, 8);
    case T::Float:
    {
      if (bytes.size() < 4)
        return QString();
      const auto raw = static_cast<uint32_t>(littleEndian(bytes, 0, 4));
      float number;
      std::memcpy(&number, &raw, sizeof number);
      return floatText(number);
    }
    case T::Double:
    {
      if (bytes.size() < 8)
        return QString();
      const uint64_t raw = littleEndian(bytes, 0, 8);
      double number;
      std::memcpy(&number, &raw, sizeof number);
      return floatText(number);
    }
    case T::Decimal:
      return QStringLiteral("<DEVPROP_TYPE_DECIMAL>");
    case T::Guid:
      return guidText(bytes);
    case T::Currency:
      return QStringLiteral("<DEVPROP_TYPE_CURRENCY>");
    case T::Date:
      return QStringLiteral("<DEVPROP_TYPE_DATE>");
    case T::FileTime:
      return fileTimeText(bytes);
    case T::Boolean:
      if (bytes.isEmpty())
        return QString();
      return bytes[0] != 0 ? QStringLiteral("true") : QStringLiteral("false");
    case T::String:
      return stringText(bytes);
    case T::SecurityDescriptor:
      return QStringLiteral("<DEVPROP_TYPE_SECURITY_DESCRIPTOR>");
    case T::SecurityDescriptorString:
      return QStringLiteral("<DEVPROP_TYPE_SECURITY_DESCRIPTOR_STRING>");
    case T::DevPropKey:
      return QStringLiteral("<DEVPROP_TYPE_DEVPROPKEY>");
    case T::DevPropType:
      return QStringLiteral("<DEVPROP_TYPE_DEVPROPTYPE>");
    case T::Error:
      return QStringLiteral("<DEVPROP_TYPE_ERROR>");
    case T::NtStatus:
      return QStringLiteral("<DEVPROP_TYPE_NTSTATUS>");
    case T::StringIndirect:
      return QStringLiteral("<DEVPROP_TYPE_STRING_INDIRECT>");
    default:
      return QString();
    }
  }

  QMap<QByteArray, QString>
  propertyTexts(const std::vector<std::pair<DevicePropertyKey, DevicePropertyValue>>& properties)
  {
    QMap<QByteArray, QString> texts;
    for (const auto& [key, value] : properties)
      texts.insert(QByteArray(propertyKeyName(key)), valueText(value));
    return texts;
  }
}
