// Tandel/client/replica/MonitorNode.cpp - node monitors of the client replica: guids,
// introduction of subtrees, and local deletes and host changes turned into
// sync messages and document-monitor events.
#include <Tandel/client/replica/MonitorNode.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/client/replica/MonitorAttribute.hpp>
#include <Tandel/elements/AttributeGroups.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>

#include <Attrix/Attribute.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QTimer>

#include <atomic>

namespace Tandel
{
  namespace
  {
    // Atomic, so the count can be read while monitors are created or destroyed on another thread.
    std::atomic<uint32_t> liveNodeMonitors{0};
  }

  NodeMonitor::NodeMonitor(DocumentConnectionInternal* replica, const QByteArray& guid, const QByteArray& name)
    : m_replica(replica), m_guid(guid), m_name(name)
  {
    ++liveNodeMonitors;
  }

  // m_node is still set only if the element outlives its monitor, because nodeDeleted() clears it.
  // The second removal repeats the flag test from monitor(): the host-change listener was added
  // only when bit 0 of the flags was clear, and its id is taken to be m_listenerId + 1. The two
  // add calls must therefore stay adjacent.
  NodeMonitor::~NodeMonitor()
  {
    --liveNodeMonitors;
    if (m_node && m_listenerId != -1)
    {
      m_node->removeListener(m_listenerId);
      if (!(m_node->flags() & 1u))
        m_node->removeListener(m_listenerId + 1);
    }
    if (m_node)
      ClientTransaction::clearTransactionEndCallback(m_node);
  }

  uint32_t NodeMonitor::totalNodeMonitorCount() { return liveNodeMonitors.load(); }

  // Binds the monitor to its element. The guid is registered before anything is introduced, and
  // the element is introduced before its children, so the server hears of a parent first. The
  // recursion through monitorAttribute() and monitorChild() then covers the whole subtree.
  void NodeMonitor::monitor(Element* element, bool introduce, std::optional<int64_t> hostId)
  {
    m_node = element;
    m_nodeId = element->id();
    if (m_replica && m_replica->elementFactory())
      m_typeId = m_replica->elementFactory()->typeId(element);
    // An explicit host id wins, for an element that is not under its intended host yet. Otherwise
    // the current host's id is used, and 0 stands for no host.
    m_hostId = hostId ? *hostId : (element->host() ? element->host()->id() : 0);
    if (m_guid.isEmpty())
      m_guid = generateUuid();
    if (!m_replica)
      return;
    m_replica->objectMap().registerGuid(m_guid, uint64_t(m_nodeId), shared_from_this());
    if (DocumentConnection* handle = m_replica->hostConnection())
      element->initialize(*handle);
    if (introduce)
      m_replica->localNodeIntroduce(shared_from_this());
    if (m_replica->isComplete())
    {
      DocumentConnectionInternal* replica = m_replica;
      // The added event waits for the end of the transaction. The callback holds a bare element
      // pointer, so both the destructor and nodeDeleted() clear it before that pointer can go
      // stale.
      ClientTransaction::onTransactionEnd(element, 0,
                                          [replica, element] { replica->documentMonitor().raiseNodeAdded(*element); });
    }
    // The listeners hold the monitor weakly. A strong pointer stored in the element would keep the
    // monitor alive for as long as the element exists.
    std::weak_ptr<NodeMonitor> weak = shared_from_this();
    m_listenerId = element->addListener(
      [weak] {
        if (auto self = weak.lock())
          self->nodeDeleted();
      },
      Attrix::Attribute::DELETE_ROLE);
    if (!(element->flags() & 1u))
      element->addListener(
        [weak] {
          if (auto self = weak.lock())
            self->hostChanged();
        },
        Attrix::Attribute::HOST_CHANGE_ROLE);
    element->onAttributeAdded().addListener([weak](Attrix::Attribute* child) {
      auto self = weak.lock();
      if (!self || !self->m_node)
        return;
      // Any child counts, also one that is not monitored.
      if (self->m_replica)
        self->m_replica->noteChange();
      if (auto* childElement = dynamic_cast<Element*>(child))
        self->monitorChild(childElement, true);
    });
    const auto children = element->attributes();
    for (const auto& child : children)
      monitorAttribute(child.second, introduce);
  }

  // Picks the kind of monitor for one child. Skipped are "id", names that begin with ".local",
  // names the type's attribute groups ignore, and attributes with an owner shorthand. Child
  // elements get a node monitor, supported vectors a container monitor, and the rest a simple one.
  void NodeMonitor::monitorAttribute(Attrix::Attribute* attribute, bool introduce)
  {
    const QByteArray& name = attribute->name();
    if (name == "id" || name.startsWith(".local"))
      return;
    if (m_replica && m_replica->elementFactory() && !m_typeId.isEmpty())
      if (AttributeGroupsPtr groups = m_replica->elementFactory()->findAttributeGroupsForType(m_typeId))
        if (groups->ignoredAttributes().contains(name))
          return;
    if (attribute->ownerShorthand())
      return;
    if (auto* element = dynamic_cast<Element*>(attribute))
    {
      monitorChild(element, introduce);
      return;
    }
    if (AttributeMonitorVectorContainer::isSupported(attribute))
    {
      auto container = std::make_shared<AttributeMonitorVectorContainer>(m_replica);
      container->monitor(attribute, introduce);
      return;
    }
    auto simple = std::make_shared<AttributeMonitorSimple>(m_replica);
    simple->monitor(shared_from_this(), attribute, introduce);
  }

