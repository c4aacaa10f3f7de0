// Tests of the device queries against a fixture sysfs and proc tree.
#include <Torvik/platform/DeviceProperties.hpp>
#include <Torvik/platform/DeviceUtils.hpp>
#include <Torvik/platform/SystemCpuTime.hpp>

#include <Torvik/io/TemporaryDir.hpp>

#include "support/TraceTestSupport.hpp"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace DU = Torvik::DeviceUtils;

namespace
{
  const char* const displayGuid = "{4D36E968-E325-11CE-BFC1-08002BE10318}";

  void writeFile(const QString& path, const QByteArray& text)
  {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }

  /// A machine of a root port (0000:00:01.0) with a graphics card behind it
  /// (0000:01:00.0, which has no link attributes of its own) and its audio
  /// function (0000:01:00.1), plus a host bridge (0000:00:00.0) and a
  /// network card on the root bus (0000:00:1f.6).
  class DeviceUtilsTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { TraceTestSupport::initializeBare(); }

    void SetUp() override
    {
      m_oldSys = DU::sysfsRoot();
      m_oldProc = DU::procRoot();
      const QString root = m_dir.path();
      addDevice("pci0000:00/0000:00:00.0", {{"class", "0x060000"}, {"vendor", "0x8086"}, {"device", "0x3e30"}});
      addDevice("pci0000:00/0000:00:01.0", {{"class", "0x060400"},
                                            {"vendor", "0x8086"},
                                            {"device", "0x1901"},
                                            {"max_link_width", "16"},
                                            {"max_link_speed", "8.0 GT/s PCIe"},
                                            {"numa_node", "1"}});
      addDevice("pci0000:00/0000:00:01.0/0000:01:00.0", {{"class", "0x030000"},
                                                         {"vendor", "0x10de"},
                                                         {"device", "0x1b80"},
                                                         {"subsystem_vendor", "0x1043"},
                                                         {"subsystem_device", "0x8591"},
                                                         {"revision", "0xa1"},
                                                         {"numa_node", "-1"}});
      addDevice("pci0000:00/0000:00:01.0/0000:01:00.1", {{"class", "0x040300"}, {"vendor", "0x10de"}});
      addDevice("pci0000:00/0000:00:1f.6", {{"class", "0x020000"},
                                            {"vendor", "0x8086"},
                                            {"max_link_width", "1"},
                                            {"max_link_speed", "32.0 GT/s PCIe"},
                                            {"numa_node", "0"}});
      writeFile(root + "/devices/system/node/node0/cpulist", "0-3,8,10-11\n");
      writeFile(root + "/devices/system/node/node1/cpulist", "\n");
      DU::setSysfsRoot(root);
      DU::setProcRoot(root + "/proc");
    }

    void TearDown() override
    {
      DU::setSysfsRoot(m_oldSys);
      DU::setProcRoot(m_oldProc);
    }

    void addDevice(const QString& relative, const std::vector<std::pair<QString, QByteArray>>& attributes)
    {
      const QString folder = m_dir.path() + "/devices/" + relative;
      ASSERT_TRUE(QDir().mkpath(folder));
      for (const auto& [name, value] : attributes)
        writeFile(folder + "/" + name, value + "\n");
      ASSERT_TRUE(QDir().mkpath(m_dir.path() + "/bus/pci/devices"));
      const QString address = QFileInfo(folder).fileName();
      ASSERT_TRUE(QFile::link(folder, m_dir.path() + "/bus/pci/devices/" + address));
    }

    Torvik::TemporaryDir m_dir;
    QString m_oldSys, m_oldProc;
  };
}

