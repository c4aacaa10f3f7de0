#include <Gestra/touch/HidUsage.hpp>

#include <Torvik/log/Trace.hpp>

#include <vector>

namespace Gestra
{
  namespace
  {
    QString hidHex(unsigned value) { return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')); }

    const char* hidDigitizerUsageName(uint16_t usage)
    {
      switch (usage)
      {
      case 0x01:
        return "Digitizer";
      case 0x02:
        return "Pen";
      case 0x03:
        return "Light pen";
      case 0x04:
        return "Touch screen";
      case 0x05:
        return "Touch pad";
      case 0x06:
        return "White board";
      case 0x0E:
        return "Configuration";
      case 0x20:
        return "Stylus";
      case 0x21:
        return "Puck";
      case 0x22:
        return "Finger";
      case 0x23:
        return "Device settings";
      case 0x30:
        return "Tip pressure";
      case 0x31:
        return "Barrel pressure";
      case 0x32:
        return "In range";
      case 0x33:
        return "Touch";
      case 0x34:
        return "Untouch";
      case 0x35:
        return "Tap";
      case 0x36:
        return "Quality";
      case 0x37:
        return "Data valid";
      case 0x3C:
        return "Invert";
      case 0x3D:
        return "X tilt";
      case 0x3E:
        return "Y tilt";
      case 0x3F:
        return "Azimuth";
      case 0x40:
        return "Altitude";
      case 0x41:
        return "Twist";
      case 0x42:
        return "Tip switch";
      case 0x43:
        return "Secondary tip switch";
      case 0x44:
        return "Barrel switch";
      case 0x45:
        return "Eraser";
      case 0x46:
        return "Tablet pick";
      case 0x47:
        return "Confidence";
      case 0x48:
        return "Width";
      case 0x49:
        return "Height";
      case 0x51:
        return "Contact ID";
      case 0x52:
        return "Device mode";
      case 0x53:
        return "Device ID";
      case 0x54:
        return "Contact count";
      case 0x55:
        return "Contact count max";
      case 0x56:
        return "Scan time";
      default:
        return nullptr;
      }
    }
  }

  QString usageString(uint16_t usagePage, uint16_t usage)
  {
    if (usagePage == 0x01 && usage == 0x30)
      return QStringLiteral("X");
    if (usagePage == 0x01 && usage == 0x31)
      return QStringLiteral("Y");
    if (usagePage == 0x0D)
    {
      if (const char* name = hidDigitizerUsageName(usage))
        return QString::fromLatin1(name);
    }
    QString page;
    if (usagePage == 0x01)
      page = QStringLiteral("Generic");
    else if (usagePage == 0x0D)
      page = QStringLiteral("Digitizer");
    else if (usagePage >= 0xFF00)
      page = QStringLiteral("0x%1 [vendor]").arg(hidHex(usagePage));
    else
      page = QStringLiteral("0x%1").arg(hidHex(usagePage));
    return QStringLiteral("(%2, 0x%1)").arg(hidHex(usage), page);
  }

  uint16_t fillLinkUsage(std::vector<HidLinkCollectionNode>& nodes, uint16_t index)
  {
    // Walks the run of siblings without usage in a loop; each node may be
    // passed once, so a device's cyclic chain ends instead of recursing.
    std::vector<uint16_t> run;
    std::vector<bool> passed(nodes.size(), false);
    uint16_t current = index;
    uint16_t usage = 0;
    for (;;)
    {
      if (current >= nodes.size())
      {
        Torvik::Trace::error("fillLinkUsage # link collection index %u is outside the %zu nodes", unsigned(current),
                             nodes.size());
        return 0;
      }
      if (passed[current])
      {
        Torvik::Trace::error("fillLinkUsage # the sibling chain from link collection %u returns to %u", unsigned(index),
                             unsigned(current));
        return 0;
      }
      passed[current] = true;
      const HidLinkCollectionNode& node = nodes[current];
      if (node.linkUsage != 0)
      {
        usage = node.linkUsage;
        break;
      }
      if (node.nextSibling == 0)
        return 0;
      run.push_back(current);
      current = node.nextSibling;
    }
    for (uint16_t i : run)
      nodes[i].linkUsage = usage;
    return usage;
  }
}
