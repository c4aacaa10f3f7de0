#include <Tandel/messages/MessageStatistics.hpp>

#include <cstdio>
#include <utility>

namespace Tandel
{
  namespace
  {
    void printCounts(const MessageStatistics::Counts& counts)
    {
      for (const auto& [type, count] : counts)
        std::printf("  %s : %llu\n", messageTypeName(type), static_cast<unsigned long long>(count));
    }
  }

  MessageStatistics::MessageStatistics(MessageStatistics&& other) noexcept
    : m_received(std::exchange(other.m_received, {})), m_sent(std::exchange(other.m_sent, {}))
  {}

  MessageStatistics& MessageStatistics::operator=(MessageStatistics&& other) noexcept
  {
    if (this != &other)
    {
      m_received = std::exchange(other.m_received, {});
      m_sent = std::exchange(other.m_sent, {});
    }
    return *this;
  }

  void MessageStatistics::print(const char* label) const
  {
    std::printf("Message statistics for %s:\nRECEIVED:\n", label ? label : "");
    printCounts(m_received);
    std::printf("SENT:\n");
    printCounts(m_sent);
    std::fflush(stdout);
  }
} // namespace Tandel