TEST_F(DeviceUtilsTest, TreeAndProperties)
{
  const auto devices = DU::allDevices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].properties.value("DEVPKEY_Device_InstanceId"), "0000:00:00.0");
  EXPECT_EQ(devices[1].properties.value("DEVPKEY_Device_InstanceId"), "0000:00:01.0");
  EXPECT_EQ(devices[2].properties.value("DEVPKEY_Device_InstanceId"), "0000:00:1f.6");
  for (const auto& device : devices)
  {
    EXPECT_TRUE(device.properties.contains("DEVPKEY_Device_Parent"));
    EXPECT_EQ(device.properties.value("DEVPKEY_Device_Parent"), "");
  }
  const auto& port = devices[1];
  ASSERT_EQ(port.children.size(), 2u);
  const auto& gpu = port.children[0].properties;
  EXPECT_EQ(gpu.value("DEVPKEY_Device_InstanceId"), "0000:01:00.0");
  EXPECT_EQ(gpu.value("DEVPKEY_Device_Parent"), "0000:00:01.0");
  EXPECT_EQ(gpu.value("DEVPKEY_Device_BusNumber"), "1");
  EXPECT_EQ(gpu.value("DEVPKEY_Device_HardwareIds"), "PCI\\VEN_10DE&DEV_1B80&SUBSYS_85911043&REV_A1");
  EXPECT_EQ(gpu.value("DEVPKEY_Device_ClassGuid"), displayGuid);
  EXPECT_FALSE(gpu.contains("DEVPKEY_Device_Numa_Node"));
  EXPECT_EQ(port.properties.value("DEVPKEY_Device_Numa_Node"), "1");

  TraceTestSupport::Capture capture;
  DU::dump(std::vector<DU::Device>{port.children[1]});
  const QStringList lines = capture.texts();
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines[0], "");
  EXPECT_TRUE(lines.contains("'DEVPKEY_Device_InstanceId': '0000:01:00.1'"));
}

// The whole property maps of two devices, text for text, and every key of
// the tree is a name of the property-key table.
TEST_F(DeviceUtilsTest, PropertyTextsAndNames)
{
  ASSERT_TRUE(QDir().mkpath(m_dir.path() + "/bus/pci/drivers/e1000e"));
  ASSERT_TRUE(
    QFile::link(m_dir.path() + "/bus/pci/drivers/e1000e", m_dir.path() + "/devices/pci0000:00/0000:00:1f.6/driver"));
  const auto devices = DU::allDevices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[2].properties, (QMap<QByteArray, QString>{
                                     {"DEVPKEY_Device_InstanceId", "0000:00:1f.6"},
                                     {"DEVPKEY_Device_Parent", ""},
                                     {"DEVPKEY_Device_BusNumber", "0"},
                                     {"DEVPKEY_Device_Address", "2031622"},
                                     {"DEVPKEY_Device_LocationInfo", "PCI bus 0, device 31, function 6"},
                                     {"DEVPKEY_Device_ClassGuid", "{4D36E972-E325-11CE-BFC1-08002BE10318}"},
                                     {"DEVPKEY_Device_Service", "e1000e"},
                                     {"DEVPKEY_Device_Numa_Node", "0"},
                                   }));
  ASSERT_EQ(devices[1].children.size(), 2u);
  EXPECT_EQ(devices[1].children[0].properties,
            (QMap<QByteArray, QString>{
              {"DEVPKEY_Device_InstanceId", "0000:01:00.0"},
              {"DEVPKEY_Device_Parent", "0000:00:01.0"},
              {"DEVPKEY_Device_BusNumber", "1"},
              {"DEVPKEY_Device_Address", "0"},
              {"DEVPKEY_Device_LocationInfo", "PCI bus 1, device 0, function 0"},
              {"DEVPKEY_Device_HardwareIds", "PCI\\VEN_10DE&DEV_1B80&SUBSYS_85911043&REV_A1"},
              {"DEVPKEY_Device_ClassGuid", displayGuid},
            }));

  std::vector<const DU::Device*> pending;
  for (const auto& device : devices)
    pending.push_back(&device);
  int keys = 0;
  while (!pending.empty())
  {
    const DU::Device* device = pending.back();
    pending.pop_back();
    for (const auto& child : device->children)
      pending.push_back(&child);
    for (const QByteArray& key : device->properties.keys())
    {
      SCOPED_TRACE(key.toStdString());
      ++keys;
      ASSERT_TRUE(key.startsWith("DEVPKEY_Device_"));
      const auto named =
        DU::DevicePropertyKey::member(DU::DevicePropertyKey::Family::Device, key.mid(15).toStdString());
      EXPECT_EQ(QByteArray(DU::propertyKeyName(named)), key);
    }
  }
  EXPECT_GT(keys, 0);
}

