#include <interop/ClientLogger.hpp>

#include <interop/NetworkFrontend.h>

#include <string>

namespace interop
{
  namespace
  {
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
}
