// Tests of the device-property name table and value texts.
#include <Torvik/platform/DeviceProperties.hpp>

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace DU = Torvik::DeviceUtils;

namespace
{
  using Key = DU::DevicePropertyKey;
  using Family = DU::DevicePropertyKey::Family;
  using Value = DU::DevicePropertyValue;
  namespace Type = DU::DevicePropertyType;

  // One family of the expected table: the enum value a key is built with, the text that stands for
  // it in the printed name, and its member names. NameTable joins them as "DEVPKEY_" + familyName
  // + "_" + member, so members are written without prefix or family.
  struct DevPropsFamilyNames
  {
    Family family;
    const char* familyName;
    std::vector<std::string> members;
  };

  /// The named keys as the device-property table lists them, family by
  /// family; with DEVPKEY_NAME these are all 185 names.
  const std::vector<DevPropsFamilyNames>& devPropsListedNames()
  {
    // A function-local static is built on the first call and then shared, so the reference handed
    // out stays valid for the loops over it. NameTable checks the size: 101 + 20 + 50 + 5 + 2 + 6
    // = 184 family members, plus DEVPKEY_NAME. A name added here needs that total raised as well.
    static const std::vector<DevPropsFamilyNames> names = {
      {Family::Device,
       "Device",
       {"AdditionalSoftwareRequested",
        "Address",
        "BaseContainerId",
        "BiosDeviceName",
        "BusNumber",
        "BusRelations",
        "BusReportedDeviceDesc",
        "BusTypeGuid",
        "Capabilities",
        "Characteristics",
        "Children",
        "Class",
        "ClassGuid",
        "CompatibleIds",
        "ConfigFlags",
        "ConfigurationId",
        "ContainerId",
        "DHP_Rebalance_Policy",
        "DebuggerSafe",
        "DevNodeStatus",
        "DevType",
        "DeviceDesc",
        "Driver",
        "DriverCoInstallers",
        "DriverDate",
        "DriverDesc",
        "DriverInfPath",
        "DriverInfSection",
        "DriverInfSectionExt",
        "DriverLogoLevel",
        "DriverProblemDesc",
        "DriverPropPageProvider",
        "DriverProvider",
        "DriverRank",
        "DriverVersion",
        "EjectionRelations",
        "EnumeratorName",
        "Exclusive",
        "ExtendedConfigurationIds",
        "FirmwareDate",
        "FirmwareRevision",
        "FirmwareVersion",
        "FirstInstallDate",
        "FriendlyName",
        "FriendlyNameAttributes",
        "GenericDriverInstalled",
        "HardwareIds",
        "HasProblem",
        "InLocalMachineContainer",
        "InstallDate",
        "InstallState",
        "InstanceId",
        "IsAssociateableByUserAction",
        "IsPresent",
        "IsRebootRequired",
        "LastArrivalDate",
        "LastRemovalDate",
        "Legacy",
        "LegacyBusType",
        "LocationInfo",
        "LocationPaths",
        "LowerFilters",
        "Manufacturer",
        "ManufacturerAttributes",
        "MatchingDeviceId",
        "Model",
        "ModelId",
        "NoConnectSound",
        "Numa_Node",
        "Numa_Proximity_Domain",
        "PDOName",
        "Parent",
        "PhysicalDeviceLocation",
        "PostInstallInProgress",
        "PowerData",
        "PowerRelations",
        "PresenceNotForDevice",
        "ProblemCode",
        "ProblemStatus",
        "RemovalPolicy",
        "RemovalPolicyDefault",
        "RemovalPolicyOverride",
        "RemovalRelations",
        "Reported",
        "ReportedDeviceIdsHash",
        "ResourcePickerExceptions",
        "ResourcePickerTags",
        "SafeRemovalRequired",
        "SafeRemovalRequiredOverride",
        "Security",
        "SecuritySDS",
        "Service",
        "SessionId",
        "ShowInUninstallUI",
        "Siblings",
        "SignalStrength",
        "Stack",
        "TransportRelations",
        "UINumber",
        "UINumberDescFormat",
        "UpperFilters"}},
      {Family::DeviceClass, "DeviceClass", {"Characteristics",  "ClassCoInstallers",  "ClassInstaller",
                                            "ClassName",        "DHPRebalanceOptOut", "DefaultService",
                                            "DevType",          "Exclusive",          "Icon",
                                            "IconPath",         "LowerFilters",       "Name",
                                            "NoDisplayClass",   "NoInstallClass",     "NoUseClass",
                                            "PropPageProvider", "Security",           "SecuritySDS",
                                            "SilentInstall",    "UpperFilters"}},
      {Family::DeviceContainer,
       "DeviceContainer",
       {"Address",
        "AlwaysShowDeviceAsConnected",
        "AssociationArray",
        "BaselineExperienceId",
        "Category",
        "CategoryGroup_Desc",
        "CategoryGroup_Icon",
        "Category_Desc_Plural",
        "Category_Desc_Singular",
        "Category_Icon",
        "ConfigFlags",
        "CustomPrivilegedPackageFamilyNames",
        "DeviceDescription1",
        "DeviceDescription2",
        "DeviceFunctionSubRank",
        "DiscoveryMethod",
        "ExperienceId",
        "FriendlyName",
        "HasProblem",
        "Icon",
        "InstallInProgress",
        "IsAuthenticated",
        "IsConnected",
        "IsDefaultDevice",
        "IsDeviceUniquelyIdentifiable",
        "IsEncrypted",
        "IsLocalMachine",
        "IsMetadataSearchInProgress",
        "IsNetworkDevice",
        "IsNotInterestingForDisplay",
        "IsPaired",
        "IsRebootRequired",
        "IsSharedDevice",
        "IsShowInDisconnectedState",
        "Last_Connected",
        "Last_Seen",
        "LaunchDeviceStageFromExplorer",
        "LaunchDeviceStageOnDeviceConnect",
        "Manufacturer",
        "MetadataCabinet",
        "MetadataChecksum",
        "MetadataPath",
        "ModelName",
        "ModelNumber",
        "PrimaryCategory",
        "PrivilegedPackageFamilyNames",
        "RequiresPairingElevation",
        "RequiresUninstallElevation",
        "UnpairUninstall",
        "Version"}},
      {Family::DeviceInterface,
       "DeviceInterface",
       {"ClassGuid", "Enabled", "FriendlyName", "ReferenceString", "Restricted"}},
      {Family::DeviceInterfaceClass, "DeviceInterfaceClass", {"DefaultInterface", "Name"}},
      {Family::DrvPkg,
       "DrvPkg",
       {"BrandingIcon", "DetailedDescription", "DocumentationLink", "Icon", "Model", "VendorWebSite"}},
    };
    return names;
  }

