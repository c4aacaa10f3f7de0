// InputDeviceTest.cpp - digitizer ids, virtual names, the device mapping file and the evdev device list.
#include <Gestra/touch/InputDevice.hpp>
#include <Gestra/touch/InputDeviceProviderEvdev.hpp>
#include <Gestra/touch/InputDeviceProviderJson.hpp>

#include "UinputTestScreen.hpp"

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace Gestra;

namespace
{
  void idWriteFile(const QString& path, const QByteArray& bytes)
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  /// A private user data folder and a JSON device list for each test.
  class InputDeviceFixture : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      m_oldUserData = qgetenv("ZORV_USER_DATA_DIR");
      m_hadUserData = qEnvironmentVariableIsSet("ZORV_USER_DATA_DIR");
      qputenv("ZORV_USER_DATA_DIR", m_dir.path().toUtf8());
      m_devicesPath = m_dir.filePath(QStringLiteral("devices.json"));
      setInputDeviceProvider(std::make_shared<InputDeviceProviderJson>(m_devicesPath));
    }
    void TearDown() override
    {
      // An empty table again for the tests after this one.
      QFile::remove(deviceMapFilePath());
      idWriteFile(deviceMapFilePath(), "{}");
      parseDeviceMapping();
      setInputDeviceProvider(nullptr);
      if (m_hadUserData)
        qputenv("ZORV_USER_DATA_DIR", m_oldUserData);
      else
        qunsetenv("ZORV_USER_DATA_DIR");
    }
    void writeDevices(const QByteArray& json) { idWriteFile(m_devicesPath, json); }

    QTemporaryDir m_dir;
    QString m_devicesPath;
    QByteArray m_oldUserData;
    bool m_hadUserData = false;
  };

  std::optional<InputDevice> idByHandle(const std::vector<InputDevice>& devices, uint64_t handle)
  {
    for (const InputDevice& device : devices)
    {
      if (device.handle == handle)
        return device;
    }
    return std::nullopt;
  }
}

