// Linux form of the ideal-send-backlog query: what the kernel still holds for
// the socket (SIOCOUTQ: not sent plus not acknowledged) against the
// congestion window in bytes, the amount the connection currently carries
// per round trip.
#include <Brisko/SendBacklogProbe.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <limits>

namespace Brisko
{
  bool querySocketSendBacklog(long long descriptor, unsigned& queued, unsigned& ideal)
  {
    const int fd = int(descriptor);
    int outq = 0;
    if (::ioctl(fd, SIOCOUTQ, &outq) != 0 || outq < 0)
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
