// Tandel/sync/HolderT.hpp - the id tables of a document connection: the numbers a
// client uses for nodes and attributes (read ids) and the numbers the server
// gave them towards that client (write ids), bound to the server's objects.
//
// A client and the server number the items of a document independently. A
// table keeps one `HolderT` per item it knows, listed under the item's 64-bit
// server id, its write id and its read id (nodes also under their guid and
// name). Every document connection owns one table of each kind, and so does
// every validated transaction for the items it introduces.
#pragma once

#include <Tandel/base/GuidTable.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>

#include <cstdint>
#include <memory>
#include <vector>

namespace Tandel
{
  class ServerAttribute;
  class ServerNode;

  /// One binding; shared by every map that lists it and keeps its item alive.
  template <typename Item>
  struct HolderT
  {
    std::shared_ptr<Item> item;
    /// The client's number for the item; 0 = none.
    uint32_t readId = 0;
    /// The server's number for the item towards this client; 0 = none.
    uint32_t writeId = 0;
    /// Read ids bound before `readId`; they stay valid.
    std::vector<uint32_t> earlierReadIds;
    /// Write ids bound before `writeId`; they stay valid.
    std::vector<uint32_t> earlierWriteIds;
  };

  /// The three maps of one kind of item. Binding refuses (std::invalid_argument,
  /// nothing changed) a number already bound to another item, another item
  /// under the same server id, a null item and the number 0.
  template <typename Item>
  class IdTableT
  {
  public:
    using Holder = HolderT<Item>;
    using HolderPtr = std::shared_ptr<Holder>;

    /// Binds `readId` to the item with server id `id`; returns its holder. The
    /// same binding again returns the existing holder; a second read id of the
    /// same item keeps the first one usable.
    HolderPtr addItemByReadId(uint32_t readId, uint64_t id, const std::shared_ptr<Item>& item);
    /// The same for a write id.
    HolderPtr addItemByWriteId(uint32_t writeId, uint64_t id, const std::shared_ptr<Item>& item);

    /// The item bound to the number, or null.
    [[nodiscard]] std::shared_ptr<Item> itemByReadId(uint32_t readId) const;
    [[nodiscard]] std::shared_ptr<Item> itemByWriteId(uint32_t writeId) const;
    /// The holder, or null.
    [[nodiscard]] HolderPtr holderById(uint64_t id) const;
    [[nodiscard]] HolderPtr holderByReadId(uint32_t readId) const;
    [[nodiscard]] HolderPtr holderByWriteId(uint32_t writeId) const;
    /// The item's current write id; 0 when it has none here.
    [[nodiscard]] uint32_t writeIdOf(uint64_t id) const;
    /// The holder writeIdOf found last (null when none), for a prefetch
    /// only: it may be about to be dropped.
    [[nodiscard]] const void* lastFoundHolder() const { return m_lastHolder; }
    /// The item's current read id; 0 when it has none here.
    [[nodiscard]] uint32_t readIdOf(uint64_t id) const;

    /// Removes the item with server id `id` from every map; false when it was
    /// not listed. Its numbers are free afterwards (write ids are never reused
    /// by their counter all the same).
    bool forget(uint64_t id);
    virtual void clear();
    [[nodiscard]] int size() const { return int(byId.size()); }
    [[nodiscard]] bool isEmpty() const { return byId.isEmpty(); }

    QHash<uint64_t, HolderPtr> byId;
    QHash<uint32_t, HolderPtr> byWriteId;
    QHash<uint32_t, HolderPtr> byReadId;

  protected:
    /// Forgets the holder writeIdOf found last; every change of the maps
    /// calls it.
    void dropLastFound() const
    {
      m_lastId = 0;
      m_lastHolder = nullptr;
    }
    /// The holder for a new binding of `id`, made (not yet listed) when missing.
    HolderPtr checkedHolder(uint64_t id, const std::shared_ptr<Item>& item, const char* conflictText) const;
    virtual void unlisted(const HolderPtr& holder);