TEST(InputDevice, CleanDigitizerId)
{
  struct Row
  {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
    {R"(\\?\HID#VID_1234&PID_5678&Col02#7&1d2e3f4&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030})",
     R"(HID\VID_1234&PID_5678&COL02\7&1D2E3F4&0&0001)"},
    {R"(HID\VID_1234&PID_5678&COL02\7&1D2E3F4&0&0001)", R"(HID\VID_1234&PID_5678&COL02\7&1D2E3F4&0&0001)"},
    // The prefix only at the start and case-sensitive; the class id only at the end.
    {R"(x\\?\a)", R"(X\\?\A)"},
    {R"(HID#A#{4d1e}#B)", R"(HID\A\{4D1E}\B)"},
    {R"(HID#A#{xyz})", R"(HID\A\{XYZ})"},
    {"pci-0000:00:14.0-usb-0:2:1.0", "PCI-0000:00:14.0-USB-0:2:1.0"},
    {"", ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(cleanDigitizerId(QString::fromUtf8(row.in)).toStdString(), row.out) << row.in;
}

TEST(InputDevice, ConfigIdsJoinInAscendingOrder)
{
  InputDevice device;
  EXPECT_EQ(device.configIds(), QString());
  device.ids = {QStringLiteral("B"), QStringLiteral("A"), QStringLiteral("C")};
  EXPECT_EQ(device.configIds(), QStringLiteral("A, B, C"));
}

TEST_F(InputDeviceFixture, DevicePathIsUnderTheUserDataFolder)
{
  EXPECT_EQ(deviceMapFilePath(), m_dir.path() + QStringLiteral("/Gestra/device-mapping.json"));
}

TEST_F(InputDeviceFixture, VirtualNamesFollowThePreviousTouchDigitizer)
{
  writeDevices(R"({"devices": [
    {"handle": "00000000007A0001", "type": "touch digitizer", "name": "Screen", "maxActiveContacts": 10,
     "rawName": "\\\\?\\HID#VID_1234&PID_5678&Col01#1#{4d1e55b2-f16f-11cf-88cb-001111000030}",
     "deviceRect": [0, 0, 32767, 32767], "displayRect": [1920, 0, 3840, 1080], "rotation": 90},
    {"handle": "00000000007A0002", "type": "touch digitizer", "rotation": 45},
    {"handle": "00000000007A0003", "type": "direct pen digitizer", "rawName": "HID#VID_1234&PID_5678&Col02#1"},
    {"handle": "00000000007A0004", "type": "touch digitizer", "rawName": ""},
    {"handle": "00000000007A0005", "type": "touch digitizer", "rawName": "abc\u0000def"},
    {"handle": "00000000007A0006", "type": "touch digitizer", "rawName": "plain\u0000\u0000"}
  ]})");
  TestSupport::LogCapture log;
  const std::vector<InputDevice> devices = allInputDevices();
  ASSERT_EQ(devices.size(), 6u);
  EXPECT_EQ(devices[0].configIds(), QStringLiteral(R"(HID\VID_1234&PID_5678&COL01\1)"));
  EXPECT_EQ(devices[0].rawName,
            QStringLiteral(R"(\\?\HID#VID_1234&PID_5678&Col01#1#{4d1e55b2-f16f-11cf-88cb-001111000030})"));
  EXPECT_EQ(devices[0].rotation, 90);
  EXPECT_EQ(devices[0].maxActiveContacts, 10u);
  EXPECT_EQ(devices[0].name, QStringLiteral("Screen"));
  EXPECT_EQ(devices[0].displayRect, (DeviceRect{1920, 0, 3840, 1080}));
  EXPECT_EQ(devices[0].deviceRect.width(), 32767);
  // X-0 and X-1; the pen between them keeps the index; then X-2.
  EXPECT_EQ(devices[1].rawName, QStringLiteral(R"(BW\4C22F223172D)"));
  EXPECT_EQ(devices[1].configIds(), QStringLiteral(R"(BW\4C22F223172D)"));
  EXPECT_EQ(devices[1].rotation, 0);
  EXPECT_EQ(devices[2].configIds(), QStringLiteral(R"(HID\VID_1234&PID_5678&COL02\1)"));
  EXPECT_EQ(devices[3].rawName, QStringLiteral(R"(BW\A1E76CAD9759)"));
  EXPECT_EQ(devices[4].rawName, QStringLiteral(R"(BW\49F30DB3077B)"));
  // Trailing NULs are removed; the rest is a valid name that starts a new
  // series of virtual names.
  EXPECT_EQ(devices[5].rawName, QStringLiteral("plain"));
  EXPECT_EQ(devices[5].configIds(), QStringLiteral("PLAIN"));

  const QStringList warnings = log.texts(Torvik::Trace::WARNING);
  ASSERT_EQ(warnings.size(), 3);
  EXPECT_TRUE(warnings[0].contains(QStringLiteral(
    R"(NativeTouch # Raw input device name for digitizer 00000000007A0002 is invalid, using a virtual name 'BW\4C22F223172D' based on the previous valid device name 'HID\VID_1234&PID_5678&COL01\1' and index 0)")))
    << warnings[0].toStdString();
  EXPECT_TRUE(warnings[1].contains(QStringLiteral("index 1")));
  EXPECT_TRUE(warnings[2].contains(QStringLiteral("index 2")));

  // Once per handle and process.
  const std::vector<InputDevice> again = allInputDevices();
  EXPECT_EQ(again.size(), 6u);
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING).size(), 3);

  EXPECT_EQ(findDevice(uint64_t(0x7A0003))->configIds(), QStringLiteral(R"(HID\VID_1234&PID_5678&COL02\1)"));
  EXPECT_EQ(findDevice(QStringLiteral(R"(BW\A1E76CAD9759)"))->handle, 0x7A0004u);
  EXPECT_FALSE(findDevice(QStringLiteral("NONE")));
  EXPECT_FALSE(findDevice(uint64_t(0x7A0999)));
  EXPECT_FALSE(rawDeviceName(0x7A0005));
  EXPECT_EQ(rawDeviceName(0x7A0006), QStringLiteral("plain"));
}