  // The hex digits give the bytes in memory order, two digits a byte, so multi-byte numbers are
  // written low byte first: "0080" is the 16-bit value 0x8000.
  Value devPropsValue(uint32_t type, const QByteArray& hex) { return Value{type, QByteArray::fromHex(hex)}; }

  // Spells out UTF-16 little-endian by hand, so the result does not depend on the byte order of
  // the host. No closing zero is added; rows that want one append it themselves.
  QByteArray devPropsUtf16(const QString& text)
  {
    QByteArray bytes;
    for (const QChar c : text)
    {
      // Low byte first: the euro sign U+20AC becomes AC 20.
      bytes.append(static_cast<char>(c.unicode() & 0xFF));
      bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
  }

  // Takes the lowest `size` bytes of the value, least significant first. The shift binds tighter
  // than the mask, so each step moves byte i down and then cuts it out. `size` must not exceed 8,
  // as shifting a 64-bit value by 64 or more is undefined.
  QByteArray devPropsLittleEndian(uint64_t value, int size)
  {
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
      bytes.append(static_cast<char>(value >> (8 * i) & 0xFF));
    return bytes;
  }

  // Set during static initialization, before the tests run. The optional is dereferenced
  // unchecked, so the text must stay in the form that guidBytes accepts: braces, hyphens and 32
  // hex digits.
  const DU::DeviceGuidBytes pciLinkSet = *DU::guidBytes("{3AB22E31-8264-4B4E-9AF5-A8D2D8E33E62}");
}

// Every listed (family, member) pair gives its name, and no other pair does:
// not a member of another family, not a case variant, prefix or extension.
TEST(DevicePropertiesTest, NameTable)
{
  // The union of the members of every family; names that several families share, such as
  // "FriendlyName", are held once. The second loop tries each of them against each family.
  std::set<std::string> allMembers;
  // Starts at one because DEVPKEY_NAME belongs to no family and so is not in the table.
  size_t listed = 1; // DEVPKEY_NAME
  for (const auto& family : devPropsListedNames())
  {
    listed += family.members.size();
    for (const std::string& member : family.members)
    {
      SCOPED_TRACE(member);
      allMembers.insert(member);
      EXPECT_STREQ(DU::propertyKeyName(Key::member(family.family, member)),
                   ("DEVPKEY_" + std::string(family.familyName) + "_" + member).c_str());
    }
  }
  EXPECT_EQ(listed, 185u);
  EXPECT_STREQ(DU::propertyKeyName(Key::nameKey()), "DEVPKEY_NAME");

  // A separate pass, because allMembers has to be complete before members of later families can be
  // tried against earlier ones.
  for (const auto& family : devPropsListedNames())
  {
    const std::set<std::string> own(family.members.begin(), family.members.end());
    for (const std::string& member : allMembers)
    {
      std::string lower = member;
      // The parameter is unsigned char because std::tolower is undefined for negative values other
      // than EOF, which a plain char could hold.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // Near misses of one member: for "Icon" in DrvPkg these are "Iconx", "Ico", "icon" and the
      // full name "DEVPKEY_DrvPkg_Icon". They catch a lookup that matches prefixes, ignores case
      // or accepts the finished name as a member.
      std::vector<std::string> variants = {member + "x", member.substr(0, member.size() - 1), lower,
                                           "DEVPKEY_" + std::string(family.familyName) + "_" + member};
      // The unchanged name is a wrong key only where this family lacks it: "BrandingIcon" is
      // listed for DrvPkg alone, so it is tried with the other five families.
      if (!own.count(member))
        variants.push_back(member);
      for (const std::string& variant : variants)
      {
        // A variant that is itself a listed member of this family has a proper name, which the
        // first loop already expects, so it must not be expected to be unknown here.
        if (own.count(variant))
          continue;
        SCOPED_TRACE(std::string(family.familyName) + " " + variant);
        EXPECT_STREQ(DU::propertyKeyName(Key::member(family.family, variant)), "Unknown DEVPKEY");
      }
    }
  }
}

// Keys outside the table share one fallback text instead of failing. "NAME" under Device is among
// them: DEVPKEY_NAME is reached through nameKey(), not as a member of a family. The raw keys are
// made of a GUID and a number and carry no listed member.
TEST(DevicePropertiesTest, UnknownKeys)
{
  for (const Key& key : {Key::member(Family::Device, "Unlisted"), Key::member(Family::Device, "friendlyname"),
                         Key::member(Family::Device, ""), Key::member(Family::Device, "NAME"), Key::raw(pciLinkSet, 11),
                         Key::raw(pciLinkSet, 12), Key::raw(DU::DeviceGuidBytes{}, 0)})
  {
    // Two of the raw keys have the same GUID and differ in their number alone, so the trace prints
    // the number next to the member name.
    SCOPED_TRACE(key.memberName + " " + std::to_string(key.propertyId));
    EXPECT_STREQ(DU::propertyKeyName(key), "Unknown DEVPKEY");
  }
}

// Each row pairs a type and its raw bytes with the exact text expected. Bytes that cannot be
// converted, because they are too few, too many or of an unknown type number, give an empty
// string, while known types without a conversion give their name in angle brackets.
TEST(DevicePropertiesTest, ValueTexts)
{
  // The name serves the failure trace only; value goes in and text is the expected result.
  struct Row
  {
    const char* name;
    Value value;
    QString text;
  };
  // Exactly the longest value that is still converted. Read as UTF-16, its 2048 bytes pair up into
  // 1024 units of 0x6161; one byte more and the text is empty, even for a uint32 that needs just
  // four of them.
  const QByteArray longest(DU::maxDevicePropertyBytes, 'a');
  // Numbers are little-endian: bytes 01 02 03 04 read as 0x04030201 = 67305985. Floating-point
  // values keep six significant digits, so 123456.7 shows as 123457. File times are printed
  // without leading zeros and with milliseconds cut off, so a remainder of 0.012 s ends in ".12";
  // one with the top bit set gives no text. Lists and arrays show their first element only. A
  // string may lack its closing zero, and an odd last byte is dropped.
  const std::vector<Row> rows = {
    {"empty", devPropsValue(Type::Empty, ""), "(empty)"},
    {"null", devPropsValue(Type::Null, ""), "(null)"},
    {"sbyte", devPropsValue(Type::SByte, "ff"), "-1"},
    {"int16", devPropsValue(Type::Int16, "0080"), "-32768"},
    {"int32 minimum", devPropsValue(Type::Int32, "00000080"), "-2147483648"},
    {"int32 positive", devPropsValue(Type::Int32, "ffffff7f"), "2147483647"},
    {"int64 minimum", devPropsValue(Type::Int64, "0000000000000080"), "-9223372036854775808"},
    {"byte", devPropsValue(Type::Byte, "ff"), "255"},
    {"uint16", devPropsValue(Type::UInt16, "ffff"), "65535"},
    {"uint32", devPropsValue(Type::UInt32, "ffffffff"), "4294967295"},
    {"uint32 little-endian", devPropsValue(Type::UInt32, "01020304"), "67305985"},
    {"uint64", devPropsValue(Type::UInt64, "ffffffffffffffff"), "18446744073709551615"},
    {"float 0.1", Value{Type::Float, devPropsLittleEndian(std::bit_cast<uint32_t>(0.1f), 4)}, "0.1"},
    {"float 1e6", Value{Type::Float, devPropsLittleEndian(std::bit_cast<uint32_t>(1e6f), 4)}, "1e+06"},
    {"float 123456.7", Value{Type::Float, devPropsLittleEndian(std::bit_cast<uint32_t>(123456.7f), 4)}, "123457"},
    {"double 1e-7", Value{Type::Double, devPropsLittleEndian(std::bit_cast<uint64_t>(1e-7), 8)}, "1e-07"},
    {"double -2.5", Value{Type::Double, devPropsLittleEndian(std::bit_cast<uint64_t>(-2.5), 8)}, "-2.5"},
    {"guid", devPropsValue(Type::Guid, "68e9364d25e3ce11bfc108002be10318"), "{4D36E968-E325-11CE-BFC1-08002BE10318}"},
    {"filetime", Value{Type::FileTime, devPropsLittleEndian(133540958490120000ull, 8)}, "2024-3-5 7:4:9.12"},
    {"filetime zero", devPropsValue(Type::FileTime, "0000000000000000"), "1601-1-1 0:0:0.0"},
    {"filetime largest", devPropsValue(Type::FileTime, "ffffffffffffff7f"), "30828-9-14 2:48:5.477"},
    {"filetime top bit", devPropsValue(Type::FileTime, "0000000000000080"), ""},
    {"boolean false", devPropsValue(Type::Boolean, "00"), "false"},
    {"boolean true", devPropsValue(Type::Boolean, "01"), "true"},
    {"boolean ff", devPropsValue(Type::Boolean, "ff"), "true"},
    {"string", Value{Type::String, devPropsUtf16(QString::fromUtf8("Gr\u00e4fik \u20ac")) + QByteArray(2, '\0')},
     QString::fromUtf8("Gr\u00e4fik \u20ac")},
    {"string without zero", Value{Type::String, devPropsUtf16("abc") + QByteArray(1, 'x')}, "abc"},
    {"string list", Value{Type::StringList, devPropsUtf16(QString("a") + QChar(0) + "b" + QChar(0) + QChar(0))}, "a"},
    {"uint32 array", devPropsValue(Type::UInt32 | Type::Array, "0700000008000000"), "7"},
    {"decimal", devPropsValue(Type::Decimal, "00"), "<DEVPROP_TYPE_DECIMAL>"},
    {"currency", devPropsValue(Type::Currency, "00"), "<DEVPROP_TYPE_CURRENCY>"},
    {"date", devPropsValue(Type::Date, "00"), "<DEVPROP_TYPE_DATE>"},
    {"security descriptor", devPropsValue(Type::SecurityDescriptor, "00"), "<DEVPROP_TYPE_SECURITY_DESCRIPTOR>"},
    {"security descriptor string", devPropsValue(Type::SecurityDescriptorString, "00"),
     "<DEVPROP_TYPE_SECURITY_DESCRIPTOR_STRING>"},
    {"devpropkey", devPropsValue(Type::DevPropKey, "00"), "<DEVPROP_TYPE_DEVPROPKEY>"},
    {"devproptype", devPropsValue(Type::DevPropType, "00"), "<DEVPROP_TYPE_DEVPROPTYPE>"},
    {"error", devPropsValue(Type::Error, "00"), "<DEVPROP_TYPE_ERROR>"},
    {"ntstatus", devPropsValue(Type::NtStatus, "00"), "<DEVPROP_TYPE_NTSTATUS>"},
    {"string indirect", devPropsValue(Type::StringIndirect, "00"), "<DEVPROP_TYPE_STRING_INDIRECT>"},
    {"type 26", devPropsValue(26, "01000000"), ""},
    {"type 0xFFF", devPropsValue(0xFFF, "01000000"), ""},
    {"2048 bytes", Value{Type::String, longest}, QString(1024, QChar(0x6161))},
    {"2049 bytes", Value{Type::String, longest + 'a'}, ""},
    {"2049 bytes of a uint32", Value{Type::UInt32, QByteArray(2049, '\x01')}, ""},
    {"short uint32", devPropsValue(Type::UInt32, "ffff"), ""},
    {"short int64", devPropsValue(Type::Int64, "ffffffffffffff"), ""},
    {"short double", devPropsValue(Type::Double, "00000000"), ""},
    {"short guid", devPropsValue(Type::Guid, "68e9364d25e3ce11bfc108002be103"), ""},
    {"short filetime", devPropsValue(Type::FileTime, "00000000000000"), ""},
    {"boolean without bytes", devPropsValue(Type::Boolean, ""), ""},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DU::valueText(row.value), row.text);
  }
}

