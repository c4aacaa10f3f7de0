// PingFloorServer.cpp - the least an idle connection that pings can cost a
// server, for the idle benchmark (IdleBench) to measure beside ours in the
// same run: raw loopback connections spread over a few threads, each with
// an epoll set of its own, speaking only the transport's ping frames.
//
//     PingFloorServer <threads> <server ping ms>
//
// Listens on a free port of 127.0.0.1 and prints "LISTENING <port>". Every
// connection gets a ping frame from the server every `server ping ms` (all
// of a thread's connections at once, on one timer; 0 sends none), and every
// ping frame a client sends is answered at once with a ping reply of eight
// bytes, as the transport answers one. Acknowledgement frames and ping
// replies are read and dropped. Ends when its standard input does, printing
// "DONE pings_answered=<n> replies_read=<n>".
#include "RawWire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
  using namespace RawWire;

  constexpr uint16_t FRAME_PING_REPLY = FRAME_PING + 1;

  std::atomic<uint64_t> g_pingsAnswered{0};
  std::atomic<uint64_t> g_repliesRead{0};

  [[noreturn]] void fail(const char* what)
  {
    std::fprintf(stderr, "PingFloorServer # %s (%s)\n", what, std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(2);
  }

  void putU16Raw(char* out, uint16_t value)
  {
    out[0] = char(value & 0xff);
    out[1] = char(value >> 8);
  }

  uint16_t getU16Raw(const char* in) { return uint16_t(uint8_t(in[0]) | (uint8_t(in[1]) << 8)); }

  struct Connection
  {
    int fd = -1;
    std::string in;
    uint16_t pingSequence = 0;
  };

  /// One thread's connections, its epoll set and its ping timer.
  class Worker
  {
  public:
    explicit Worker(int pingMs)
    {
      m_epoll = epoll_create1(EPOLL_CLOEXEC);
      m_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
      if (m_epoll < 0 || m_timer < 0)
        fail("epoll_create1 or timerfd_create");
      if (pingMs > 0)
      {
        itimerspec period{};
        period.it_interval.tv_sec = pingMs / 1000;
        period.it_interval.tv_nsec = long(pingMs % 1000) * 1000000L;
        period.it_value = period.it_interval;
        timerfd_settime(m_timer, 0, &period, nullptr);
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &ev);
    }

    /// Any thread: the connection joins this worker's set.
    void adopt(int fd)
    {
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = connection.get();
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.push_back(std::move(connection));
      }
      if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
        fail("epoll_ctl");
    }

    void run()
    {
      epoll_event events[256];
      for (;;)
      {
        const int count = epoll_wait(m_epoll, events, 256, -1);
        if (count < 0)
        {
          if (errno == EINTR)
            continue;
          fail("epoll_wait");
        }
        for (int i = 0; i < count; ++i)
        {
          auto* connection = static_cast<Connection*>(events[i].data.ptr);
          if (!connection)
            pingAll();
          else
            readFrom(*connection);
        }
      }
    }

  private:
    void pingAll()
    {
      uint64_t expirations = 0;
      if (::read(m_timer, &expirations, sizeof expirations) < 0)
        return;
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const auto& connection : m_connections)
      {
        if (connection->fd < 0)
          continue;
        char frame[HEADER];
        putU16Raw(frame, FRAME_PING);
        putU16Raw(frame + 2, connection->pingSequence++);
        putU16Raw(frame + 4, 1);
        putU16Raw(frame + 6, 0);
        (void)::send(connection->fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }

    void readFrom(Connection& connection)
    {
      char buffer[4096];
      const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
        ::close(connection.fd);
        connection.fd = -1;
        return;
      }
      if (n < 0)
        return;
      connection.in.append(buffer, size_t(n));
      std::string out;
      size_t pos = 0;
      while (connection.in.size() - pos >= size_t(HEADER))
      {
        const char* h = connection.in.data() + pos;
        const uint16_t type = getU16Raw(h);
        const uint16_t length = getU16Raw(h + 6);
        if (connection.in.size() - pos < size_t(HEADER) + length)
          break;
        pos += size_t(HEADER) + length;
        if (type == FRAME_PING)
        {
          char reply[HEADER + 8];
          putU16Raw(reply, FRAME_PING_REPLY);
          putU16Raw(reply + 2, getU16Raw(h + 2));
          putU16Raw(reply + 4, 1);
          putU16Raw(reply + 6, 8);
          const uint64_t stamp = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
          std::memcpy(reply + HEADER, &stamp, 8);
          out.append(reply, sizeof reply);
          g_pingsAnswered.fetch_add(1, std::memory_order_relaxed);
        }
        else if (type == FRAME_PING_REPLY)
        {
          g_repliesRead.fetch_add(1, std::memory_order_relaxed);
        }
      }
      connection.in.erase(0, pos);
      if (!out.empty())
        (void)::send(connection.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    int m_epoll = -1;
    int m_timer = -1;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_connections;
  };
} // namespace

int main(int argc, char** argv)
{
  if (argc != 3)
  {
    std::fprintf(stderr, "usage: PingFloorServer <threads> <server ping ms>\n");
    return 1;
  }
  const int threads = std::max(1, std::atoi(argv[1]));
  const int pingMs = std::max(0, std::atoi(argv[2]));

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
  {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0)
    fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1024) != 0)
    fail("bind or listen");
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i)
    workers.push_back(std::make_unique<Worker>(pingMs));
  for (const auto& worker : workers)
    std::thread([w = worker.get()] { w->run(); }).detach();

  // Connections are taken on a thread of their own, so that the main
  // thread only waits for the end of standard input.
  std::thread([&workers, listener] {
    size_t next = 0;
    for (;;)
    {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0)
      {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        fail("accept4");
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      workers[next]->adopt(fd);
      next = (next + 1) % workers.size();
    }
  }).detach();

  std::printf("LISTENING %d\n", int(ntohs(address.sin_port)));
  std::fflush(stdout);
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0)
  {
  }
  std::printf("DONE pings_answered=%llu replies_read=%llu\n", (unsigned long long)g_pingsAnswered.load(),
              (unsigned long long)g_repliesRead.load());
  std::fflush(stdout);
  std::_Exit(0);
}
