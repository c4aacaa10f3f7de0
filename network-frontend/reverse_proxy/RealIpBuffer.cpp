#include <reverse_proxy/core/ReverseProxy.hpp>

#include <cstring>

namespace reverse_proxy
{
  int32_t copyRealIp(const std::optional<std::string>& address, char* buffer, size_t* size)
  {
    if (!address)
      return 0;
    if (!buffer || !size || address->size() >= *size)
    {
      if (size)
        *size = address->size() + 1;
      return -1;
    }
    std::memcpy(buffer, address->c_str(), address->size() + 1);
    return 1;
  }
}
