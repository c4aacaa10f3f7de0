/*
 * Binds the numbers of a client and of the server to shared holders, one per server id, so that an
 * item can be found from any of its ids. An add call first checks for conflicts, then drops the
 * cached last holder and fills the maps; forget undoes this through the numbers the holder itself
 * records. The node table lets the base do the binding and then lists the holder by guid and, once
 * somebody has asked for names, the node by name. Its name index holds one node directly and moves
 * to a set when a second arrives.
 */
#include <Tandel/sync/HolderT.hpp>

#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Tandel
{
  template <typename Item>
  IdTableT<Item>::~IdTableT() = default;

  // Looks up or makes the holder without touching a map, so a conflict thrown here leaves the
  // table as it was. The caller lists a new holder.
  template <typename Item>
  typename IdTableT<Item>::HolderPtr IdTableT<Item>::checkedHolder(uint64_t id, const std::shared_ptr<Item>& item,
                                                                   const char* conflictText) const
  {
    HolderPtr holder = byId.value(id);
    if (holder && holder->item != item)
      throw std::invalid_argument(conflictText);
    if (!holder)
    {
      holder = std::make_shared<Holder>();
      holder->item = item;
    }
    return holder;
  }

  template <typename Item>
  typename IdTableT<Item>::HolderPtr IdTableT<Item>::addItemByReadId(uint32_t readId, uint64_t id,
                                                                     const std::shared_ptr<Item>& item)
  {
    // Selects only the exception texts; both item types go through the same checks.
    const bool node = std::is_same_v<Item, ServerNode>;
    if (readId == 0 || !item)
      throw std::invalid_argument(node ? "addItemByReadId # Null node or zero id"
                                       : "addItemByReadId # Null attribute or zero id");
    // A number already bound to this item ends the call here, whatever `id` says, and does not
    // become the current one again.
    if (HolderPtr bound = byReadId.value(readId))
    {
      if (bound->item != item)
        throw std::invalid_argument(node ? "addItemByReadId A2" : "addItemByReadId A");
      return bound;
    }
    HolderPtr holder = checkedHolder(id, item, node ? "addItemByReadId B2" : "addItemByReadId B");
    dropLastFound();
    byId.insert(id, holder);
    // With read id 5 bound first and 9 later, 5 moves to the earlier list and 9 becomes current.
    // Both keys stay in the map, and forget needs the list to find 5 again.
    if (holder->readId != 0 && holder->readId != readId)
      holder->earlierReadIds.push_back(holder->readId);
    holder->readId = readId;
    byReadId.insert(readId, holder);
    return holder;
  }

  template <typename Item>
  typename IdTableT<Item>::HolderPtr IdTableT<Item>::addItemByWriteId(uint32_t writeId, uint64_t id,
                                                                      const std::shared_ptr<Item>& item)
  {
    if (writeId == 0 || !item)
      throw std::invalid_argument("addItemByWriteId # Null item or zero id");
    // As for read ids, repeating a binding changes nothing, and a number held by another item is
    // refused before any map is written.
    if (HolderPtr bound = byWriteId.value(writeId))
    {
      if (bound->item != item)
        throw std::invalid_argument("addItemByWriteId");
      return bound;
    }
    HolderPtr holder = checkedHolder(id, item, "addItemByWriteId # Another item has the same id");
    dropLastFound();
    byId.insert(id, holder);
    if (holder->writeId != 0 && holder->writeId != writeId)
      holder->earlierWriteIds.push_back(holder->writeId);
    holder->writeId = writeId;
    byWriteId.insert(writeId, holder);
    return holder;
  }

  template <typename Item>
  std::shared_ptr<Item> IdTableT<Item>::itemByReadId(uint32_t readId) const
  {
    const HolderPtr holder = byReadId.value(readId);
    return holder ? holder->item : nullptr;
  }

  template <typename Item>
  std::shared_ptr<Item> IdTableT<Item>::itemByWriteId(uint32_t writeId) const
  {
    const HolderPtr holder = byWriteId.value(writeId);
    return holder ? holder->item : nullptr;
  }

  template <typename Item>
  typename IdTableT<Item>::HolderPtr IdTableT<Item>::holderById(uint64_t id) const
  {
    return byId.value(id);
  }

  template <typename Item>
  typename IdTableT<Item>::HolderPtr IdTableT<Item>::holderByReadId(uint32_t readId) const
  {
    return byReadId.value(readId);
  }

  template <typename Item>
  typename IdTableT<Item>::HolderPtr IdTableT<Item>::holderByWriteId(uint32_t writeId) const
  {
    return byWriteId.value(writeId);
  }

  template <typename Item>
  uint32_t IdTableT<Item>::writeIdOf(uint64_t id) const
  {
    // The pointer has to be tested too: an emptied cache has id 0, which would match a query for
    // id 0.
    if (m_lastHolder && m_lastId == id)
      return m_lastHolder->writeId;
    // Looked at in place: a copy of the holder's pointer would cost two
    // atomic operations on every fan-out step.
    const auto it = byId.constFind(id);
    if (it == byId.constEnd() || !it.value())
      return 0;
    // Only a hit is cached. The raw pointer owns nothing and relies on the entry in `byId`, hence
    // the drop before that map changes.
    m_lastId = id;
    m_lastHolder = it.value().get();
    return m_lastHolder->writeId;
  }

  template <typename Item>
  uint32_t IdTableT<Item>::readIdOf(uint64_t id) const
  {
    // Looked at in place: a copy of the holder's pointer would cost two
    // atomic operations on every fan-out step.
    const auto it = byId.constFind(id);
    return it != byId.constEnd() && it.value() ? it.value()->readId : 0;
  }

  template <typename Item>
  bool IdTableT<Item>::forget(uint64_t id)
  {
    dropLastFound();
    // This local reference keeps holder and item alive through the unbinding and the hook below.
    const HolderPtr holder = byId.take(id);
    if (!holder)
      return false;
    // Erases a number only while it still leads to this holder. An unset number is 0, which the
    // add calls never list, so it finds nothing.
    auto unbind = [&holder](QHash<uint32_t, HolderPtr>& map, uint32_t number) {
      auto it = map.find(number);
      if (it != map.end() && it.value() == holder)
        map.erase(it);
    };
    unbind(byReadId, holder->readId);
    for (uint32_t number : holder->earlierReadIds)
      unbind(byReadId, number);
    unbind(byWriteId, holder->writeId);
    for (uint32_t number : holder->earlierWriteIds)
      unbind(byWriteId, number);
    // Runs last, for a derived table to drop its own listings; the item is still there to be read.
    unlisted(holder);
    return true;
  }

  template <typename Item>
  void IdTableT<Item>::clear()
  {
    dropLastFound();
    byId.clear();
    byReadId.clear();
    byWriteId.clear();
  }

  template <typename Item>
  void IdTableT<Item>::unlisted(const HolderPtr&)
  {
  }

  // The template bodies are visible only in this source file, so each item type used elsewhere
  // needs its instantiation here.
  template class IdTableT<ServerAttribute>;
  template class IdTableT<ServerNode>;

  AttributeIdTable::~AttributeIdTable() = default;
  NodeIdTable::~NodeIdTable() = default;

  NodeIdTable::HolderPtr NodeIdTable::addItemByReadId(uint32_t readId, const QByteArray& guid, uint64_t id,
                                                      const std::shared_ptr<ServerNode>& node)
  {
    // The base call comes first because it may throw; guid and name are then left unlisted. Its
    // result always has an item, which the listing dereferences.
    HolderPtr holder = IdTableT<ServerNode>::addItemByReadId(readId, id, node);
    listGuidAndName(guid, holder);
    return holder;
  }

  NodeIdTable::HolderPtr NodeIdTable::addItemByWriteId(uint32_t writeId, const QByteArray& guid, uint64_t id,
                                                       const std::shared_ptr<ServerNode>& node)
  {
    HolderPtr holder = IdTableT<ServerNode>::addItemByWriteId(writeId, id, node);
    listGuidAndName(guid, holder);
    return holder;
  }

  void NodeIdTable::listGuidAndName(const QByteArray& guid, const HolderPtr& holder)
  {
    // The node's own guid comes with its hash.
    const ServerNode& node = *holder->item;
    if (!guid.isEmpty())
      byGuid.insert(guid, guid == node.guid() ? node.guidHash() : guidHash(guid), holder);
    // Before the index exists nothing is lost by skipping this, as byName collects the nodes from
    // `byId`.
    if (m_namesMade)
      m_names.insert(holder->item->name(), holder->item);
  }

  const NodeNameIndex& NodeIdTable::byName() const
  {
    if (!m_namesMade)
    {
      // Starting from empty and setting the flag last means a build cut short by an exception is
      // simply repeated on the next call.
      m_names.clear();
      for (const HolderPtr& holder : byId)
      {
        if (holder && holder->item)
          m_names.insert(holder->item->name(), holder->item);
      }
      m_namesMade = true;
    }
    return m_names;
  }

  std::shared_ptr<ServerNode> NodeIdTable::nodeByGuid(const QByteArray& guid) const
  {
    return nodeByGuid(guid, guidHash(guid));
  }

  std::shared_ptr<ServerNode> NodeIdTable::nodeByGuid(const QByteArray& guid, uint64_t hash) const
  {
    const HolderPtr* holder = byGuid.find(guid, hash);
    // Tests both the entry and the holder in it, since either may be null.
    return holder && *holder ? (*holder)->item : nullptr;
  }

  NodeIdTable::HolderPtr NodeIdTable::holderByGuid(const QByteArray& guid) const
  {
    const HolderPtr* holder = byGuid.find(guid, guidHash(guid));
    return holder ? *holder : nullptr;
  }

  void NodeIdTable::unlisted(const HolderPtr& holder)
  {
    const ServerNode& node = *holder->item;
    // The predicate is true for an entry that belongs to another holder, which is to be spared, as
    // unbind does with numbers.
    byGuid.eraseUnless(node.guid(), node.guidHash(), [&](const HolderPtr& listed) { return listed != holder; });
    if (m_namesMade)
      m_names.remove(holder->item->name(), holder->item);
  }

  void NodeIdTable::clear()
  {
    IdTableT<ServerNode>::clear();
    byGuid.clear();
    m_names.clear();
    // Back to the lazy state: later additions skip the name index until byName builds it anew.
    m_namesMade = false;
  }

  void NodeNameIndex::insert(const QByteArray& name, const std::shared_ptr<ServerNode>& node)
  {
    if (!node)
      return;
    Entry& entry = m_byName[name];
    // Both forms empty means the entry was just created by the look-up above.
    if (!entry.single && entry.several.isEmpty())
    {
      entry.single = node;
      return;
    }
    // An entry uses one form at a time, so a duplicate has to be looked for in both.
    if (entry.single == node || entry.several.contains(node.get()))
      return;
    // For nodes a, b and c under one name: a sits in `single`; b moves a into the set, giving {a,
    // b} with `single` null; c only joins the set.
    if (entry.single)
    {
      std::shared_ptr<ServerNode> first = std::exchange(entry.single, nullptr);
      entry.several.insert(first.get(), first);
    }
    entry.several.insert(node.get(), node);
  }

  void NodeNameIndex::remove(const QByteArray& name, const std::shared_ptr<ServerNode>& node)
  {
    auto it = m_byName.find(name);
    if (it == m_byName.end())
      return;
    Entry& entry = it.value();
    // A set that shrinks to one node stays a set, and insert keeps adding to it.
    if (entry.single == node)
      entry.single.reset();
    else
      entry.several.remove(node.get());
    // Dropping the empty entry keeps names without nodes from piling up.
    if (!entry.single && entry.several.isEmpty())
      m_byName.erase(it);
  }

  bool NodeNameIndex::contains(const QByteArray& name, const std::shared_ptr<ServerNode>& node) const
  {
    const auto it = m_byName.constFind(name);
    // Without the null test, a null node would equal the null `single` of an entry that uses its
    // set.
    return it != m_byName.constEnd() && node &&
           (it->single == node || (!it->single && it->several.contains(node.get())));
  }

  QList<std::shared_ptr<ServerNode>> NodeNameIndex::values(const QByteArray& name) const
  {
    const auto it = m_byName.constFind(name);
    if (it == m_byName.constEnd())
      return {};
    if (it->single)
      return {it->single};
    return it->several.values();
  }

  void NodeNameIndex::clear() { m_byName.clear(); }
} // namespace Tandel
