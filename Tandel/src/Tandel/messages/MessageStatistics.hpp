// Tandel/messages/MessageStatistics.hpp - counts of the messages a connection received
// and sent, per message number.
#pragma once

#include <Tandel/messages/MessageTypes.hpp>

#include <Torvik/memory/Prefetch.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace Tandel
{
  /// Not synchronised: it belongs to one connection and is used on the thread
  /// that runs that connection.
  class MessageStatistics
  {
  public:
    /// Counts of each number, in ascending number order.
    using Counts = std::map<MessageType, uint64_t>;

    MessageStatistics() = default;
    MessageStatistics(const MessageStatistics& other) = default;
    MessageStatistics& operator=(const MessageStatistics& other) = default;
    /// The moved-from statistics hold two empty tables.
    MessageStatistics(MessageStatistics&& other) noexcept = default;
    MessageStatistics& operator=(MessageStatistics&& other) noexcept = default;

    void incrementReceivedMessageCount(MessageType type) { m_received.increment(type); }
    void incrementSentMessageCount(MessageType type) { m_sent.increment(type); }
    /// A hint before incrementSentMessageCount(type): asks for the line of
    /// the slot where the count of `type` is first looked for. The table's
    /// block is an allocation of its own, and a fan-out that raises the
    /// count on a thousand connections would wait for each block in turn.
    void prefetchSentCount(MessageType type) const { m_sent.prefetch(type); }

    [[nodiscard]] Counts receivedCounts() const { return m_received.counts(); }
    [[nodiscard]] Counts sentCounts() const { return m_sent.counts(); }

    /// Writes both tables to standard output under a heading with `label`
    /// (diagnostics only).
    void print(const char* label) const;

  private:
    /// The counts of one direction in one open-addressed block: a count is
    /// raised for every message a connection sends, and a change fanned out
    /// to a thousand connections raises a thousand of them, so one probe in
    /// one block is what it may cost (a tree walk was five cache misses).
    class Table
    {
    public:
      Table() = default;
      Table(const Table& other);
      Table& operator=(const Table& other);
      Table(Table&& other) noexcept;
      Table& operator=(Table&& other) noexcept;
      ~Table() = default;

      void increment(MessageType type)
      {
        if (m_capacity > 0)
        {
          for (size_t i = slotOf(type);; i = (i + 1) & (m_capacity - 1))
          {
            Slot& slot = m_slots[i];
            if (slot.count == 0)
              break;
            if (slot.type == type)
            {
              ++slot.count;
              return;
            }
          }
        }
        insert(type);
      }

      [[nodiscard]] Counts counts() const;

      void prefetch(MessageType type) const
      {
        if (m_capacity > 0)
          Torvik::prefetchWrite(&m_slots[slotOf(type)]);
      }

    private:
      /// A slot is free while its count is 0: a counted number has at least 1.
      struct Slot
      {
        uint64_t count;
        MessageType type;
      };

      [[nodiscard]] size_t slotOf(MessageType type) const { return (uint32_t(type) * 2654435761u) & (m_capacity - 1); }
      /// Adds `type` with a count of 1, growing the block when it is three
      /// quarters full (a free slot always ends a probe).
      void insert(MessageType type);

      std::unique_ptr<Slot[]> m_slots;
      size_t m_capacity = 0;
      size_t m_used = 0;
    };

    Table m_received;
    Table m_sent;
  };
} // namespace Tandel
