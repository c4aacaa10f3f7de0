// reverse_proxy/admission/EpisodeLog.hpp - one kind of refusal, logged once per
// episode with a count instead of once per connection.
//
// The first event of an episode is logged at once, with its detail. The
// events after it are only counted: every window (10 s) that saw some logs
// one line with their count, and the first window that saw none ends the
// episode with its total. A flood of a million refused connections so
// writes a line every 10 s, not a million lines.
//
// Its lines are warnings where an operator must act (a limit reached, a
// client that stalls), information where the event is routine (a client
// that leaves before it said anything).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  class EpisodeLog
  {
  public:
    enum class Level
    {
      Info,
      Warning,
    };

    /// `what` starts every line ("ProxyTCP::proxyTCP # Refused connections
    /// ..."); the log of the current run writes them, at `level`.
    explicit EpisodeLog(std::string what, Level level = Level::Warning,
                        std::chrono::milliseconds window = std::chrono::seconds(10));
    ~EpisodeLog();
    EpisodeLog(const EpisodeLog&) = delete;
    EpisodeLog& operator=(const EpisodeLog&) = delete;

    /// Counts one event; the first of an episode is logged with `detail`.
    void count(std::string_view detail);

    /// Events counted since this log was made.
    [[nodiscard]] int64_t total() const;

  private:
    struct D;
    std::shared_ptr<D> d;
  };
}