// A value that ends early is never read past its end: each value's bytes end
// at an inaccessible page, so a read beyond them crashes the test.
TEST(DevicePropertiesTest, ShortValuesReadOnlyTheirBytes)
{
  // Protection works on whole pages, so the size is asked for at run time rather than assumed.
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Two adjacent pages: the first holds the test bytes, the second becomes the barrier behind
  // them.
  char* base = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  // From here on, touching the second page ends the process with a fault. Without this step a read
  // past the end would pass unnoticed.
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  // The first forbidden address. A value of n bytes is placed at guard - n, so that its last byte
  // touches the barrier.
  char* const guard = base + page;

  // The number of bytes a fixed-size type must have before it can be converted.
  struct Needed
  {
    uint32_t type;
    int size;
  };
  const Needed needs[] = {{Type::SByte, 1},  {Type::Byte, 1},   {Type::Int16, 2}, {Type::UInt16, 2},
                          {Type::Int32, 4},  {Type::UInt32, 4}, {Type::Int64, 8}, {Type::UInt64, 8},
                          {Type::Float, 4},  {Type::Double, 8}, {Type::Guid, 16}, {Type::FileTime, 8},
                          {Type::Boolean, 1}};
  // Tries each length that is too short, from no bytes up to one less than needed, 67 cases in
  // all. For Guid that is 0 to 15 bytes.
  for (const Needed& need : needs)
    for (int size = 0; size < need.size; ++size)
    {
      SCOPED_TRACE(std::to_string(need.type) + " of " + std::to_string(size) + " bytes");
      // A non-zero filler, so that a conversion from too few bytes would show up as a visible text
      // instead of passing for an empty one. For size 0 nothing is written.
      std::memset(guard - size, 0x7f, static_cast<size_t>(size));
      // fromRawData refers to the given memory without copying it. An ordinary QByteArray would
      // copy the bytes to the heap, away from the barrier, and the test would lose its point.
      EXPECT_EQ(DU::valueText(Value{need.type, QByteArray::fromRawData(guard - size, size)}), "");
    }
  // A string without its zero ends at the last whole code unit.
  std::memcpy(guard - 5, "a\0b\0c", 5);
  // Five bytes hold "a", "b" and the low half of a third unit, whose high half would lie on the
  // forbidden page; the text has to stop at "ab".
  EXPECT_EQ(DU::valueText(Value{Type::String, QByteArray::fromRawData(guard - 5, 5)}), "ab");
  // The list breaks off after "c", with neither that string's zero nor the one closing the list.
  // The first string is complete, so "b" is still expected.
  std::memcpy(guard - 6, "b\0\0\0c\0", 6);
  EXPECT_EQ(DU::valueText(Value{Type::StringList, QByteArray::fromRawData(guard - 6, 6)}), "b");
  // Comes last, because the values above point straight into this mapping.
  munmap(base, 2 * page);
}

