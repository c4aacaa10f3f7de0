// SocketPosix.cpp - the POSIX layer under the socket classes: start-up, error
// texts, address lookup with bind or connect, and readiness waits.
#include <Torvik/net/SocketUtilPosix.hpp>
#include <Torvik/net/SocketWrapper.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/net/SocketPosixPrivate.hpp>

#include <QtCore/QString>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
  std::atomic<bool> s_started{false};

  QString systemText(int code) { return QString::fromLocal8Bit(SocketWrapper::strerror(code)); }

  /// connect() interrupted by a signal goes on in the background; wait for it
  /// to finish and return its outcome as an error code (0 on success).
  int finishInterruptedConnect(int fd)
  {
    if (Torvik::SocketPosix::waitFor(fd, POLLOUT, -1) < 0)
      return Torvik::SocketPosix::lastErrorCode();
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
      return Torvik::SocketPosix::lastErrorCode();
    return error;
  }
} // namespace

namespace SocketWrapper
{
  bool startup()
  {
    // POSIX sockets are ready without a start-up call; sends use MSG_NOSIGNAL,
    // so nothing process-wide (such as ignoring SIGPIPE) is needed either.
    s_started.store(true, std::memory_order_relaxed);
    return true;
  }

  const char* strerror(int code)
  {
    thread_local char buffer[1024];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    if (text != buffer)
    {
      std::strncpy(buffer, text, sizeof buffer - 1);
      buffer[sizeof buffer - 1] = '\0';
    }
    for (char* c = buffer; *c; ++c)
    {
      if (*c == '\n' || *c == '\r')
        *c = ' ';
    }
    return buffer;
  }
} // namespace SocketWrapper

namespace Torvik
{
  namespace SocketPosix
  {
    int waitFor(int fd, short events, int timeoutMs)
    {
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
      int left = timeoutMs;
      for (;;)
      {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, left);
        if (r > 0)
          return p.revents;
        if (r == 0)
          return 0;
        if (errno != EINTR)
          return -1;
        if (timeoutMs >= 0)
        {
          const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
          left = rest > 0 ? static_cast<int>(rest) : 0;
        }
      }
    }

    int toPollMs(unsigned waitMicroSeconds, bool roundUp)
    {
      if (waitMicroSeconds == WAIT_WITHOUT_LIMIT)
        return -1;
      const unsigned ms = roundUp ? waitMicroSeconds / 1000 + (waitMicroSeconds % 1000 != 0) : waitMicroSeconds / 1000;
      return static_cast<int>(ms);
    }

    int lastErrorCode()
    {
      const int e = errno;
      return e != 0 ? e : -1;
    }
  } // namespace SocketPosix

  int SocketUtilPosix::bindOrConnectSocket(int& fd, const char* host, int port, QString& errorText, bool bind,
                                           int family, int socketType, int protocol, int lookupFlags)
  {
    SocketWrapper::startup();
    fd = -1;
    errorText.clear();

    char portText[16];
    const auto conv = std::to_chars(portText, portText + sizeof portText - 1, port);
    *conv.ptr = '\0';

    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socketType;
    hints.ai_protocol = protocol;
    hints.ai_flags = lookupFlags;
    addrinfo* addresses = nullptr;
    const int lookup = ::getaddrinfo(host, portText, &hints, &addresses);
    if (lookup != 0)
    {
      const QString why = lookup == EAI_SYSTEM ? systemText(errno) : QString::fromLocal8Bit(::gai_strerror(lookup));
      errorText = QStringLiteral("getaddrinfo: ") + why;
      return -1;
    }

    int result = -1;
    errorText = QStringLiteral("getaddrinfo: no address");
    for (addrinfo* a = addresses; a; a = a->ai_next)
    {
      const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (s < 0)
      {
        result = SocketPosix::lastErrorCode();
        errorText = QStringLiteral("Failed to open socket: ") + systemText(result);
        continue;
      }
      if (bind)
      {
        const int on = 1;
        if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
          Trace::error("TCPServerSocket::open # Failed to set SO_REUSEADDR: %s", SocketWrapper::strerror(errno));
        if (::bind(s, a->ai_addr, a->ai_addrlen) == 0)
        {
          fd = s;
          result = 0;
          break;
        }
        result = SocketPosix::lastErrorCode();
        // One pass over all three arguments, so that a '%' in the host text
        // cannot be taken for a placeholder.
        errorText = QStringLiteral("bind(%2, %1) failed: %3")
                      .arg(QString::number(port), QString::fromUtf8(host ? host : ""), systemText(result));
      }
      else
      {
        int error = ::connect(s, a->ai_addr, a->ai_addrlen) == 0 ? 0 : SocketPosix::lastErrorCode();
        if (error == EINTR)
          error = finishInterruptedConnect(s);
        if (error == 0)
        {
          fd = s;
          result = 0;
          break;
        }
        result = error;
        errorText = QStringLiteral("connect() failed: ") + systemText(result);
      }
      ::close(s);
    }
    ::freeaddrinfo(addresses);
    if (result == 0)
      errorText.clear();
    return result;
  }
} // namespace Torvik
