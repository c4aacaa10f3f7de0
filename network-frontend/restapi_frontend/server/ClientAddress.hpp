// restapi_frontend/server/ClientAddress.hpp - the client's address behind the
// reverse proxy.
//
// "X-Forwarded-For" is honoured only on connections from the loopback
// address, where the reverse proxy connects from; its entries are read from
// the right, and the first one that is not a trusted host (the machine's
// own addresses, hosts of its networks that lie in a trusted network) is
// the client.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace interop
{
  class ClientLogger;
}

namespace restapi_frontend
{
  /// One of the machine's interface addresses with its prefix length.
  struct InterfaceAddress
  {
    std::string address;
    int prefixLength = 0;
  };

  /// The machine's interface addresses, or the system's message.
  [[nodiscard]] std::expected<std::vector<InterfaceAddress>, std::string> machineInterfaces();

  /// parseIPZone: the address in canonical text (a zone dropped, IPv4-mapped
  /// IPv6 as IPv4), or nullopt when `text` is not an address.
  [[nodiscard]] std::optional<std::string> parseIPZone(std::string_view text);

  /// isTrustedIP over the given interfaces and trusted networks (CIDR
  /// texts; unparsable ones are skipped).
  [[nodiscard]] bool isTrustedIP(std::string_view address, const std::vector<InterfaceAddress>& interfaces,
                                 const std::vector<std::string>& trustedNetworks);

  /// True when `address` lies in one of the networks (CIDR texts;
  /// unparsable ones are skipped). Loopback counts only where a network
  /// holds it.
  [[nodiscard]] bool isInNetworks(std::string_view address, const std::vector<std::string>& networks);

  /// resolveXForwarded: the client address for a peer host and a non-empty
  /// "X-Forwarded-For" value. `interfaces` is asked only when the header is
  /// read.
  [[nodiscard]] std::string
  resolveXForwarded(std::string_view peerHost, std::string_view header, const interop::ClientLogger& logger,
                    const std::vector<std::string>& trustedNetworks,
                    const std::function<std::expected<std::vector<InterfaceAddress>, std::string>()>& interfaces);

  /// Splits "host:port" or "[v6]:port"; nullopt without a port.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address);
}
