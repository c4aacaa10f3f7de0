// interop/ClientLogger.hpp - the library's log, written into the caller's.
//
// Every log line of the library goes through the log table its caller gave
// (GoClientLoggerIntf): the REST implementation's for the HTTP front end,
// the server core's for the reverse proxy. Without a table nothing is
// written. A host that registered a level check for its table
// (SetClientLoggerLevelCheck) is asked first: a line its log would drop is
// not formatted (a request's debug lines would otherwise be built, copied
// and thrown away by the host's filter on every request).
#pragma once

#include <interop/Format.hpp>

#include <cstdint>
#include <string_view>

struct GoClientLoggerIntf;

namespace interop
{
  /// The host's answer to whether its log keeps lines of a level.
  using LevelCheck = int32_t (*)(int32_t level);

  /// The check registered for `intf` (SetClientLoggerLevelCheck), or null.
  [[nodiscard]] LevelCheck levelCheckFor(const GoClientLoggerIntf* intf);
  /// What SetClientLoggerLevelCheck does: `check` for `table` from now on
  /// (null: none).
  void setLevelCheck(const void* table, LevelCheck check);

  class ClientLogger
  {
  public:
    /// The levels as the level check numbers them.
    enum Level : int32_t
    {
      DEBUG_LEVEL = 0,
      INFO_LEVEL = 1,
      WARNING_LEVEL = 2,
      ERROR_LEVEL = 3,
    };

    /// Takes the level check registered for `intf` at this moment.
    explicit ClientLogger(const GoClientLoggerIntf* intf = nullptr) : m_intf(intf), m_check(levelCheckFor(intf)) {}

    [[nodiscard]] const GoClientLoggerIntf* intf() const { return m_intf; }

    /// Whether a line of `level` would reach the host's log: there is a
    /// table, and its host's check (if any) keeps the level.
    [[nodiscard]] bool keeps(Level level) const { return m_intf && (!m_check || m_check(level) != 0); }

    /// One finished line at a level; the text is copied for the call.
    void debug(std::string_view message) const;
    void info(std::string_view message) const;
    void warning(std::string_view message) const;
    void error(std::string_view message) const;

    template <class... Args>
    void logDebug(std::string_view text, const Args&... args) const
    {
      if (keeps(DEBUG_LEVEL))
        debug(format(text, args...));
    }
    template <class... Args>
    void logInfo(std::string_view text, const Args&... args) const
    {
      if (keeps(INFO_LEVEL))
        info(format(text, args...));
    }
    template <class... Args>
    void logWarning(std::string_view text, const Args&... args) const
    {
      if (keeps(WARNING_LEVEL))
        warning(format(text, args...));
    }
    template <class... Args>
    void logError(std::string_view text, const Args&... args) const
    {
      if (keeps(ERROR_LEVEL))
        error(format(text, args...));
    }

  private:
    const GoClientLoggerIntf* m_intf;
    LevelCheck m_check;
  };
}
