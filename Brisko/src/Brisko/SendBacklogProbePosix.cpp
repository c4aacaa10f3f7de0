// Linux form of the ideal-send-backlog query: what the kernel still holds for
// the socket (SIOCOUTQ: not sent plus not acknowledged) against the
// congestion window in bytes, the amount the connection currently carries
// per round trip. The measurement is the one the network front end's
// reverse proxy makes of its client sockets (one source for both).
#include <Brisko/SendBacklogProbe.hpp>

#include <reverse_proxy/native/SocketSendBacklogPosix.hpp>

namespace Brisko
{
  bool querySocketSendBacklog(long long descriptor, unsigned& queued, unsigned& ideal)
  {
    return zorv_posix::querySocketSendBacklog(int(descriptor), queued, ideal);
  }
}