TEST_F(DeviceUtilsTest, BusRelations)
{
  EXPECT_EQ(DU::busRelations("0000:00:01.0"), (QStringList{"0000:01:00.0", "0000:01:00.1"}));
  EXPECT_TRUE(DU::busRelations("0000:01:00.0").isEmpty());
  EXPECT_TRUE(DU::busRelations("no such device").isEmpty());
}

// The card has no link attributes and no NUMA node: both come from the root
// port above it. Unknown ids, other classes and unknown speeds give -1.
TEST_F(DeviceUtilsTest, DeviceInfoFromAncestors)
{
  const DU::DeviceInfo gpu = DU::displayDeviceInfo("0000:01:00.0");
  EXPECT_EQ(gpu.busNumber, 1);
  EXPECT_EQ(gpu.linkWidth, 16);
  EXPECT_EQ(gpu.linkSpeed, 8000);
  EXPECT_EQ(gpu.numaNode, 1);

  for (const char* id : {"0000:01:00.1", "0000:09:00.0", "0000:01:00.0 "})
  {
    SCOPED_TRACE(id);
    const DU::DeviceInfo none = DU::displayDeviceInfo(id);
    EXPECT_EQ(none.busNumber, -1);
    EXPECT_EQ(none.linkWidth, -1);
    EXPECT_EQ(none.linkSpeed, -1);
    EXPECT_EQ(none.numaNode, -1);
  }

  TraceTestSupport::Capture capture;
  const DU::DeviceInfo nic = DU::deviceInfo("0000:00:1f.6", "{4D36E972-E325-11CE-BFC1-08002BE10318}");
  EXPECT_EQ(nic.busNumber, 0);
  EXPECT_EQ(nic.linkWidth, 1);
  EXPECT_EQ(nic.linkSpeed, -1);
  EXPECT_EQ(nic.numaNode, 0);
  EXPECT_EQ(capture.texts(), QStringList{"DeviceUtils # Unknown PCIe speed 32000"});
}

TEST_F(DeviceUtilsTest, CpuList)
{
  EXPECT_EQ(DU::cpuList(0), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_TRUE(DU::cpuList(1).empty());
  TraceTestSupport::Capture capture;
  EXPECT_TRUE(DU::cpuList(7).empty());
  ASSERT_EQ(capture.texts().size(), 1);
  EXPECT_TRUE(capture.texts()[0].startsWith("NumaUtils::cpuList # "));

  writeFile(m_dir.path() + "/devices/system/node/node2/cpulist", "0-99999999\n");
  EXPECT_TRUE(DU::cpuList(2).empty());
}

TEST_F(DeviceUtilsTest, CpuLoadBetweenSamples)
{
  const QString stat = m_dir.path() + "/proc/stat";
  // user nice system idle iowait irq softirq steal guest guest_nice
  writeFile(stat, "cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3\n");
  Torvik::SystemCpuTime cpu;
  EXPECT_EQ(cpu.cpuLoad(), 0.0);
  writeFile(stat, "cpu  400 0 200 1000 100 0 0 0 50 0\n");
  // 700 units passed, 300 of them idle.
  EXPECT_NEAR(cpu.cpuLoad(), 4.0 / 7.0, 1e-9);
  cpu.reset();
  EXPECT_EQ(cpu.cpuLoad(), 0.0);

  TraceTestSupport::Capture capture;
  QFile::remove(stat);
  EXPECT_EQ(cpu.cpuLoad(), 0.0);
  ASSERT_EQ(capture.texts().size(), 1);
  EXPECT_TRUE(capture.texts()[0].startsWith("SystemCpuTime # Reading " + stat + " failed: "));
}