  // The id lookup makes this safe to call twice for one child, for example from the
  // attribute-added listener after NodeTransaction::addNode() has already listed the element. The
  // monitor enters the object map before monitor() runs, so that lookups made during the
  // introduction find it. The empty guid makes monitor() generate one.
  void NodeMonitor::monitorChild(Element* child, bool introduce)
  {
    if (!m_replica || m_replica->objectMap().findNodeMonitorById(uint64_t(child->id())))
      return;
    auto monitor = std::make_shared<NodeMonitor>(m_replica, QByteArray(), child->name());
    m_replica->objectMap().addItemByLocalId(uint64_t(child->id()), monitor);
    monitor->monitor(child, introduce);
  }

  // Sends the element first, then its children. A child element that has no monitor yet gets one
  // and is introduced that way, while an attribute without a monitor is passed over. Attribute
  // monitors are looked up by the attribute's address.
  void NodeMonitor::introduce()
  {
    if (!m_replica || !m_node)
      return;
    m_replica->localNodeIntroduce(shared_from_this());
    const auto children = m_node->attributes();
    for (const auto& entry : children)
    {
      Attrix::Attribute* child = entry.second;
      if (auto* element = dynamic_cast<Element*>(child))
      {
        if (auto monitor = m_replica->objectMap().findNodeMonitorById(uint64_t(element->id())))
          monitor->introduce();
        else
          monitorChild(element, true);
        continue;
      }
      if (auto monitor = m_replica->objectMap().findAttributeMonitorById(uint64_t(reinterpret_cast<uintptr_t>(child))))
        monitor->introduce();
    }
  }

  // Compares the host with the last known one, so an event that leaves the host the same only
  // counts as a change. For a move from host 7 to host 9, the document monitor is told 7 as the
  // previous host, the server is sent 9, and m_hostId becomes 9 last. Until then hostId() still
  // answers 7.
  void NodeMonitor::hostChanged()
  {
    if (!m_node)
      return;
    if (m_replica)
      m_replica->noteChange();
    const int64_t newHostId = m_node->host() ? m_node->host()->id() : 0;
    if (newHostId == m_hostId)
      return;
    const int64_t previous = m_hostId;
    if (m_replica)
    {
      m_replica->documentMonitor().raiseNodeReparented(*m_node, previous);
      if (!m_replica->blockChangeTransmission() && !m_echoGuard)
        m_replica->localNodeHostChanged(shared_from_this(), newHostId);
    }
    m_hostId = newHostId;
  }

  void NodeMonitor::nodeDeleted()
  {
    // Holds the monitor through the calls below, which may drop the object map's reference to it.
    std::shared_ptr<NodeMonitor> self = shared_from_this();
    // The node's children are gone already; all that is left of its
    // destruction is leaving its host's list, and nothing can read the tree
    // in between.
    if (m_replica)
      m_replica->noteChange();
    if (m_node)
      ClientTransaction::clearTransactionEndCallback(m_node);
    // From here on only the copies kept in the monitor (guid, type id, name, host id) are used,
    // since the element is being destroyed. Clearing m_node also stops the destructor from
    // touching it.
    m_node = nullptr;
    m_listenerId = -1;
    if (!m_replica)
      return;
    // A mark of 0 means that deleteFromServer() did not set one, so the guid is recorded as
    // deleted here.
    if (!m_replica->suppressingLocalDeleteEcho() && m_deletedMark == 0)
      m_replica->addDeletedNodeId(m_guid);
    // While echoes are suppressed, the links are just erased. Otherwise the delete is sent, unless
    // transmission is blocked or the server ordered it.
    if (m_replica->suppressingLocalDeleteEcho())
      m_replica->eraseAllLinks(self);
    else if (!m_replica->blockChangeTransmission() && !m_echoGuard)
      m_replica->localNodeDeleted(self);
    const std::type_index* type =
      m_replica->elementFactory() ? m_replica->elementFactory()->typeIndex(m_typeId) : nullptr;
    if (type)
      m_replica->documentMonitor().raiseNodeDeleted(*type, m_name, m_hostId);
    else
      Torvik::Trace::error("NodeMonitor # Failed to find typeid for \"%s\"", m_typeId.constData());
    keepAliveUntilLater();
  }

  // The empty task exists only for its captured pointer: the monitor lives at least until the task
  // is discarded. Without an executor, a 10 ms timer does the same, which needs a running event
  // loop in this thread.
  void NodeMonitor::keepAliveUntilLater()
  {
    std::shared_ptr<NodeMonitor> self = shared_from_this();
    std::shared_ptr<MainThreadExecutor> executor = m_replica ? m_replica->mainThreadExecutor() : nullptr;
    if (executor)
      executor->add([self] {});
    else
      QTimer::singleShot(10, [self] {});
  }

  // Deleting the element runs nodeDeleted() through the delete listener, so the mark and the guard
  // must be set before the delete. The local pointer keeps the monitor alive for the writes that
  // follow it.
  void NodeMonitor::deleteFromServer(int deletedMark)
  {
    m_deletedMark = deletedMark;
    m_echoGuard = true;
    std::shared_ptr<NodeMonitor> self = shared_from_this();
    Element* node = m_node;
    delete node;
    m_node = nullptr;
    m_echoGuard = false;
  }
} // namespace Tandel
