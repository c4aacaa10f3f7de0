// Tandel/base/GuidTable.hpp - a table from node guids to values, keyed by a
// hash of the guid's bytes that is taken once per guid.
//
// A document's node look-up and every connection's node table are keyed by
// guid, and an introduced node is looked up and listed in each of them: with
// a chained hash every step reads a bucket, then a chain node, then the
// key's bytes, each a cache miss in tables of 100,000 nodes, and growing it
// walks every chain node again. This table keeps the hash, the key and the
// value side by side in one array (open addressing, linear probing, at most
// half full), so a look-up of a guid the table lacks reads one line of slots
// and compares hashes only, a hit reads the key's bytes once, and growing
// moves slots without hashing a key again. Callers that hold the hash (a node
// keeps its guid's, see `ServerNode::guidHash`) pass it on.
#pragma once

#include <Torvik/memory/Prefetch.hpp>

#include <QtCore/QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Tandel
{
  /// SipHash-2-4 of `size` bytes at `data` under the 16-byte `key`.
  [[nodiscard]] uint64_t sipHash24(const unsigned char* key, const char* data, size_t size);

  /// The hash of a guid's bytes the guid tables are keyed by; never 0 (the
  /// mark of a free slot). Guids come from clients: the hash is keyed by a
  /// random key of this process, so that nobody outside it can choose guids
  /// that land on one run of slots and make every look-up walk it.
  [[nodiscard]] uint64_t guidHash(const QByteArray& guid);

  /// Values by guid, one per guid. Every call takes the guid with its
  /// `guidHash`; passing another hash is a programmer's error (the entry is
  /// then not found). Not thread-safe: used on its owner's thread.
  template <typename Value>
  class GuidTable
  {
  public:
    /// The value under the guid, or null.
    [[nodiscard]] Value* find(const QByteArray& guid, uint64_t hash)
    {
      const size_t at = slotOf(guid, hash);
      return at != NotFound ? &m_slots[at].value : nullptr;
    }
    [[nodiscard]] const Value* find(const QByteArray& guid, uint64_t hash) const
    {
      const size_t at = slotOf(guid, hash);
      return at != NotFound ? &m_slots[at].value : nullptr;
    }

    /// Asks for the memory where a look-up or insertion of a guid of that
    /// hash begins, so that its cache miss overlaps other work.
    void prefetch(uint64_t hash) const
    {
      if (!m_slots.empty())
        Torvik::prefetchRead(&m_slots[hash & mask()]);
    }

    /// Lists `value` under the guid, replacing the value already there.
    void insert(const QByteArray& guid, uint64_t hash, Value value)
    {
      if (2 * (m_size + 1) > m_slots.size())
        grow(std::max<size_t>(MinimumSlots, 2 * m_slots.size()));
      for (size_t at = hash & mask();; at = (at + 1) & mask())
      {
        Slot& slot = m_slots[at];
        if (slot.hash == 0)
        {
          slot.hash = hash;
          slot.guid = guid;
          slot.value = std::move(value);
          ++m_size;
          return;
        }
        if (slot.hash == hash && slot.guid == guid)
        {
          slot.value = std::move(value);
          return;
        }
      }
    }

    /// Drops the guid's entry; false when there was none.
    bool erase(const QByteArray& guid, uint64_t hash)
    {
      const size_t at = slotOf(guid, hash);
      if (at == NotFound)
        return false;
      eraseSlot(at);
      return true;
    }

    /// Drops the guid's entry when `keep` says no to its value; false when
    /// there was none or it was kept.
    template <typename Predicate>
    bool eraseUnless(const QByteArray& guid, uint64_t hash, Predicate keep)
    {
      const size_t at = slotOf(guid, hash);
      if (at == NotFound || keep(std::as_const(m_slots[at].value)))
        return false;
      eraseSlot(at);
      return true;
    }

    /// Room for `count` entries without growing.
    void reserve(size_t count)
    {
      size_t slotCount = MinimumSlots;
      while (slotCount < 2 * count)
        slotCount *= 2;
      if (slotCount > m_slots.size())
        grow(slotCount);
    }

    void clear()
    {
      m_slots.clear();
      m_size = 0;
    }
    [[nodiscard]] size_t size() const { return m_size; }
    [[nodiscard]] bool isEmpty() const { return m_size == 0; }
    /// Room for entries before the table grows (half its slots).
    [[nodiscard]] size_t capacity() const { return m_slots.size() / 2; }

  private:
    struct Slot
    {
      /// 0 while the slot is free.
      uint64_t hash = 0;
      QByteArray guid;
      Value value{};
    };
    static constexpr size_t NotFound = ~size_t(0);
    static constexpr size_t MinimumSlots = 16;

    [[nodiscard]] size_t mask() const { return m_slots.size() - 1; }

    [[nodiscard]] size_t slotOf(const QByteArray& guid, uint64_t hash) const
    {
      if (m_size == 0)
        return NotFound;
      for (size_t at = hash & mask();; at = (at + 1) & mask())
      {
        const Slot& slot = m_slots[at];
        if (slot.hash == 0)
          return NotFound;
        if (slot.hash == hash && slot.guid == guid)
          return at;
      }
    }

    /// Frees the slot and moves each later slot of its run back into the
    /// gap when its home lies at or before the gap, so that every entry
    /// stays reachable from its home without markers of freed slots.
    void eraseSlot(size_t gap)
    {
      for (size_t at = (gap + 1) & mask();; at = (at + 1) & mask())
      {
        Slot& slot = m_slots[at];
        if (slot.hash == 0)
          break;
        const size_t home = slot.hash & mask();
        // The distance from its home to the slot and from its home to the
        // gap, around the end of the array.
        if (((gap - home) & mask()) < ((at - home) & mask()))
        {
          m_slots[gap] = std::move(slot);
          gap = at;
        }
      }
      Slot& freed = m_slots[gap];
      freed.hash = 0;
      freed.guid = QByteArray();
      freed.value = Value{};
      --m_size;
    }

    void grow(size_t slotCount)
    {
      std::vector<Slot> old(slotCount);
      old.swap(m_slots);
      for (Slot& slot : old)
      {
        if (slot.hash == 0)
          continue;
        size_t at = slot.hash & mask();
        while (m_slots[at].hash != 0)
          at = (at + 1) & mask();
        m_slots[at] = std::move(slot);
      }
    }

    std::vector<Slot> m_slots;
    size_t m_size = 0;
  };
} // namespace Tandel
