/*
 * Works out which client address a request came from and whether an address counts as trusted.
 * Text is first brought to one form by parseAddress, then networks are compared as masked 16-byte
 * values, so IPv4 and IPv6 share the same arithmetic. resolveXForwarded ties this together: it
 * reads the forwarding header only for a loopback peer and walks it with a trust test built on the
 * machine's interfaces and the configured networks. The code keeps no state between calls.
 */
#include <restapi_frontend/server/ClientAddress.hpp>

#include <interop/ClientLogger.hpp>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace restapi_frontend
{
  namespace
  {
    namespace ip = boost::asio::ip;

    std::optional<ip::address> parseAddress(std::string_view text)
    {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
      if (const size_t zone = text.find('%'); zone != std::string_view::npos)
        text = text.substr(0, zone);
      boost::system::error_code error;
      ip::address address = ip::make_address(std::string(text), error);
      if (error)
        return std::nullopt;
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
      return address;
    }

    // The address as 16 bytes (IPv4 as IPv4-mapped IPv6), so one mask
    // arithmetic serves both families.
    std::array<unsigned char, 16> bytes16(const ip::address& address)
    {
      if (address.is_v4())
        return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
      return address.to_v6().to_bytes();
    }

    int prefix16(const ip::address& address, int prefix) { return address.is_v4() ? prefix + 96 : prefix; }

    std::array<unsigned char, 16> masked(std::array<unsigned char, 16> bytes, int prefix)
    {
      for (int i = 0; i < 16; ++i)
      {
        // Counts the prefix bits that fall in this byte. With prefix 20, bytes 0 and 1 get 8 bits
        // and are kept, byte 2 gets 4 and the mask 0xf0, and the rest get 0 and are cleared.
        const int bits = std::clamp(prefix - i * 8, 0, 8);
        bytes[size_t(i)] &= static_cast<unsigned char>(0xff00 >> bits);
      }
      return bytes;
    }

    // The address is already masked and the prefix is on the 128-bit scale, so x lies in the
    // network exactly when masked(x, prefix) equals address.
    struct Network
    {
      std::array<unsigned char, 16> address;
      int prefix;
    };

    std::optional<Network> parseCidr(std::string_view text)
    {
      const size_t slash = text.find('/');
      if (slash == std::string_view::npos)
        return std::nullopt;
      boost::system::error_code error;
      const ip::address address = ip::make_address(std::string(text.substr(0, slash)), error);
      if (error)
        return std::nullopt;
      const std::string_view bits = text.substr(slash + 1);
      int prefix = -1;
      const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      // The end test refuses trailing characters, as in "8x", and empty bits fail in from_chars.
      if (ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > (address.is_v4() ? 32 : 128))
        return std::nullopt;
      const int full = prefix16(address, prefix);
      return Network{masked(bytes16(address), full), full};
    }

    std::optional<std::string> parseXForwarded(std::string_view header, const interop::ClientLogger& logger,
                                               const std::function<bool(const ip::address&)>& trusted)
    {
      // Holds at least one entry even for an empty header, which is why entries.back() below is
      // valid.
      std::vector<std::string_view> entries;
      size_t start = 0;
      while (true)
      {
        const size_t comma = header.find(',', start);
        entries.push_back(header.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos)
          break;
        start = comma + 1;
      }
      for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      {
        const auto address = parseAddress(*it);
        if (!address)
        {
          logger.logError("Can't parse IP in the X-Forwarded-For list: %v", *it);
          continue;
        }
        if (!trusted(*address))
          return address->to_string();
      }
      // Reached when no untrusted address was found; the rightmost entry then stands for the
      // client, if it parses.
      if (const auto last = parseAddress(entries.back()))
        return last->to_string();
      return std::nullopt;
    }
  }

  std::expected<std::vector<InterfaceAddress>, std::string> machineInterfaces()
  {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
      return std::unexpected(std::string(std::strerror(errno)));
    std::vector<InterfaceAddress> result;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next)
    {
      // getifaddrs also lists interfaces without an address or netmask, for which these pointers
      // are null.
      if (!entry->ifa_addr || !entry->ifa_netmask)
        continue;
      std::array<unsigned char, 16> mask{};
      size_t maskBytes = 0;
      ip::address address;
      if (entry->ifa_addr->sa_family == AF_INET)
      {
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        // address_v4 takes the number in host byte order, the socket structure holds it in network
        // order.
        address = ip::address_v4(ntohl(in->sin_addr.s_addr));
        std::memcpy(mask.data(), &netmask->sin_addr, 4);
        maskBytes = 4;
      }
      else if (entry->ifa_addr->sa_family == AF_INET6)
      {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        const auto* netmask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
        std::array<unsigned char, 16> raw{};
        std::memcpy(raw.data(), &in->sin6_addr, 16);
        address = ip::address_v6(raw);
        std::memcpy(mask.data(), &netmask->sin6_addr, 16);
        maskBytes = 16;
      }
      else
        continue;
      int prefix = 0;
      for (size_t i = 0; i < maskBytes; ++i)
        prefix += __builtin_popcount(mask[i]);
      result.push_back(InterfaceAddress{address.to_string(), prefix});
    }
    ::freeifaddrs(list);
    return result;
  }

  // Gives the normalised text of an address: surrounding blanks and the zone are gone, and an
  // IPv4-mapped address is written as IPv4.
  std::optional<std::string> parseIPZone(std::string_view text)
  {
    const auto address = parseAddress(text);
    if (!address)
      return std::nullopt;
    return address->to_string();
  }

  namespace
  {
    bool trustedAddress(const ip::address& address, const std::vector<InterfaceAddress>& interfaces,
                        const std::vector<std::string>& trustedNetworks)
    {
      if (address.is_loopback())
        return true;
      std::vector<Network> networks;
      // Entries that parseCidr refuses are left out without a message.
      for (const std::string& text : trustedNetworks)
        if (const auto network = parseCidr(text))
          networks.push_back(*network);
      const auto bytes = bytes16(address);
      for (const InterfaceAddress& entry : interfaces)
      {
        const auto own = parseAddress(entry.address);
        if (!own)
          continue;
        if (*own == address)
          return true;
        const int ownPrefix = prefix16(*own, entry.prefixLength);
        const auto ownNetwork = masked(bytes16(*own), ownPrefix);
        // The interface's network lies in a trusted network, and holds the
        // address.
        if (masked(bytes, ownPrefix) != ownNetwork)
          continue;
        for (const Network& network : networks)
          if (masked(ownNetwork, network.prefix) == network.address)
            return true;
      }
      return false;
    }
  }

  // Plain membership: unlike isTrustedIP, neither interfaces nor loopback play a part, and an
  // empty list matches nothing.
  bool isInNetworks(std::string_view address, const std::vector<std::string>& networks)
  {
    const auto parsed = parseAddress(address);
    if (!parsed)
      return false;
    const auto bytes = bytes16(*parsed);
    for (const std::string& text : networks)
      if (const auto network = parseCidr(text); network && masked(bytes, network->prefix) == network->address)
        return true;
    return false;
  }

  bool isTrustedIP(std::string_view address, const std::vector<InterfaceAddress>& interfaces,
                   const std::vector<std::string>& trustedNetworks)
  {
    const auto parsed = parseAddress(address);
    return parsed && trustedAddress(*parsed, interfaces, trustedNetworks);
  }

  std::string
  resolveXForwarded(std::string_view peerHost, std::string_view header, const interop::ClientLogger& logger,
                    const std::vector<std::string>& trustedNetworks,
                    const std::function<std::expected<std::vector<InterfaceAddress>, std::string>()>& interfaces)
  {
    const auto peer = parseAddress(peerHost);
    if (!peer)
    {
      logger.logError("Failed to parse IP address: %v", peerHost);
      return std::string(peerHost);
    }
    // For any other peer the header is ignored and the peer's own address is the answer.
    if (peer->is_loopback())
    {
      // Unset means not asked yet. The interfaces are listed at most once per call, and only when
      // a non-loopback entry needs them.
      std::optional<std::vector<InterfaceAddress>> own;
      const auto trusted = [&](const ip::address& address) {
        if (address.is_loopback())
          return true;
        if (!own)
        {
          auto listed = interfaces();
          if (!listed)
          {
            logger.logError("Failed to get the list of network interfaces: %v", listed.error());
            // Stores an empty list, so the remaining entries neither ask again nor log the same
            // failure again.
            own.emplace();
            return false;
          }
          own = std::move(*listed);
        }
        // An interface list that failed counts as untrusted.
        return !own->empty() && trustedAddress(address, *own, trustedNetworks);
      };
      if (auto client = parseXForwarded(header, logger, trusted))
        return *client;
    }
    return peer->to_string();
  }

  // Splits "host:80" and "[::1]:8080", the latter into ::1 and 8080 without the brackets. The port
  // is not checked and may be empty, as in "host:".
  std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address)
  {
    if (address.starts_with('['))
    {
      const size_t close = address.find(']');
      if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
        return std::nullopt;
      return std::pair{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
    }
    const size_t colon = address.rfind(':');
    // More than one colon without brackets, as in "::1", is refused, because the port could not be
    // told from the address.
    if (colon == std::string_view::npos || address.find(':') != colon)
      return std::nullopt;
    return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
  }
}
