// FreePort.cpp - picking free local TCP and UDP ports through a shared counter.
//
// Processes of one user share one counter file per protocol, so that
// processes started together walk through the port range instead of all
// trying the same port. The counter holds the next port to try; a lock file
// beside it serialises the read-try-write cycle between processes.
//
// The files live in a folder of their own inside the temporary folder,
// "zorv-<uid>", created 0700 and checked to be a real folder owned by this
// user. A fixed name in a shared temporary folder could otherwise be planted
// by another user (as a symlink, or as a file they can write) to make this
// process write elsewhere or hand out ports of their choosing.
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/UDPSocket.hpp>

#include <Torvik/fs/LockFile.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/net/SocketUtilPosix.hpp>
#include <Torvik/net/SocketWrapper.hpp>

#include <Geomi/RandomUniform.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torvik
{
  namespace
  {
    constexpr unsigned firstPort = 1024;
    constexpr unsigned lastPort = 32767;
    constexpr unsigned portCount = lastPort - firstPort + 1; // 31744
    /// Failed attempts after which the search gives up.
    constexpr int maxPortAttempts = 40000;

    struct Protocol
    {
      /// The calling function, as its messages name it.
      const char* who;
      const char* counterFile;
      bool (*isFree)(int port);
    };

    unsigned successor(unsigned port) { return (port - 1023) % portCount + firstPort; }

    int randomPort() { return static_cast<int>(firstPort + Geomi::RandomUniform::instance().rand0X(portCount)); }

    /// The per-user folder of the counter files.
    QString counterFolder() { return QDir::tempPath() + QStringLiteral("/zorv-") + QString::number(::geteuid()); }

    /// Creates `folder` when missing and checks that it is a real folder of
    /// this user that nobody else can enter; false with `error` saying why not.
    bool makePrivateFolder(const QString& folder, QString& error)
    {
      const uid_t uid = ::geteuid();
      const QByteArray native = QFile::encodeName(folder);
      if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
      {
        error = QString::fromLocal8Bit(SocketWrapper::strerror(errno));
        return false;
      }
      // O_NOFOLLOW refuses a symlink planted in place of the folder.
      const int dir = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir < 0)
      {
        error = QString::fromLocal8Bit(SocketWrapper::strerror(errno));
        return false;
      }
      struct stat st = {};
      if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid)
      {
        error = QStringLiteral("not a folder owned by this user");
        ::close(dir);
        return false;
      }
      // Our own folder with access for others is tightened back to 0700.
      if ((st.st_mode & 077) != 0 && ::fchmod(dir, 0700) != 0)
      {
        error = QString::fromLocal8Bit(SocketWrapper::strerror(errno));
        ::close(dir);
        return false;
      }
      ::close(dir);
      return true;
    }

    /// The counter's value: an unsigned decimal number at the start of the
    /// file; a missing, empty or unreadable number counts as 0.
    unsigned readCounter(int fd)
    {
      char text[32];
      const ssize_t n = ::pread(fd, text, sizeof text, 0);
      if (n <= 0)
        return 0;
      const char* p = text;
      const char* end = text + n;
      while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        ++p;
      unsigned long long value = 0;
      const auto result = std::from_chars(p, end, value);
      if (result.ec == std::errc::result_out_of_range)
        return lastPort + 1; // clamped to the top of the range by the caller
      return result.ec == std::errc() ? static_cast<unsigned>(std::min<unsigned long long>(value, lastPort + 1)) : 0;
    }

    bool writeCounter(int fd, unsigned next)
    {
      char text[16];
      const auto conv = std::to_chars(text, text + sizeof text, next);
      const size_t length = static_cast<size_t>(conv.ptr - text);
      return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text, length, 0) == static_cast<ssize_t>(length);
    }

    int allocatePort(const Protocol& protocol)
    {
      const QString folder = counterFolder();
      const QString path = folder + QString::fromLatin1(protocol.counterFile);
      QString error;
      if (!makePrivateFolder(folder, error))
      {
        Trace::error("%s # Failed to open %s: %s", protocol.who, path.toUtf8().constData(), error.toUtf8().constData());
        return randomPort();
      }

      // The lock excludes every other holder, threads of this process
      // included, for the whole read-try-write cycle.
      LockFile lock(path + QStringLiteral(".lock"), true);
      if (!lock.isLocked())
      {
        Trace::error("%s # Failed to open %s: %s", protocol.who, (path + QStringLiteral(".lock")).toUtf8().constData(),
                     "the lock cannot be taken");
        return randomPort();
      }

      const QByteArray native = QFile::encodeName(path);
      const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0)
      {
        Trace::error("%s # Failed to open %s: %s", protocol.who, path.toUtf8().constData(),
                     SocketWrapper::strerror(errno));
        return randomPort();
      }

      unsigned candidate = std::clamp(readCounter(fd), firstPort, lastPort);
      for (int attempt = 0;; ++attempt)
      {
        if (protocol.isFree(static_cast<int>(candidate)))
        {
          if (!writeCounter(fd, successor(candidate)))
            Trace::error("%s # Failed to write %s: %s", protocol.who, path.toUtf8().constData(),
                         SocketWrapper::strerror(errno));
          ::close(fd);
          return static_cast<int>(candidate);
        }
        if (attempt > maxPortAttempts)
        {
          ::close(fd);
          Trace::error("%s # Failed to find open port", protocol.who);
          return randomPort();
        }
        candidate = successor(candidate);
      }
    }

    /// Free when a listening socket can be opened on every interface and on
    /// the loopback address; each try's socket is released at once.
    bool isTcpPortFree(int port)
    {
      // A taken port's failed open is logged as any, but it is no failure of
      // the caller: the next port is tried.
      const Trace::TryScope trying;
      for (const char* host : {"0.0.0.0", "127.0.0.1"})
      {
        TCPServerSocket socket;
        if (socket.open(host, port, 2) != 0)
          return false;
      }
      return true;
    }

    bool isUdpPortFree(int port)
    {
      const Trace::TryScope trying;
      for (const char* host : {"0.0.0.0", "127.0.0.1"})
      {
        int fd = -1;
        QString errorText;
        SocketUtilPosix::bindOrConnectSocket(fd, host, port, errorText, true, AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0);
        if (fd >= 0)
          ::close(fd);
        if (!errorText.isEmpty())
          return false;
      }
      return true;
    }
  } // namespace

  int TCPServerSocket::randomOpenTCPPort()
  {
    static const Protocol tcp{"TCPServerSocket::randomOpenTCPPort", "/.brimwork-random-tcp-port", &isTcpPortFree};
    return allocatePort(tcp);
  }

  int UDPSocket::randomOpenUDPPort()
  {
    static const Protocol udp{"UDPSocket::randomOpenUDPPort", "/.brimwork-random-udp-port", &isUdpPortFree};
    return allocatePort(udp);
  }
} // namespace Torvik
