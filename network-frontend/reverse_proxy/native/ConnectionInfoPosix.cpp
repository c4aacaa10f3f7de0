// reverse_proxy/native/ConnectionInfoPosix.cpp - measuring a forwarded client's
// socket on Linux.
#include <reverse_proxy/native/ConnectionInfoPosix.hpp>

#include <reverse_proxy/core/ReverseProxy.hpp>
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/native/SocketSendBacklogPosix.hpp>

#include <cerrno>
#include <cstring>
#include <limits>

namespace reverse_proxy
{
  namespace
  {
    // The transport's own default backlog, answered while the kernel has no
    // congestion window for the socket yet.
    constexpr unsigned defaultIdealBacklog = 131072;
  }

  ClientTransport::ClientTransport(int fd) : m_fd(fd)
  {
    const int lowWater = clientNotSentLowWater;
    if (fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater) != 0)
      proxyLogger().logWarning("ClientTransport::ClientTransport # TCP_NOTSENT_LOWAT failed: %v", std::strerror(errno));
  }

  void ClientTransport::socketClosing()
  {
    std::lock_guard lock(m_mutex);
    m_fd = -1;
  }

  std::optional<OverlappedInfo> ClientTransport::getInfo() const
  {
    unsigned kernelQueued = 0;
    unsigned ideal = defaultIdealBacklog;
    {
      // Held while the descriptor is asked, so that it cannot be closed
      // (and its number reused) in between.
      std::lock_guard lock(m_mutex);
      if (!zorv_posix::querySocketSendBacklog(m_fd, kernelQueued, ideal))
        return std::nullopt;
    }
    const int64_t total = std::max<int64_t>(0, queued()) + int64_t(kernelQueued);
    OverlappedInfo info;
    info.buffered = int32_t(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
    info.idealSendBacklog = ideal;
    return info;
  }

  std::shared_ptr<ClientTransport> wrapConn(int fd) { return std::make_shared<ClientTransport>(fd); }
}
