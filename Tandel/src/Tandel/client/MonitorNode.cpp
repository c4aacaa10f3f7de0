// Tandel/client/MonitorNode.cpp - node monitors of the client replica.
#include <Tandel/client/MonitorNode.hpp>

#include <atomic>

namespace Tandel
{
  namespace
  {
    std::atomic<uint32_t> liveNodeMonitors{0};
  }

  NodeMonitor::NodeMonitor(DocumentConnectionInternal* replica, const QByteArray& guid, const QByteArray& name)
    : m_replica(replica), m_guid(guid), m_name(name)
  {
    ++liveNodeMonitors;
  }

  NodeMonitor::~NodeMonitor()
  {
    --liveNodeMonitors;
  }

  uint32_t NodeMonitor::totalNodeMonitorCount()
  {
    return liveNodeMonitors.load();
  }
} // namespace Tandel
