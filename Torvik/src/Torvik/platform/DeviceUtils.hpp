// Torvik/platform/DeviceUtils.hpp - the machine's devices, their PCIe link and NUMA
// placement, and the processors of a NUMA node.
//
// On Linux the devices are those of the PCI bus as sysfs shows them under
// <sysfs root>/bus/pci/devices; the NUMA nodes come from
// <sysfs root>/devices/system/node. Both roots can be moved (setSysfsRoot,
// setProcRoot) so that a fixture tree stands in for the machine.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <vector>

class QStringList;

namespace Torvik::DeviceUtils
{
  /// A device with its properties as text and the devices whose parent it is.
  struct Device
  {
    QMap<QByteArray, QString> properties;
    std::vector<Device> children;
  };

  /// PCIe link and NUMA placement of a device; -1 where no value was found.
  struct DeviceInfo
  {
    int busNumber = -1;
    /// Maximum link width in lanes.
    int linkWidth = -1;
    /// Maximum link speed in megatransfers per second (2500, 5000, 8000, 16000).
    int linkSpeed = -1;
    int numaNode = -1;
  };

  /// The root of the sysfs tree read by these functions (and by the serial
  /// port list); "/sys" unless set.
  QString sysfsRoot();
  void setSysfsRoot(const QString& root);
  /// The root of the proc tree read by SystemCpuTime; "/proc" unless set.
  QString procRoot();
  void setProcRoot(const QString& root);

  /// The tree of all present devices. Each device carries at least
  /// "DEVPKEY_Device_InstanceId" (the PCI address, such as 0000:00:02.0) and
  /// "DEVPKEY_Device_Parent" (empty for a device at the top).
  std::vector<Device> allDevices();
  /// The properties of the device at `devicePath` (a folder of the sysfs
  /// PCI device tree), named as the system's device-property keys.
  QMap<QByteArray, QString> parseProperties(const QString& devicePath);
  /// The instance ids of the present devices on the bus behind the device
  /// `instanceId` (a bridge's subordinate devices); empty for others.
  QStringList busRelations(const QString& instanceId);
  /// The placement of the present device of the setup class `classGuid`
  /// (the braced class GUID; the display-adapter class and the other PCI
  /// base classes of the system are known) whose instance id equals
  /// `instanceId`. Missing fields are taken from the nearest ancestor that
  /// has them.
  DeviceInfo deviceInfo(const QString& instanceId, const QString& classGuid);
  /// `deviceInfo` with the display-adapter class.
  DeviceInfo displayDeviceInfo(const QString& instanceId);
  /// The processor numbers of NUMA node `node`, ascending; empty (logged)
  /// when the node does not exist.
  std::vector<int> cpuList(int node);
  /// Logs a device tree, one line per property.
  void dump(const std::vector<Device>& devices);
  void dump();
}