  private:
    /// The server id and holder writeIdOf found last: a change fans out to
    /// every connection of a document, each asking its own table for the
    /// same item, and the hash's lines are cache misses there each time.
    /// The holder is listed under the id until the maps change (which
    /// drops it), and its write id is read from it, so a holder that other
    /// tables share shows their changes too.
    mutable uint64_t m_lastId = 0;
    mutable const Holder* m_lastHolder = nullptr;

  public:
    IdTableT() = default;
    IdTableT(const IdTableT&) = default;
    IdTableT& operator=(const IdTableT&) = default;
    virtual ~IdTableT();
  };

  /// Attribute holders by server id, write id and read id.
  class AttributeIdTable : public IdTableT<ServerAttribute>
  {
  public:
    ~AttributeIdTable() override;
  };

  /// Nodes listed by name. Many nodes share a name (every item of a chain,
  /// say), so a name held by several keeps a set: listing, finding and
  /// dropping one node costs the same however many others have its name.
  /// Most names are held by one node, which its entry holds itself: listing
  /// a node under a new name makes no set.
  class NodeNameIndex
  {
  public:
    void insert(const QByteArray& name, const std::shared_ptr<ServerNode>& node);
    void remove(const QByteArray& name, const std::shared_ptr<ServerNode>& node);
    [[nodiscard]] bool contains(const QByteArray& name, const std::shared_ptr<ServerNode>& node) const;
    /// Every node listed under the name, in no particular order.
    [[nodiscard]] QList<std::shared_ptr<ServerNode>> values(const QByteArray& name) const;
    void clear();

  private:
    struct Entry
    {
      /// The node, while the name has one; null once it has several.
      std::shared_ptr<ServerNode> single;
      /// The nodes, while the name has several.
      QHash<const ServerNode*, std::shared_ptr<ServerNode>> several;
    };
    QHash<QByteArray, Entry> m_byName;
  };

  /// Node holders by server id, write id and read id, plus by guid (one
  /// holder per guid) and by name (several nodes per name, each once).
  class NodeIdTable : public IdTableT<ServerNode>
  {
  public:
    ~NodeIdTable() override;

    /// As the base forms, and also lists the node under `guid` and its name.
    HolderPtr addItemByReadId(uint32_t readId, const QByteArray& guid, uint64_t id,
                              const std::shared_ptr<ServerNode>& node);
    HolderPtr addItemByWriteId(uint32_t writeId, const QByteArray& guid, uint64_t id,
                               const std::shared_ptr<ServerNode>& node);

    /// The node listed under the guid, or null.
    [[nodiscard]] std::shared_ptr<ServerNode> nodeByGuid(const QByteArray& guid) const;
    /// The same with the guid's `guidHash`, for a caller that holds it.
    [[nodiscard]] std::shared_ptr<ServerNode> nodeByGuid(const QByteArray& guid, uint64_t hash) const;
    [[nodiscard]] HolderPtr holderByGuid(const QByteArray& guid) const;
    /// The table's nodes by name. Made from the table's holders when first
    /// asked for and kept from then on: the server itself never reads it,
    /// and listing every added node under its name cost a hash look-up and
    /// an entry per node on every introduction.
    [[nodiscard]] const NodeNameIndex& byName() const;

    GuidTable<HolderPtr> byGuid;

  protected:
    void unlisted(const HolderPtr& holder) override;

  public:
    void clear() override;

  private:
    void listGuidAndName(const QByteArray& guid, const HolderPtr& holder);
    /// Empty until `byName` is first asked for (`m_namesMade`).
    mutable NodeNameIndex m_names;
    mutable bool m_namesMade = false;
    using IdTableT<ServerNode>::addItemByReadId;
    using IdTableT<ServerNode>::addItemByWriteId;
  };

  extern template class IdTableT<ServerAttribute>;
  extern template class IdTableT<ServerNode>;
} // namespace Tandel
