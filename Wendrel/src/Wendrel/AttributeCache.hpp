// Wendrel/AttributeCache.hpp - the two per-tree tables that attribute sync
// keys by this side's symbols: symbol to live attribute (AttributeCache) and
// symbol to sync flags (SyncFlags).
//
// Both tables lock themselves with a read-write lock held only for the
// duration of one operation, so the node watcher, the change sender and the
// receivers may use them from different threads.
#pragma once

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <mutex>
#include <shared_mutex>

#include <cstdint>

namespace Attrix
{
  class Attribute;
}

namespace Wendrel
{
  class AttributeCache
  {
  public:
    AttributeCache() = default;
    AttributeCache(const AttributeCache&) = delete;
    AttributeCache& operator=(const AttributeCache&) = delete;

    /// Enters symbol -> attribute (and attribute -> symbol unless the attribute
    /// already has a symbol). True also when the symbol already maps to the
    /// same attribute; false, with an error, when it maps to another one.
    bool add(uint32_t symbol, Attrix::Attribute* attribute);
    /// Erases the symbol, its attribute's reverse entry and its node mark;
    /// false, with an error, for an unknown symbol.
    bool remove(uint32_t symbol);
    bool isNode(uint32_t symbol) const;
    void setIsNode(uint32_t symbol, bool isNode);
    /// The attribute of the symbol, or null.
    Attrix::Attribute* find(uint32_t symbol) const;
    /// The symbol under which the attribute was first added, or 0.
    uint32_t symbolOf(Attrix::Attribute* attribute) const;
    /// Number of symbols entered.
    int size() const;

  private:
    mutable std::shared_mutex m_lock;
    QSet<uint32_t> m_nodeSymbols;
    QHash<uint32_t, Attrix::Attribute*> m_attributes;
    QHash<Attrix::Attribute*, uint32_t> m_symbols;
  };

  class SyncFlags
  {
  public:
    /// Bit 0 set: additions, updates and removals are sent to the peer.
    enum Flag : uint32_t
    {
      KEEP_LOCAL = 0,
      SEND_CHANGES = 1,
    };

    SyncFlags() = default;
    SyncFlags(const SyncFlags&) = delete;
    SyncFlags& operator=(const SyncFlags&) = delete;

    /// The stored flags, 1 (SEND_CHANGES) for a symbol without entry.
    uint32_t getFlags(uint32_t symbol) const;
    /// 1 removes the entry (it is the default); any other value is stored.
    void setFlags(uint32_t symbol, uint32_t flags);
    /// Empties the table.
    void clear();

  private:
    QHash<uint32_t, uint32_t> m_flags;
    mutable std::shared_mutex m_lock;
  };
}
