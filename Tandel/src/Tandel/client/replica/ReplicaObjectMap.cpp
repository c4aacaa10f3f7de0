// Tandel/client/replica/ReplicaObjectMap.cpp - binding and lookups of the replica's id
// tables.
#include <Tandel/client/replica/ReplicaObjectMap.hpp>

#include <Tandel/client/replica/MonitorNode.hpp>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Indexes the replica's nodes and attributes by several ids, so that a monitor can be found
    // from whichever id a caller has. Each object has one shared item that holds its monitor and
    // its write and read ids; the local, write, read and guid tables point to that same item,
    // while the name table points to the monitor directly. Binding first looks for an item under
    // the local id and extends it, and an id already taken by a different monitor throws
    // std::invalid_argument. Lookups return null for an unknown id. Removal has to undo the
    // entries in the several tables together.
    template <typename Table>
    void startSmall(Table& table)
    {
      // With a load factor of 1.0 and at least eight buckets, a table takes eight entries before
      // it has to grow.
      table.max_load_factor(1.0f);
      table.rehash(8);
    }

    // Returns an empty value for a missing key, which is a null pointer for these tables. Unlike
    // operator[], it leaves no entry behind.
    template <typename Table>
    typename Table::mapped_type find(const Table& table, const typename Table::key_type& key)
    {
      auto it = table.find(key);
      return it == table.end() ? typename Table::mapped_type() : it->second;
    }

    /// The shared steps of binding by write or read id: `byId` is the table of
    /// that id, `field` the item's member that holds it.
    template <typename Monitor, typename ByLocal, typename ById>
    std::shared_ptr<HolderT<Monitor>> bind(ByLocal& byLocal, ById& byId, uint32_t id, uint64_t localId,
                                           const std::shared_ptr<Monitor>& monitor, uint32_t HolderT<Monitor>::* field,
                                           const char* idConflict, const char* localConflict, bool* alreadyBound)
    {
      *alreadyBound = false;
      // A repeated binding of the same id and monitor returns the existing item unchanged; the
      // local id is not compared in that case.
      auto existing = byId.find(id);
      if (existing != byId.end())
      {
        if (existing->second->item != monitor)
          throw std::invalid_argument(idConflict);
        *alreadyBound = true;
        return existing->second;
      }
      using Item = HolderT<Monitor>;
      // Reusing the local item is what joins the ids. If a monitor was added under local id 40 and
      // is then bound to write id 7 and read id 9, all three tables lead to one item with writeId
      // 7 and readId 9. Both conflict checks throw before any table is changed.
      std::shared_ptr<Item> item = find(byLocal, localId);
      if (item && item->item != monitor)
        throw std::invalid_argument(localConflict);
      if (!item)
      {
        item = std::make_shared<Item>();
        item->item = monitor;
        byLocal.emplace(localId, item);
      }
      // The id is stored in the item as well as in the table, because removal starts from the
      // local id and needs the item to find its other entries.
      item.get()->*field = id;
      byId[id] = item;
      return item;
    }
  } // namespace

  ClientDocumentObjectMap::ClientDocumentObjectMap()
  {
    startSmall(m_attributesByLocalId);
    startSmall(m_attributesByWriteId);
    startSmall(m_attributesByReadId);
    startSmall(m_nodesByLocalId);
    startSmall(m_nodesByWriteId);
    startSmall(m_nodesByReadId);
    startSmall(m_nodesByGuid);
    startSmall(m_nodesByName);
  }

  // Adding the same pair again returns the existing item, so callers may repeat it; another
  // monitor under the same local id throws. A new item has no write or read id until one of the
  // bind paths finds it here.
  ClientDocumentObjectMap::AttributeItemPtr
  ClientDocumentObjectMap::addItemByLocalId(uint64_t localId, const AttributeMonitorPtr& monitor)
  {
    AttributeItemPtr item = find(m_attributesByLocalId, localId);
    if (item)
    {
      if (item->item != monitor)
        throw std::invalid_argument("addItemByLocalId");
      return item;
    }
    item = std::make_shared<AttributeItem>();
    item->item = monitor;
    m_attributesByLocalId.emplace(localId, item);
    return item;
  }

  ClientDocumentObjectMap::NodeItemPtr ClientDocumentObjectMap::addItemByLocalId(uint64_t localId,
                                                                                 const NodeMonitorPtr& monitor)
  {
    NodeItemPtr item = find(m_nodesByLocalId, localId);
    if (item)
    {
      if (item->item != monitor)
        throw std::invalid_argument("addItemByLocalId");
      return item;
    }
    item = std::make_shared<NodeItem>();
    item->item = monitor;
    m_nodesByLocalId.emplace(localId, item);
    return item;
  }

  ClientDocumentObjectMap::AttributeItemPtr
  ClientDocumentObjectMap::addItemByWriteId(uint32_t writeId, uint64_t localId, const AttributeMonitorPtr& monitor)
  {
    bool bound = false;
    // The local-id conflict shares its text with the read-id path.
    return bind<AttributeMonitor>(m_attributesByLocalId, m_attributesByWriteId, writeId, localId, monitor,
                                  &AttributeItem::writeId, "addItemByWriteId", "addItemByReadId B", &bound);
  }

  // Binds the write id, then makes the node reachable by guid and name. If the binding throws, the
  // guid and name tables stay untouched.
  ClientDocumentObjectMap::NodeItemPtr ClientDocumentObjectMap::addItemByWriteId(uint32_t writeId, uint64_t localId,
                                                                                 const NodeMonitorPtr& monitor,
                                                                                 const QByteArray& guid)
  {
    bool bound = false;
    NodeItemPtr item = bind<NodeMonitor>(m_nodesByLocalId, m_nodesByWriteId, writeId, localId, monitor,
                                         &NodeItem::writeId, "addItemByWriteId", "addItemByReadId B", &bound);
    // Assignment replaces whatever the guid pointed to before, whereas registerGuid throws if the
    // guid belongs to another monitor.
    m_nodesByGuid[guid] = item;
    addNameEntry(monitor);
    return item;
  }

  ClientDocumentObjectMap::AttributeItemPtr ClientDocumentObjectMap::addItemByReadId(uint32_t readId, uint64_t localId,
                                                                                     const AttributeMonitorPtr& monitor)
  {
    bool bound = false;
    return bind<AttributeMonitor>(m_attributesByLocalId, m_attributesByReadId, readId, localId, monitor,
                                  &AttributeItem::readId, "addItemByReadId A", "addItemByReadId B", &bound);
  }

  // The counterpart of the write id path, with the same item, guid and name handling. A node that
  // was bound by write id before gets its read id added to that item.
  ClientDocumentObjectMap::NodeItemPtr ClientDocumentObjectMap::addItemByReadId(uint32_t readId, uint64_t localId,
                                                                                const NodeMonitorPtr& monitor,
                                                                                const QByteArray& guid)
  {
    bool bound = false;
    NodeItemPtr item = bind<NodeMonitor>(m_nodesByLocalId, m_nodesByReadId, readId, localId, monitor, &NodeItem::readId,
                                         "addItemByReadId A2", "addItemByReadId B2", &bound);
    m_nodesByGuid[guid] = item;
    addNameEntry(monitor);
    return item;
  }

  // Makes a node known by guid before it has a write or read id. A guid that is already registered
  // for this monitor returns its item at once, without looking at `localId`.
  ClientDocumentObjectMap::NodeItemPtr ClientDocumentObjectMap::registerGuid(const QByteArray& guid, uint64_t localId,
                                                                             const NodeMonitorPtr& monitor)
  {
    NodeItemPtr item = find(m_nodesByGuid, guid);
    if (item)
    {
      if (item->item != monitor)
        throw std::invalid_argument("Guid already present in map");
      return item;
    }
    // The guid is new, but the node may already have an item under its local id. That item is
    // reused, so that ids bound later show up under the guid as well.
    item = find(m_nodesByLocalId, localId);
    if (item && item->item != monitor)
      throw std::invalid_argument("Guid already present in map B");
    if (!item)
    {
      item = std::make_shared<NodeItem>();
      item->item = monitor;
      m_nodesByLocalId.emplace(localId, item);
    }
    m_nodesByGuid.emplace(guid, item);
    addNameEntry(monitor);
    return item;
  }

  ClientDocumentObjectMap::NodeItemPtr ClientDocumentObjectMap::findNodeEntryByInt64Id(uint64_t localId) const
  {
    return find(m_nodesByLocalId, localId);
  }

  ClientDocumentObjectMap::NodeMonitorPtr ClientDocumentObjectMap::findNodeMonitorById(uint64_t localId) const
  {
    NodeItemPtr item = find(m_nodesByLocalId, localId);
    return item ? item->item : NodeMonitorPtr();
  }

  // Looks in the table of read ids; findNodeMonitorById is the one that takes local ids.
  ClientDocumentObjectMap::NodeMonitorPtr ClientDocumentObjectMap::findNodeByUint32Id(uint32_t readId) const
  {
    NodeItemPtr item = find(m_nodesByReadId, readId);
    return item ? item->item : NodeMonitorPtr();
  }

  ClientDocumentObjectMap::NodeItemPtr ClientDocumentObjectMap::findNodeEntryByWriteId(uint32_t writeId) const
  {
    return find(m_nodesByWriteId, writeId);
  }

  ClientDocumentObjectMap::NodeItemPtr ClientDocumentObjectMap::findElementByGuidKey(const QByteArray& guid) const
  {
    return find(m_nodesByGuid, guid);
  }

  // Names need not be unique. If several nodes share one, any of them may be returned, so callers
  // must not depend on which.
  ClientDocumentObjectMap::NodeMonitorPtr ClientDocumentObjectMap::findFirstByName(const QByteArray& name) const
  {
    auto it = m_nodesByName.find(name);
    return it == m_nodesByName.end() ? NodeMonitorPtr() : it->second;
  }

  ClientDocumentObjectMap::AttributeItemPtr ClientDocumentObjectMap::findAttributeEntryByLocalId(uint64_t localId) const
  {
    return find(m_attributesByLocalId, localId);
  }

  ClientDocumentObjectMap::AttributeItemPtr ClientDocumentObjectMap::findAttributeEntryByWriteId(uint32_t writeId) const
  {
    return find(m_attributesByWriteId, writeId);
  }

  ClientDocumentObjectMap::AttributeItemPtr ClientDocumentObjectMap::findAttributeEntryByReadId(uint32_t readId) const
  {
    return find(m_attributesByReadId, readId);
  }

  ClientDocumentObjectMap::AttributeMonitorPtr ClientDocumentObjectMap::findAttributeMonitorById(uint64_t localId) const
  {
    AttributeItemPtr item = find(m_attributesByLocalId, localId);
    return item ? item->item : AttributeMonitorPtr();
  }

  ClientDocumentObjectMap::AttributeMonitorPtr ClientDocumentObjectMap::findAttributeByUint32Id(uint32_t readId) const
  {
    AttributeItemPtr item = find(m_attributesByReadId, readId);
    return item ? item->item : AttributeMonitorPtr();
  }

  // Removes the attribute from all three attribute tables and returns its monitor, or null if the
  // local id is unknown.
  ClientDocumentObjectMap::AttributeMonitorPtr ClientDocumentObjectMap::removeAttributeByLocalId(uint64_t localId)
  {
    auto it = m_attributesByLocalId.find(localId);
    if (it == m_attributesByLocalId.end())
      return AttributeMonitorPtr();
    // This copy keeps the item alive after the last table entry is erased, since its ids and
    // monitor are still read below.
    AttributeItemPtr item = it->second;
    // Only the entries that still name this item go: an id may have been
    // released and given to another object since.
    auto byWrite = m_attributesByWriteId.find(item->writeId);
    if (byWrite != m_attributesByWriteId.end() && byWrite->second == item)
      m_attributesByWriteId.erase(byWrite);
    // The comparison also covers an item without a read id: whatever is found under its stored
    // value belongs to another item and stays.
    auto byRead = m_attributesByReadId.find(item->readId);
    if (byRead != m_attributesByReadId.end() && byRead->second == item)
      m_attributesByReadId.erase(byRead);
    m_attributesByLocalId.erase(it);
    return item->item;
  }

  // Clears the local, write and read id entries but leaves guid and name in place. removeNode is
  // the complete removal.
  ClientDocumentObjectMap::NodeMonitorPtr ClientDocumentObjectMap::removeNodeByLocalId(uint64_t localId)
  {
    auto it = m_nodesByLocalId.find(localId);
    if (it == m_nodesByLocalId.end())
      return NodeMonitorPtr();
    NodeItemPtr item = it->second;
    // As with attributes, an entry goes only if it still points to this item. After
    // releaseWriteIdRange the stored id is 0 and the released id may already belong to another
    // node.
    auto byWrite = m_nodesByWriteId.find(item->writeId);
    if (byWrite != m_nodesByWriteId.end() && byWrite->second == item)
      m_nodesByWriteId.erase(byWrite);
    auto byRead = m_nodesByReadId.find(item->readId);
    if (byRead != m_nodesByReadId.end() && byRead->second == item)
      m_nodesByReadId.erase(byRead);
    m_nodesByLocalId.erase(it);
    return item->item;
  }

  void ClientDocumentObjectMap::removeNode(uint64_t localId, const QByteArray& guid)
  {
    NodeMonitorPtr removed = removeNodeByLocalId(localId);
    // The guid entry goes even if the local id was unknown. The name entries need the removed
    // monitor, because they are found through its name.
    m_nodesByGuid.erase(guid);
    if (removed)
      removeNameEntries(removed);
  }

  // Releases the half-open range from `first` up to but not including `last`: 10 and 13 release
  // 10, 11 and 12, and equal bounds release nothing. The items stay reachable by their other ids.
  void ClientDocumentObjectMap::releaseWriteIdRange(uint32_t first, uint32_t last)
  {
    for (uint32_t id = first; id < last; ++id)
    {
      auto attribute = m_attributesByWriteId.find(id);
      if (attribute != m_attributesByWriteId.end())
      {
        // Resetting the stored id has to come before the erase, which invalidates the iterator. A
        // later removal then no longer looks under the released id.
        attribute->second->writeId = 0;
        m_attributesByWriteId.erase(attribute);
      }
      // Both tables are checked for each id, so one call covers attributes and nodes alike.
      auto node = m_nodesByWriteId.find(id);
      if (node != m_nodesByWriteId.end())
      {
        node->second->writeId = 0;
        m_nodesByWriteId.erase(node);
      }
    }
  }

  // Empties all eight tables. Items and monitors that are still shared elsewhere live on, but can
  // no longer be found here.
  void ClientDocumentObjectMap::clear()
  {
    m_attributesByLocalId.clear();
    m_attributesByWriteId.clear();
    m_attributesByReadId.clear();
    m_nodesByLocalId.clear();
    m_nodesByWriteId.clear();
    m_nodesByReadId.clear();
    m_nodesByGuid.clear();
    m_nodesByName.clear();
  }

  // The same node comes here once for its guid, its write id and its read id, so the entries of
  // that name are searched first and a monitor is entered once. Different monitors with equal
  // names are kept side by side.
  void ClientDocumentObjectMap::addNameEntry(const NodeMonitorPtr& monitor)
  {
    const QByteArray& name = monitor->name();
    auto range = m_nodesByName.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == monitor)
        return;
    m_nodesByName.emplace(name, monitor);
  }

  // Searches under the monitor's present name, so it finds the entry only if the name is the same
  // as when addNameEntry ran. Other nodes with that name keep their entries.
  void ClientDocumentObjectMap::removeNameEntries(const NodeMonitorPtr& monitor)
  {
    auto range = m_nodesByName.equal_range(monitor->name());
    for (auto it = range.first; it != range.second;)
      it = it->second == monitor ? m_nodesByName.erase(it) : std::next(it);
  }
} // namespace Tandel