TEST_F(InputDeviceFixture, MappingFileAddsIdsToHandles)
{
  writeDevices(R"({"devices": [
    {"handle": "000000000001003F", "rawName": "HID#TOUCH#1"},
    {"handle": "0000000000010041", "rawName": "HID#PEN#1", "type": "direct pen digitizer"},
    {"handle": "0000000000010043", "rawName": "HID#OTHER#1"}
  ]})");
  idWriteFile(deviceMapFilePath(), R"({"groups": [
    {"handles": ["000000000001003F", "0000000000010041"], "devices": ["A", "B"]},
    {"handles": ["zz", "0x"], "devices": ["C"]},
    {"handles": [], "devices": ["D"]}
  ]})");
  parseDeviceMapping();
  auto ids = [] {
    const std::vector<InputDevice> devices = allInputDevices();
    QStringList list;
    for (uint64_t handle : {0x1003Fu, 0x10041u, 0x10043u})
      list << idByHandle(devices, handle)->configIds();
    return list;
  };
  const QStringList mapped = {QStringLiteral(R"(A, B, HID\TOUCH\1)"), QStringLiteral(R"(A, B, HID\PEN\1)"),
                              QStringLiteral(R"(HID\OTHER\1)")};
  EXPECT_EQ(ids(), mapped);
  EXPECT_EQ(findDevice(QStringLiteral("B"))->handle, 0x1003Fu);

  // A file removed between two readings keeps the ids read first, with a
  // debug message only.
  ASSERT_TRUE(QFile::remove(deviceMapFilePath()));
  {
    TestSupport::LogCapture log;
    parseDeviceMapping();
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
  }
  EXPECT_EQ(ids(), mapped);

  // A malformed document, and one larger than the bound, count as one without groups.
  const QStringList plain = {QStringLiteral(R"(HID\TOUCH\1)"), QStringLiteral(R"(HID\PEN\1)"),
                             QStringLiteral(R"(HID\OTHER\1)")};
  const QByteArray good = R"({"groups": [{"handles": ["000000000001003F"], "devices": ["A"]}]})";
  const QByteArray documents[] = {"{\"groups\": [", good + QByteArray(int(maxDeviceMapFileSize), ' '),
                                  QByteArray(20, '[') + QByteArray(20, ']')};
  for (const QByteArray& document : documents)
  {
    idWriteFile(deviceMapFilePath(), good);
    parseDeviceMapping();
    EXPECT_EQ(ids()[0], QStringLiteral(R"(A, HID\TOUCH\1)"));
    TestSupport::LogCapture log;
    idWriteFile(deviceMapFilePath(), document);
    parseDeviceMapping();
    EXPECT_EQ(ids(), plain) << document.left(40).toStdString();
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR).size(), 1) << document.left(40).toStdString();
  }
}

// Needs /dev/uinput (CTest label "uinput"); skipped with the reason without it.
TEST(InputDeviceUinput, VirtualTwoFingerScreenIsListed)
{
  UinputTestScreen screen;
  if (!screen.uinput)
    GTEST_SKIP() << screen.reason.toStdString();
  const char* node = libevdev_uinput_get_devnode(screen.uinput);
  ASSERT_NE(node, nullptr);
  const int fd = ::open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << node;
  const auto record = InputDeviceProviderEvdev::describeNode(fd, QStringLiteral("virtual"), DeviceRect{0, 0, 800, 600});
  ::close(fd);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, QStringLiteral("gestra test touch screen"));
  EXPECT_EQ(record->type, QStringLiteral("touch digitizer"));
  EXPECT_EQ(record->deviceRect, (DeviceRect{0, 0, 4095, 2047}));
  EXPECT_EQ(record->maxActiveContacts, 2u);
  EXPECT_EQ(record->hid, QStringLiteral("HID: vendor/product: 4660/22136, version: 0, usage page: 13, usage: 4"));

  InputDeviceProviderEvdev provider(DeviceRect{0, 0, 800, 600});
  bool listed = false;
  for (const InputDeviceRecord& r : provider.devices())
    listed = listed || r.name == QStringLiteral("gestra test touch screen");
  EXPECT_TRUE(listed);
}
