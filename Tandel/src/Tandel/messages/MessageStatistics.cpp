/*
 * Implements the hash table behind the per-connection message counts, and their printing. Raising
 * a count is done inline in the header and comes here only for a type that has no slot yet. A
 * table starts without a block, gets one on its first insertion and doubles it as it fills. The
 * capacity is always 0 or a power of two, which the masks that wrap a probe rely on.
 */
#include <Tandel/messages/MessageStatistics.hpp>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace Tandel
{
  namespace
  {
    /// Slots of a table's first block; it doubles when three quarters full.
    /// A connection counts a few kinds of messages in each direction, so
    /// that most tables keep their first or second block: every connection
    /// of the server holds two of them for as long as it lasts.
    constexpr size_t FIRST_CAPACITY = 8;

    void printCounts(const MessageStatistics::Counts& counts)
    {
      for (const auto& [type, count] : counts)
        std::printf("  %s : %llu\n", messageTypeName(type), static_cast<unsigned long long>(count));
    }
  }

  MessageStatistics::Table::Table(const Table& other) : m_capacity(other.m_capacity), m_used(other.m_used)
  {
    if (m_capacity > 0)
    {
      m_slots = std::make_unique<Slot[]>(m_capacity);
      // Slots are copied position by position; with the same capacity each type is still found
      // where its probe looks.
      std::copy_n(other.m_slots.get(), m_capacity, m_slots.get());
    }
  }

  MessageStatistics::Table& MessageStatistics::Table::operator=(const Table& other)
  {
    if (this != &other)
    {
      // The allocation happens in the copy, so if it throws, this table is unchanged.
      Table copy(other);
      *this = std::move(copy);
    }
    return *this;
  }

  MessageStatistics::Table::Table(Table&& other) noexcept
    : m_slots(std::move(other.m_slots)),
      m_capacity(std::exchange(other.m_capacity, 0)),
      m_used(std::exchange(other.m_used, 0))
  {
  }

  MessageStatistics::Table& MessageStatistics::Table::operator=(Table&& other) noexcept
  {
    if (this != &other)
    {
      m_slots = std::move(other.m_slots);
      m_capacity = std::exchange(other.m_capacity, 0);
      m_used = std::exchange(other.m_used, 0);
    }
    return *this;
  }

  void MessageStatistics::Table::insert(MessageType type)
  {
    // With 8 slots the sixth type still fits (24 > 24 is false), while the seventh (28 > 24)
    // doubles the block to 16. An empty table gets its first block here (4 > 0).
    if (4 * (m_used + 1) > 3 * m_capacity)
    {
      const size_t capacity = m_capacity == 0 ? FIRST_CAPACITY : 2 * m_capacity;
      // make_unique zeroes the new slots, and a count of 0 marks them free.
      std::unique_ptr<Slot[]> old = std::exchange(m_slots, std::make_unique<Slot[]>(capacity));
      const size_t oldCapacity = std::exchange(m_capacity, capacity);
      for (size_t i = 0; i < oldCapacity; ++i)
      {
        if (old[i].count == 0)
          continue;
        // The slot depends on the capacity, so m_capacity has to hold the new value before any
        // entry is placed again.
        size_t j = slotOf(old[i].type);
        while (m_slots[j].count != 0)
          j = (j + 1) & (m_capacity - 1);
        m_slots[j] = old[i];
      }
    }
    // Looks for a free slot without comparing types: the caller must have found the type absent,
    // or it would get a second slot.
    size_t i = slotOf(type);
    while (m_slots[i].count != 0)
      i = (i + 1) & (m_capacity - 1);
    m_slots[i] = Slot{1, type};
    ++m_used;
  }

  MessageStatistics::Counts MessageStatistics::Table::counts() const
  {
    Counts counts;
    for (size_t i = 0; i < m_capacity; ++i)
      if (m_slots[i].count != 0)
        counts.emplace(m_slots[i].type, m_slots[i].count);
    return counts;
  }

  void MessageStatistics::print(const char* label) const
  {
    std::printf("Message statistics for %s:\nRECEIVED:\n", label ? label : "");
    printCounts(receivedCounts());
    std::printf("SENT:\n");
    printCounts(sentCounts());
    std::fflush(stdout);
  }
} // namespace Tandel
