// Gestra/touch/HidUsage.hpp - readable names of HID usages and the link collections of a digitizer.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace Gestra
{
  /// One link collection of a HID device, as its description gives it.
  /// Indices refer to other nodes of the same device.
  struct HidLinkCollectionNode
  {
    uint16_t linkUsage = 0;
    uint16_t linkUsagePage = 0;
    uint16_t parent = 0;
    uint16_t numberOfChildren = 0;
    uint16_t nextSibling = 0;
    uint16_t firstChild = 0;
  };

  /// The name of a usage: "X", "Y", a Digitizer usage's name, otherwise
  /// "(page name, 0xusage)".
  QString usageString(uint16_t usagePage, uint16_t usage);

  /// The usage of link collection `index`; when it is 0, the usage of the
  /// first sibling after it that has one, stored into every node of the run.
  /// The sibling indices come from the device: an index outside `nodes` or
  /// a chain that returns to a node it passed gives 0 (with an error) and
  /// changes nothing.
  uint16_t fillLinkUsage(std::vector<HidLinkCollectionNode>& nodes, uint16_t index);
}