// The first three fields are stored little-endian and the last eight bytes as written: 4D36E968
// becomes 68 e9 36 4d and E325 becomes 25 e3, while BFC1 stays bf c1.
TEST(DevicePropertiesTest, GuidBytes)
{
  const auto upper = DU::guidBytes("{4D36E968-E325-11CE-BFC1-08002BE10318}");
  // Fatal on failure, as the lines below dereference the optional.
  ASSERT_TRUE(upper);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(upper->data()), 16).toHex(), "68e9364d25e3ce11bfc108002be10318");
  // Lower-case digits are accepted and give the same bytes; the text made from them is in upper
  // case again.
  EXPECT_EQ(DU::guidBytes("{4d36e968-e325-11ce-bfc1-08002be10318}"), upper);
  EXPECT_EQ(DU::valueText(Value::guid(*upper)), "{4D36E968-E325-11CE-BFC1-08002BE10318}");
  // Each text breaks one rule: empty, no braces, a digit short, a space before the brace, a plus
  // sign for a hyphen, a digit that is not hex, and round brackets.
  for (const char* bad : {"", "4D36E968-E325-11CE-BFC1-08002BE10318", "{4D36E968-E325-11CE-BFC1-08002BE1031}",
                          "{4D36E968-E325-11CE-BFC1-08002BE10318 }", "{4D36E968+E325-11CE-BFC1-08002BE10318}",
                          "{4D36E968-E325-11CE-BFC1-08002BE1031G}", "(4D36E968-E325-11CE-BFC1-08002BE10318)"})
  {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DU::guidBytes(bad));
  }
}

