// interop/ClientLogger.hpp - the library's log, written into the caller's.
//
// Every log line of the library goes through the log table its caller gave
// (GoClientLoggerIntf): the REST implementation's for the HTTP front end,
// the server core's for the reverse proxy. Without a table nothing is
// written.
#pragma once

#include <interop/Format.hpp>

#include <string_view>

struct GoClientLoggerIntf;

namespace interop
{
  class ClientLogger
  {
  public:
    explicit ClientLogger(const GoClientLoggerIntf* intf = nullptr) : m_intf(intf) {}

    [[nodiscard]] const GoClientLoggerIntf* intf() const { return m_intf; }

    /// One finished line at a level; the text is copied for the call.
    void debug(std::string_view message) const;
    void info(std::string_view message) const;
    void warning(std::string_view message) const;
    void error(std::string_view message) const;

    template <class... Args>
    void logDebug(std::string_view text, const Args&... args) const
    {
      if (m_intf)
        debug(format(text, args...));
    }
    template <class... Args>
    void logInfo(std::string_view text, const Args&... args) const
    {
      if (m_intf)
        info(format(text, args...));
    }
    template <class... Args>
    void logWarning(std::string_view text, const Args&... args) const
    {
      if (m_intf)
        warning(format(text, args...));
    }
    template <class... Args>
    void logError(std::string_view text, const Args&... args) const
    {
      if (m_intf)
        error(format(text, args...));
    }

  private:
    const GoClientLoggerIntf* m_intf;
  };
}
