// Tandel/client/MonitorAttribute.cpp - attribute monitors of the client replica.
#include <Tandel/client/MonitorAttribute.hpp>

#include <Attrix/Attribute.hpp>

#include <atomic>

namespace Tandel
{
  namespace
  {
    std::atomic<uint32_t> liveAttributeMonitors{0};
  }

  AttributeMonitor::AttributeMonitor(DocumentConnectionInternal* replica) : m_replica(replica)
  {
    ++liveAttributeMonitors;
  }

  AttributeMonitor::~AttributeMonitor()
  {
    --liveAttributeMonitors;
  }

  QByteArray AttributeMonitor::attributeName() const
  {
    return m_attribute ? m_attribute->name() : QByteArray();
  }

  uint32_t AttributeMonitor::totalAttributeMonitorCount()
  {
    return liveAttributeMonitors.load();
  }
} // namespace Tandel
