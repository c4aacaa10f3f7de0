// reverse_proxy/native/SocketSendBacklogPosix.hpp - what the Linux kernel holds for
// one connected TCP socket and how much the connection carries per round
// trip.
//
// One source for the reverse proxy of this library and the message
// transport's backlog probe (Brisko, which includes it through its link to
// this library), so both measure a socket the same way. Header-only and
// plain C++: it adds no link dependency in either direction.
#pragma once

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace zorv_posix
{
  /// `queued`: bytes the kernel still holds for the socket (SIOCOUTQ: not
  /// sent plus not acknowledged). `ideal`: the congestion window in bytes
  /// (cwnd x MSS from TCP_INFO), left unchanged when the kernel has no
  /// figure. False, with both unchanged, when the descriptor cannot be asked
  /// (closed, not a TCP socket).
  inline bool querySocketSendBacklog(int fd, unsigned& queued, unsigned& ideal)
  {
    int outq = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &outq) != 0 || outq < 0)
      return false;
    queued = unsigned(outq);

    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
      return true;
    const unsigned long long window = (unsigned long long)info.tcpi_snd_cwnd * info.tcpi_snd_mss;
    if (window > 0)
      ideal = unsigned(std::min<unsigned long long>(window, std::numeric_limits<unsigned>::max()));
    return true;
  }
}
