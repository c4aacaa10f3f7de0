// Tandel/messages/MessageStatistics.hpp - counts of the messages a connection received
// and sent, per message number.
#pragma once

#include <Tandel/messages/MessageTypes.hpp>

#include <cstdint>
#include <map>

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
    MessageStatistics(const MessageStatistics&) = default;
    MessageStatistics& operator=(const MessageStatistics&) = default;
    /// The moved-from statistics hold two empty maps.
    MessageStatistics(MessageStatistics&& other) noexcept;
    MessageStatistics& operator=(MessageStatistics&& other) noexcept;

    void incrementReceivedMessageCount(MessageType type) { ++m_received[type]; }
    void incrementSentMessageCount(MessageType type) { ++m_sent[type]; }

    const Counts& receivedCounts() const { return m_received; }
    const Counts& sentCounts() const { return m_sent; }

    /// Writes both tables to standard output under a heading with `label`
    /// (diagnostics only).
    void print(const char* label) const;

  private:
    Counts m_received;
    Counts m_sent;
  };
} // namespace Tandel
