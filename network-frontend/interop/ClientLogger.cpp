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
      // A NUL-terminated copy that lives for the call.
      const std::string copy(message);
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