// The value builders give the bytes the texts are read from.
TEST(DevicePropertiesTest, ValueBuilders)
{
  // Two units and a closing zero unit, six bytes in all, so the builder adds the terminator
  // itself.
  const Value text = Value::string("ab");
  EXPECT_EQ(text.type, Type::String);
  EXPECT_EQ(text.bytes.toHex(), "610062000000");
  // Each string gets its own zero and one more zero closes the list: "a", 0, "b", "c", 0, 0 makes
  // six units or twelve bytes.
  const Value list = Value::stringList({"a", "bc"});
  // The list marker is a flag combined with the element type, much as the array row in ValueTexts
  // combines Array with UInt32.
  EXPECT_EQ(list.type, Type::String | Type::List);
  EXPECT_EQ(list.bytes.toHex(), "610000006200630000000000");
  const Value number = Value::uint32(0x01020304);
  EXPECT_EQ(number.type, Type::UInt32);
  EXPECT_EQ(number.bytes.toHex(), "04030201");
}

// Keys sharing a name overwrite each other in order: three unknown keys leave
// one "Unknown DEVPKEY" entry with the last value.
TEST(DevicePropertiesTest, SharedNamesKeepTheLastValue)
{
  // The two names are interleaved to show that overwriting goes by name, not by neighbouring
  // entries. The unknown ones run through "1", "middle" and "last", and InstanceId through "first"
  // and "second".
  const auto texts = DU::propertyTexts({
    {Key::raw(pciLinkSet, 11), Value::uint32(1)},
    {Key::member(Family::Device, "InstanceId"), Value::string("first")},
    {Key::member(Family::Device, "NoSuchMember"), Value::string("middle")},
    {Key::raw(pciLinkSet, 12), Value::string("last")},
    {Key::member(Family::Device, "InstanceId"), Value::string("second")},
  });
  // Comparing whole maps also rules out any further entry.
  EXPECT_EQ(texts, (QMap<QByteArray, QString>{{"Unknown DEVPKEY", "last"}, {"DEVPKEY_Device_InstanceId", "second"}}));
}

