#include <interop/ClientLogger.hpp>

#include <interop/NetworkFrontend.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace interop
{
  namespace
  {
    /// The level checks hosts registered, by table. A process has a table
    /// or two (the REST implementation's, the server core's for the proxy),
    /// and a test a few more; a registration beyond the room is not kept,
    /// which only means that its lines are formatted before the host
    /// drops them.
    struct LevelChecks
    {
      struct Entry
      {
        const void* table = nullptr;
        LevelCheck check = nullptr;
      };
      std::mutex mutex;
      std::array<Entry, 16> entries;
    };

    LevelChecks& levelChecks()
    {
      // Never destroyed: a run may end while the process's statics go.
      static auto* checks = new LevelChecks;
      return *checks;
    }

    void send(void (*slot)(const char*), std::string_view message)
    {
      if (!slot)
        return;
      // A NUL-terminated copy that lives for the call. A log line is one
      // line: control characters (a peer's text may carry a line feed that
      // would forge a line of its own, or terminal escapes) are written as
      // \xNN. A line feed that ends the message stays: nothing follows it.
      static const char hex[] = "0123456789abcdef";
      std::string copy;
      copy.reserve(message.size());
      for (size_t i = 0; i < message.size(); ++i)
      {
        const char c = message[i];
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && !(c == '\n' && i + 1 == message.size())) || u == 0x7f)
        {
          copy += "\\x";
          copy += hex[u >> 4];
          copy += hex[u & 15];
        }
        else
          copy += c;
      }
      slot(copy.c_str());
    }
  }

  LevelCheck levelCheckFor(const GoClientLoggerIntf* intf)
  {
    if (!intf)
      return nullptr;
    LevelChecks& checks = levelChecks();
    const std::lock_guard<std::mutex> lock(checks.mutex);
    for (const LevelChecks::Entry& entry : checks.entries)
      if (entry.table == intf)
        return entry.check;
    return nullptr;
  }

  void ClientLogger::debug(std::string_view message) const
  {
    if (m_intf)
      send(m_intf->log_debug, message);
  }

  void ClientLogger::info(std::string_view message) const
  {
    if (m_intf)
      send(m_intf->log_info, message);
  }

  void ClientLogger::warning(std::string_view message) const
  {
    if (m_intf)
      send(m_intf->log_warning, message);
  }

  void ClientLogger::error(std::string_view message) const
  {
    if (m_intf)
      send(m_intf->log_error, message);
  }

  void setLevelCheck(const void* table, LevelCheck check)
  {
    if (!table)
      return;
    LevelChecks& checks = levelChecks();
    const std::lock_guard<std::mutex> lock(checks.mutex);
    LevelChecks::Entry* free = nullptr;
    for (LevelChecks::Entry& entry : checks.entries)
    {
      if (entry.table == table)
      {
        entry = check ? LevelChecks::Entry{table, check} : LevelChecks::Entry{};
        return;
      }
      if (!entry.table && !free)
        free = &entry;
    }
    if (check && free)
      *free = LevelChecks::Entry{table, check};
  }
}
