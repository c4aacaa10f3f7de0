// Tandel/client/replica/ReplicaObjectMap.hpp - the tables of a client replica that tie
// each monitored node and attribute to the ids it has on the node-sync stream.
//
// An object has three ids: its local id inside this process (a node's Attrix
// id, an attribute's address), the write id this client gave it when it
// introduced it to the server (every message the client sends names objects
// by write id) and the read id under which the server introduced it (every
// message the server sends names objects by read id). Nodes are also found by
// guid and by name. Every table holds the same shared item of an object.
#pragma once

#include <Tandel/sync/HolderT.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace Tandel
{
  class AttributeMonitor;
  class NodeMonitor;

  struct ReplicaByteArrayHash
  {
    size_t operator()(const QByteArray& key) const { return qHash(key); }
  };

  class ClientDocumentObjectMap
  {
  public:
    using AttributeItem = HolderT<AttributeMonitor>;
    using AttributeItemPtr = std::shared_ptr<AttributeItem>;
    using NodeItem = HolderT<NodeMonitor>;
    using NodeItemPtr = std::shared_ptr<NodeItem>;
    using NodeMonitorPtr = std::shared_ptr<NodeMonitor>;
    using AttributeMonitorPtr = std::shared_ptr<AttributeMonitor>;

    ClientDocumentObjectMap();

    // Binding. Each returns the item; a conflict with another monitor throws
    // std::invalid_argument and leaves every table as it was.
    AttributeItemPtr addItemByLocalId(uint64_t localId, const AttributeMonitorPtr& monitor);
    NodeItemPtr addItemByLocalId(uint64_t localId, const NodeMonitorPtr& monitor);
    AttributeItemPtr addItemByWriteId(uint32_t writeId, uint64_t localId, const AttributeMonitorPtr& monitor);
    NodeItemPtr addItemByWriteId(uint32_t writeId, uint64_t localId, const NodeMonitorPtr& monitor,
                                 const QByteArray& guid);
    AttributeItemPtr addItemByReadId(uint32_t readId, uint64_t localId, const AttributeMonitorPtr& monitor);
    NodeItemPtr addItemByReadId(uint32_t readId, uint64_t localId, const NodeMonitorPtr& monitor,
                                const QByteArray& guid);
    /// Lists a node under its guid before it has a write or read id.
    NodeItemPtr registerGuid(const QByteArray& guid, uint64_t localId, const NodeMonitorPtr& monitor);

    // Lookups; null when nothing is bound.
    [[nodiscard]] NodeItemPtr findNodeEntryByInt64Id(uint64_t localId) const;
    [[nodiscard]] NodeMonitorPtr findNodeMonitorById(uint64_t localId) const;
    [[nodiscard]] NodeMonitorPtr findNodeByUint32Id(uint32_t readId) const;
    [[nodiscard]] NodeItemPtr findNodeEntryByWriteId(uint32_t writeId) const;
    [[nodiscard]] NodeItemPtr findElementByGuidKey(const QByteArray& guid) const;
    [[nodiscard]] NodeMonitorPtr findFirstByName(const QByteArray& name) const;
    [[nodiscard]] AttributeItemPtr findAttributeEntryByLocalId(uint64_t localId) const;
    [[nodiscard]] AttributeItemPtr findAttributeEntryByWriteId(uint32_t writeId) const;
    [[nodiscard]] AttributeItemPtr findAttributeEntryByReadId(uint32_t readId) const;
    [[nodiscard]] AttributeMonitorPtr findAttributeMonitorById(uint64_t localId) const;
    [[nodiscard]] AttributeMonitorPtr findAttributeByUint32Id(uint32_t readId) const;

    /// Unbinds the item under the local id from its kind's three id tables and
    /// returns its monitor (null when none was bound).
    AttributeMonitorPtr removeAttributeByLocalId(uint64_t localId);
    NodeMonitorPtr removeNodeByLocalId(uint64_t localId);
    /// Removes the node from its id tables, its guid and its name entries.
    void removeNode(uint64_t localId, const QByteArray& guid);
    /// Unbinds the write ids first <= id < last of both kinds; their items
    /// keep their local and read ids.
    void releaseWriteIdRange(uint32_t first, uint32_t last);
    /// Empties every table; the write-id counter goes on.
    void clear();

    /// The next write id to hand out (from 1; shared by nodes and attributes).
    [[nodiscard]] uint32_t nextWriteId() const { return m_nextWriteId; }
    /// Returns the next write id and counts it as given.
    uint32_t takeWriteId() { return m_nextWriteId++; }

    template <typename Key, typename Value>
    using Table =
      std::unordered_map<Key, Value,
                         std::conditional_t<std::is_same_v<Key, QByteArray>, ReplicaByteArrayHash, std::hash<Key>>>;

    // The tables, for iteration by the replica (a full download walks copies).
    const Table<uint64_t, AttributeItemPtr>& attributesByLocalId() const { return m_attributesByLocalId; }
    const Table<uint64_t, NodeItemPtr>& nodesByLocalId() const { return m_nodesByLocalId; }
    [[nodiscard]] size_t nodeNameEntryCount() const { return m_nodesByName.size(); }
    [[nodiscard]] size_t guidCount() const { return m_nodesByGuid.size(); }
    [[nodiscard]] size_t nodeWriteIdCount() const { return m_nodesByWriteId.size(); }
    [[nodiscard]] size_t attributeWriteIdCount() const { return m_attributesByWriteId.size(); }

  private:
    void addNameEntry(const NodeMonitorPtr& monitor);
    void removeNameEntries(const NodeMonitorPtr& monitor);

    Table<uint64_t, AttributeItemPtr> m_attributesByLocalId;
    Table<uint32_t, AttributeItemPtr> m_attributesByWriteId;
    Table<uint32_t, AttributeItemPtr> m_attributesByReadId;
    Table<uint64_t, NodeItemPtr> m_nodesByLocalId;
    Table<uint32_t, NodeItemPtr> m_nodesByWriteId;
    Table<uint32_t, NodeItemPtr> m_nodesByReadId;
    Table<QByteArray, NodeItemPtr> m_nodesByGuid;
    std::unordered_multimap<QByteArray, NodeMonitorPtr, ReplicaByteArrayHash> m_nodesByName;
    uint32_t m_nextWriteId = 1;
  };
} // namespace Tandel