// File times from 1601 to 9999 against python3's calendar (milliseconds
// truncated): random instants from a fixed seed plus the calendar's edges.
TEST(DevicePropertiesTest, FileTimeMatchesPythonCalendar)
{
  const QString python = QStandardPaths::findExecutable("python3");
  // A machine without python3 fails the test rather than skipping it.
  ASSERT_FALSE(python.isEmpty()) << "python3 is needed to check the calendar";

  // A tick is 100 nanoseconds: 86,400 seconds a day times 10,000,000 ticks.
  constexpr uint64_t ticksPerDay = 864'000'000'000ull;
  // 10000-01-01 00:00 UTC: the first instant that python's calendar lacks.
  constexpr uint64_t end = 3'067'671ull * ticksPerDay;
  // Day counts start at 1601-01-01. Day 59 is March 1, 1601; three years of 365 days lead to 1604,
  // the first leap year, where days 58 and 59 are February 28 and 29. 36,524 days end the year
  // 1700, which has no leap day, and 146,097 days make a full 400-year cycle, so the last two
  // entries lie on both sides of the start of 2001.
  std::vector<uint64_t> ticks = {0,
                                 end - 1,
                                 1'000'000'000,
                                 59 * ticksPerDay,
                                 3 * 365 * ticksPerDay + 58 * ticksPerDay,
                                 3 * 365 * ticksPerDay + 59 * ticksPerDay,
                                 36'524 * ticksPerDay - 1,
                                 146'097 * ticksPerDay - 1,
                                 146'097 * ticksPerDay};
  const unsigned seed = 20261219;
  std::mt19937_64 random(seed);
  // Both bounds are inclusive, hence end - 1: python could not represent `end` itself.
  std::uniform_int_distribution<uint64_t> instant(0, end - 1);
  for (int i = 0; i < 3000; ++i)
    ticks.push_back(instant(random));

  QByteArray input;
  for (uint64_t t : ticks)
    input += QByteArray::number(static_cast<qulonglong>(t)) + '\n';
  QProcess process;
  // Integer division throughout, so nothing is rounded: ticks // 10 gives microseconds and a
  // further // 1000 cuts to milliseconds. The plain %d fields match the unpadded form of
  // valueText. The script is passed as an argument without a shell, so it needs no shell quoting.
  process.start(python, {"-c", "import sys, datetime\n"
                               "epoch = datetime.datetime(1601, 1, 1)\n"
                               "for line in sys.stdin:\n"
                               "    d = epoch + datetime.timedelta(microseconds=int(line) // 10)\n"
                               "    print('%d-%d-%d %d:%d:%d.%d' % (d.year, d.month, d.day, d.hour, d.minute,"
                               " d.second, d.microsecond // 1000))\n"});
  ASSERT_TRUE(process.waitForStarted(30000)) << process.errorString().toStdString();
  process.write(input);
  // The script reads until its input ends. Without closing the channel it would wait for more
  // lines and waitForFinished would run into its time-out.
  process.closeWriteChannel();
  ASSERT_TRUE(process.waitForFinished(60000)) << process.errorString().toStdString();
  ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  // The output ends with a newline, which would leave an empty last piece; skipping empty parts
  // makes the count equal the number of lines.
  const QStringList expected = QString::fromLatin1(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  // Fatal, because the loop below takes expected[i] as the answer to ticks[i] and would index past
  // the end of a shorter list.
  ASSERT_EQ(expected.size(), static_cast<qsizetype>(ticks.size()));

  int mismatches = 0;
  // Stops after ten mismatches, so that one systematic error does not print thousands of failures.
  for (size_t i = 0; i < ticks.size() && mismatches < 10; ++i)
  {
    const QString text = DU::valueText(Value{Type::FileTime, devPropsLittleEndian(ticks[i], 8)});
    if (text == expected[static_cast<qsizetype>(i)])
      continue;
    ++mismatches;
    // Non-fatal, so the loop goes on to collect more examples. The tick count in the message is
    // enough to repeat a single case.
    ADD_FAILURE() << "seed " << seed << ", ticks " << ticks[i] << ": " << text.toStdString()
                  << " != " << expected[static_cast<qsizetype>(i)].toStdString();
  }
}
