#include "reverse_proxy/ProxyTestSupport.hpp"

#include <reverse_proxy/admission/Accept.hpp>
#include <reverse_proxy/backends/BackendTransport.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ProxyTest
{
  namespace
  {
    sockaddr_storage socketAddress(const std::string& address, uint16_t port, socklen_t& length)
    {
      sockaddr_storage storage{};
      if (address.find(':') != std::string::npos)
      {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1)
          throw std::runtime_error("bad address " + address);
        length = sizeof(sockaddr_in6);
      }
      else
      {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1)
          throw std::runtime_error("bad address " + address);
        length = sizeof(sockaddr_in);
      }
      return storage;
    }

    bool waitReadable(int fd, std::chrono::steady_clock::time_point until)
    {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      pollfd entry{fd, POLLIN, 0};
      return ::poll(&entry, 1, int(left.count())) == 1;
    }
  }

  namespace
  {
    // The proxy keeps the log table it was started with for the rest of
    // the process (forwarded connections may still log after the run), but a
    // test's recorder ends with the test. Runs therefore log through this
    // table, which lives as long as the process and passes each line on to
    // the recorder of the run in progress, or drops it between runs.
    std::mutex relayMutex;
    const GoClientLoggerIntf* relayTarget = nullptr;

    template <void (*GoClientLoggerIntf::*level)(const char*)>
    void relayLine(const char* message)
    {
      std::lock_guard lock(relayMutex);
      if (relayTarget && relayTarget->*level)
        (relayTarget->*level)(message);
    }

    const GoClientLoggerIntf relayTable{
      &relayLine<&GoClientLoggerIntf::log_debug>, &relayLine<&GoClientLoggerIntf::log_info>,
      &relayLine<&GoClientLoggerIntf::log_error>, &relayLine<&GoClientLoggerIntf::log_warning>};

    void setRelayTarget(const GoClientLoggerIntf* log)
    {
      std::lock_guard lock(relayMutex);
      relayTarget = log;
    }
  }

  RunningProxy::RunningProxy(std::string settings, const GoClientLoggerIntf* log)
  {
    setRelayTarget(log);
    m_thread = std::thread([this, settings = std::move(settings)] {
      const int32_t code = StartReverseProxy(const_cast<GoClientLoggerIntf*>(&relayTable), settings.c_str());
      std::lock_guard lock(m_mutex);
      m_ended = true;
      m_code = code;
      m_changed.notify_all();
    });
  }

  RunningProxy::~RunningProxy()
  {
    if (m_thread.joinable())
    {
      {
        std::lock_guard lock(m_mutex);
        if (!m_ended)
          StopReverseProxy();
      }
      joinOrEndProgram();
    }
    setRelayTarget(nullptr);
  }

  void RunningProxy::joinOrEndProgram()
  {
    bool ended = false;
    {
      std::unique_lock lock(m_mutex);
      ended = m_changed.wait_for(lock, kStopTimeout, [this] { return m_ended; });
    }
    if (!ended)
    {
      std::fprintf(stderr,
                   "RunningProxy: the proxy's run did not end within %lld s of its stop; ending the test "
                   "program, since every later run would wait behind it\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStopTimeout).count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
    m_thread.join();
  }

  uint16_t RunningProxy::port()
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock lock(m_mutex);
    while (!m_ended && std::chrono::steady_clock::now() < until)
    {
      if (const uint16_t port = reverse_proxy::publicPort())
        return port;
      m_changed.wait_for(lock, std::chrono::milliseconds(2));
    }
    return 0;
  }

  uint16_t RunningProxy::redirectPort()
  {
    if (!port())
      return 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock lock(m_mutex);
    while (!m_ended && std::chrono::steady_clock::now() < until)
    {
      if (const uint16_t port = reverse_proxy::redirectPort())
        return port;
      m_changed.wait_for(lock, std::chrono::milliseconds(2));
    }
    return 0;
  }

  int32_t RunningProxy::waitEnded(std::chrono::milliseconds timeout)
  {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [this] { return m_ended; }))
      return -1;
    return m_code;
  }

  int32_t RunningProxy::stop()
  {
    StopReverseProxy();
    joinOrEndProgram();
    std::lock_guard lock(m_mutex);
    return m_code;
  }

  EngineConnection::~EngineConnection()
  {
    if (fd >= 0)
      ::close(fd);
  }

  FakeEngine::FakeEngine()
  {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_storage address = socketAddress("127.0.0.1", 0, length);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listener, 64) != 0)
      throw std::runtime_error(std::string("engine listener: ") + std::strerror(errno));
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    m_port = ntohs(bound.sin_port);
    m_thread = std::thread([this] {
      for (;;)
      {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0)
        {
          if (errno == EINTR || errno == ECONNABORTED)
            continue;
          return;
        }
        auto connection = std::make_shared<EngineConnection>();
        connection->fd = fd;
        connection->peerPort = ntohs(peer.sin_port);
        // What the engine asks at once for a loopback peer.
        char buffer[256] = {};
        size_t size = sizeof buffer;
        if (GetReverseProxyRealIp(connection->peerPort, buffer, &size) == 1)
          connection->realIp = buffer;
        std::lock_guard lock(m_mutex);
        m_accepted.push_back(std::move(connection));
        m_changed.notify_all();
      }
    });
  }

  FakeEngine::~FakeEngine()
  {
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
  }

  std::shared_ptr<EngineConnection> FakeEngine::next(std::chrono::milliseconds timeout)
  {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [this] { return !m_accepted.empty(); }))
      return nullptr;
    auto connection = m_accepted.front();
    m_accepted.pop_front();
    return connection;
  }

  int connectFrom(const std::string& local, const std::string& remote, uint16_t port)
  {
    socklen_t localLength = 0;
    socklen_t remoteLength = 0;
    sockaddr_storage localAddress = socketAddress(local, 0, localLength);
    sockaddr_storage remoteAddress = socketAddress(remote, port, remoteLength);
    const int fd = ::socket(localAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&localAddress), localLength) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remoteAddress), remoteLength) != 0)
    {
      const std::string reason = std::strerror(errno);
      if (fd >= 0)
        ::close(fd);
      throw std::runtime_error("connect from " + local + " to " + remote + ": " + reason);
    }
    return fd;
  }

  bool writeAll(int fd, std::string_view bytes)
  {
    while (!bytes.empty())
    {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  std::string readExactly(int fd, size_t n, std::chrono::milliseconds timeout)
  {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string received;
    char buffer[65536];
    while (received.size() < n && waitReadable(fd, until))
    {
      const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - received.size()), 0);
      if (got <= 0)
        break;
      received.append(buffer, size_t(got));
    }
    return received;
  }

  bool readUntilClosed(int fd, std::string& received, std::chrono::milliseconds timeout)
  {
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (waitReadable(fd, until))
    {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0)
        return true;
      received.append(buffer, size_t(got));
    }
    return false;
  }

  int64_t openDescriptors()
  {
    int64_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++count;
    return count;
  }

  int64_t residentBytes()
  {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    statm >> size >> resident;
    return resident * int64_t(::sysconf(_SC_PAGESIZE));
  }

  CommandResult runCommand(const std::string& command)
  {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
      return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  std::string jsonText(const std::string& text)
  {
    std::string out = "\"";
    for (const char c : text)
    {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    return out + "\"";
  }

  std::string withoutDate(std::string raw)
  {
    const size_t at = raw.find("\r\nDate: ");
    if (at != std::string::npos)
      raw.erase(at, raw.find("\r\n", at + 2) - at);
    return raw;
  }

  std::set<std::thread::id> proxyThreads()
  {
    std::set<std::thread::id> threads;
    // The contexts are handed out in turn, also to the proxy's own
    // connections: asked until each answered.
    const size_t count = size_t(reverse_proxy::proxyIoThreadCount(reverse_proxy::usableCpuCount()));
    for (int i = 0; i < 1000 && threads.size() < count; ++i)
      threads.insert(
        boost::asio::post(reverse_proxy::proxyIo(), boost::asio::use_future([] { return std::this_thread::get_id(); }))
          .get());
    return threads;
  }
}
