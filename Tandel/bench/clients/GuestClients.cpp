// GuestClients.cpp - the client side of the handshake and idle benchmarks
// (HandShakeBench, IdleBench): raw engine clients that log in as guests, each
// over its own loopback socket, in this process, apart from the server's.
//
//     GuestClients handshakes <port> <total> <at once>
//     GuestClients idle <port> <count> [client ping ms]
//     GuestClients floor <port> <count> [client ping ms]
//
// "handshakes": `total` guest logins, never more than `at once` under way;
// a client closes its socket as soon as it has its reconnect token and the
// next one starts. Prints one line
// "RESULT handshakes=<n> seconds=<s> per_s=<n/s> p50_ms=<..> p99_ms=<..>",
// the time running from the first connect to the last token, the
// percentiles over each login's time from its connect to its token.
//
// "idle": logs `count` clients in (a bounded number at a time), prints
// "READY", then only answers the server's pings and acknowledges its frames,
// as a real client must, until its standard input ends; then prints
// "DONE pings_per_s=<n> client_pings_per_s=<n> replies_per_s=<n>": the
// server's pings answered, the clients' own pings sent and the replies to
// them read, per second since "READY". With a client ping interval above 0
// every client also pings the server at that interval (the clients' pings
// spread evenly over it), as a client with the transport's default does.
//
// "floor": the same idle phase against PingFloorServer, whose connections
// speak only ping frames: no protocol offer, no login.
//
// Both run on one thread with one epoll set. A refused login, a closed
// connection or an unknown message ends the program with status 2 or 3.
#include "RawWire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
  using namespace RawWire;

  /// Pings answered, over every client.
  uint64_t g_pingsAnswered = 0;
  /// The clients' own pings sent, and the server's replies to them read.
  uint64_t g_pingsSent = 0;
  uint64_t g_repliesRead = 0;

  /// Logins under way at once in the idle mode, so that the listen queue of
  /// the server never overflows while a thousand clients come in.
  constexpr int IDLE_LOGINS_AT_ONCE = 32;

  /// The clients' own pings leave in ticks of this many milliseconds.
  constexpr int64_t PING_TICK_MS = 5;

  [[noreturn]] void fail(const char* what, int status = 2)
  {
    std::fprintf(stderr, "GuestClients # %s (%s)\n", what, std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(status);
  }

  class Client
  {
  public:
    enum State
    {
      Connecting,
      WaitSelect,
      Handshaking,
      LoggedIn,
      Closed
    };

    int fd = -1;
    State state = Connecting;
    int64_t startedNs = 0;
    int64_t loggedInNs = 0;

    /// Connects without the protocol offer and the login (the floor's
    /// connections speak only ping frames).
    bool raw = false;

    void start(uint16_t port)
    {
      startedNs = nowNs();
      const char* failed = nullptr;
      fd = startLoopbackConnect(port, failed);
      if (fd < 0)
        fail(failed);
      state = Connecting;
    }

    /// Called when the socket is writable or readable.
    void onEvent(uint32_t events)
    {
      if (state == Connecting)
      {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
          return;
        if (const int error = connectError(fd))
        {
          errno = error;
          fail("connect");
        }
        if (raw)
        {
          state = LoggedIn;
          loggedInNs = nowNs();
        }
        else
        {
          state = WaitSelect;
          sendRaw(std::string("brisko-protocol-offer:1.0.0", 28));
        }
      }
      if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
        readAvailable();
    }

    /// A ping of the client's own, as the transport sends one.
    void sendPing()
    {
      std::string frame;
      putU16(frame, FRAME_PING);
      putU16(frame, m_pingSequence++);
      putU16(frame, 1);
      putU16(frame, 0);
      sendRaw(frame);
      ++g_pingsSent;
    }

    void close()
    {
      if (fd >= 0)
        ::close(fd);
      fd = -1;
      state = Closed;
    }

  private:
    void sendBundle(int stream, const std::string& bundle)
    {
      std::string frame;
      putU16(frame, uint16_t(stream));
      putU16(frame, m_sequence[stream]++);
      putU16(frame, 1);
      putU16(frame, uint16_t(bundle.size()));
      frame += bundle;
      sendRaw(frame);
    }

    void sendRaw(const std::string& bytes)
    {
      size_t done = 0;
      while (done < bytes.size())
      {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0)
        {
          done += size_t(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
        {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 10);
          continue;
        }
        fail("send");
      }
    }

    void readAvailable()
    {
      char buffer[16384];
      for (;;)
      {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
        {
          m_in.append(buffer, size_t(n));
          takeInput();
          if (size_t(n) < sizeof buffer)
            return;
          continue;
        }
        if (n == 0)
          fail("the server closed a connection", 3);
        if (errno == EAGAIN || errno == EINTR)
          return;
        fail("recv");
      }
    }

    void takeInput()
    {
      if (state == WaitSelect)
      {
        const int selected = takeProtocolSelection(m_in);
        if (selected == 0)
          return;
        if (selected < 0)
          fail("unexpected protocol selection");
        state = Handshaking;
        sendBundle(0, connectBundle());
      }
      takeFrames(
        m_in,
        [&](const Frame& frame) {
          std::string& partial = m_reassembly[frame.type];
          partial.append(frame.payload, frame.length);
          if (frame.end != 1)
            return;
          const std::string whole = std::move(partial);
          partial.clear();
          if (frame.type == 0)
            takeHandshake(whole);
        },
        [&](const Frame& frame) {
          if (frame.type == FRAME_PING)
            answerPing(frame.sequence);
          else if (frame.type == FRAME_PING + 1)
            ++g_repliesRead;
        },
        [&](const std::string& bytes) { sendRaw(bytes); });
    }

    void answerPing(uint16_t sequence)
    {
      sendRaw(pingReply(sequence));
      ++g_pingsAnswered;
    }

    void takeHandshake(const std::string& bundle)
    {
      Reader in{bundle.data(), bundle.size()};
      while (in.ok && in.pos < in.size)
      {
        switch (in.u32())
        {
        case CONNECT_RESPONSE:
        {
          const uint32_t result = in.u32();
          in.skipBytes();
          const uint32_t version = versionNumber(in.bytes());
          if (version >= 10900)
            in.skipBytes();
          if (version >= 30000)
          {
            in.skipBytes();
            in.skipBytes();
            in.skipMap();
          }
          if (result != 1)
            fail("connect refused", 3);
          break;
        }
        case CONFIG:
          in.skipMap();
          break;
        case SET_CONNECTION_ID:
        {
          (void)in.u32();
          std::string reply;
          putU32(reply, MIGRATIONS_LIST);
          putU32(reply, 1);
          putBytes(reply, "fabrel");
          putU32(reply, 1);
          putU32(reply, CREDENTIALS_SEND);
          putBytes(reply, "");
          putBytes(reply, "");
          sendBundle(0, reply);
          break;
        }
        case CREDENTIALS_RESPONSE:
        {
          in.skipBytes();
          (void)in.u32();
          in.skipBytes();
          in.skipBytes();
          if (in.u32() != 0)
            fail("guest login refused", 3);
          break;
        }
        case SET_TOKEN:
          in.skipBytes();
          if (state != LoggedIn)
          {
            state = LoggedIn;
            loggedInNs = nowNs();
          }
          break;
        case CONNECTION_SHUTDOWN:
          fail("a connection was shut down by the server", 3);
        default:
          fail("unknown handshake message", 3);
        }
      }
      if (!in.ok)
        fail("truncated handshake message", 3);
    }

    std::string m_in;
    std::string m_reassembly[16];
    uint16_t m_sequence[16] = {};
    uint16_t m_pingSequence = 0;
  };

  class Loop
  {
  public:
    explicit Loop(uint16_t port) : m_port(port)
    {
      m_epoll = epoll_create1(EPOLL_CLOEXEC);
      if (m_epoll < 0)
        fail("epoll_create1");
    }
    ~Loop() { ::close(m_epoll); }

    void startClient(Client& client)
    {
      client.start(m_port);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.ptr = &client;
      if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, client.fd, &ev) != 0)
        fail("epoll_ctl");
    }

    /// Also wakes the loop for standard input (data.ptr null) when asked to.
    void watchStandardInput()
    {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, 0, &ev) != 0)
        fail("epoll_ctl on standard input");
    }

    /// Waits up to `timeoutMs` and serves what is ready; `onClient` hears of
    /// every client that was served, `onInput` of standard input.
    template <typename ClientDone, typename InputReady>
    void serve(int timeoutMs, ClientDone&& onClient, InputReady&& onInput)
    {
      epoll_event events[256];
      const int count = epoll_wait(m_epoll, events, 256, timeoutMs);
      if (count < 0 && errno != EINTR)
        fail("epoll_wait");
      for (int i = 0; i < count; ++i)
      {
        auto* client = static_cast<Client*>(events[i].data.ptr);
        if (!client)
        {
          onInput();
          continue;
        }
        const Client::State before = client->state;
        client->onEvent(events[i].events);
        if (before == Client::Connecting && client->state != Client::Connecting)
        {
          // Connected: only reading from now on.
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = client;
          epoll_ctl(m_epoll, EPOLL_CTL_MOD, client->fd, &ev);
        }
        onClient(*client, before);
      }
    }

  private:
    int m_epoll = -1;
    uint16_t m_port;
  };

  /// The p-quantile of nanosecond values, in milliseconds.
  double percentile(std::vector<int64_t> values, double p)
  {
    if (values.empty())
      return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return double(values[index]) / 1e6;
  }

  int runHandshakes(uint16_t port, int total, int atOnce)
  {
    Loop loop(port);
    std::vector<std::unique_ptr<Client>> running;
    std::vector<int64_t> latencies;
    latencies.reserve(size_t(total));
    int started = 0;
    const int64_t begin = nowNs();
    int64_t last = begin;
    const int64_t deadline = begin + int64_t(300) * 1000000000;
    const auto startOne = [&] {
      running.push_back(std::make_unique<Client>());
      loop.startClient(*running.back());
      ++started;
    };
    while (started < std::min(total, atOnce))
      startOne();
    while (int(latencies.size()) < total)
    {
      if (nowNs() > deadline)
        fail("the handshakes did not finish in 300 s", 3);
      loop.serve(
        100,
        [&](Client& client, Client::State before) {
          if (before == Client::LoggedIn || client.state != Client::LoggedIn)
            return;
          latencies.push_back(client.loggedInNs - client.startedNs);
          last = client.loggedInNs;
          client.close();
        },
        [] {});
      // Closed clients make room for the next ones.
      running.erase(std::remove_if(running.begin(), running.end(),
                                   [](const std::unique_ptr<Client>& c) { return c->state == Client::Closed; }),
                    running.end());
      while (started < total && int(running.size()) < atOnce)
        startOne();
    }
    const double seconds = double(last - begin) / 1e9;
    std::printf("RESULT handshakes=%d seconds=%.4f per_s=%.1f p50_ms=%.3f p99_ms=%.3f\n", total, seconds,
                seconds > 0 ? double(total) / seconds : 0.0, percentile(latencies, 0.50), percentile(latencies, 0.99));
    std::fflush(stdout);
    return 0;
  }

  int runIdle(uint16_t port, int count, bool raw, int pingMs)
  {
    Loop loop(port);
    std::vector<Client> clients(static_cast<size_t>(count));
    for (Client& client : clients)
      client.raw = raw;
    size_t next = 0;
    int inFlight = 0;
    int loggedIn = 0;
    bool inputEnded = false;
    const int64_t deadline = nowNs() + int64_t(300) * 1000000000;
    const auto onClient = [&](Client& client, Client::State before) {
      if (before != Client::LoggedIn && client.state == Client::LoggedIn)
      {
        --inFlight;
        ++loggedIn;
      }
    };
    const auto onInput = [&] {
      char buffer[256];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0 && !(n < 0 && errno == EINTR))
        inputEnded = true;
    };
    loop.watchStandardInput();
    while (loggedIn < count && !inputEnded)
    {
      if (nowNs() > deadline)
        fail("the clients did not log in in 300 s", 3);
      while (next < clients.size() && inFlight < IDLE_LOGINS_AT_ONCE)
      {
        loop.startClient(clients[next++]);
        ++inFlight;
      }
      loop.serve(100, onClient, onInput);
    }
    std::printf("READY %d\n", loggedIn);
    std::fflush(stdout);
    const uint64_t pingsBefore = g_pingsAnswered;
    const uint64_t sentBefore = g_pingsSent;
    const uint64_t repliesBefore = g_repliesRead;
    const int64_t idleSince = nowNs();
    // Client i pings at idleSince + (i / count + k) intervals, k = 0, 1, ...
    const int64_t intervalNs = int64_t(pingMs) * 1000000;
    int64_t round = 0;
    size_t nextPing = 0;
    while (!inputEnded)
    {
      if (intervalNs <= 0)
      {
        loop.serve(1000, onClient, onInput);
        continue;
      }
      const auto dueOf = [&](size_t i) {
        return idleSince + round * intervalNs + int64_t(i) * intervalNs / int64_t(clients.size());
      };
      const int64_t now = nowNs();
      while (dueOf(nextPing) <= now)
      {
        clients[nextPing].sendPing();
        if (++nextPing == clients.size())
        {
          nextPing = 0;
          ++round;
        }
      }
      // The pings due go out in ticks of a few milliseconds: a thousand
      // clients at 0.5 s would otherwise wake this loop every half
      // millisecond (and a wait rounded down to 0 ms would spin).
      const int64_t waitMs = std::clamp<int64_t>((dueOf(nextPing) - now) / 1000000, PING_TICK_MS, 1000);
      loop.serve(int(waitMs), onClient, onInput);
    }
    const double seconds = double(nowNs() - idleSince) / 1e9;
    const auto perSecond = [seconds](uint64_t n) { return seconds > 0 ? double(n) / seconds : 0.0; };
    std::printf("DONE pings_per_s=%.1f client_pings_per_s=%.1f replies_per_s=%.1f\n",
                perSecond(g_pingsAnswered - pingsBefore), perSecond(g_pingsSent - sentBefore),
                perSecond(g_repliesRead - repliesBefore));
    std::fflush(stdout);
    for (Client& client : clients)
      client.close();
    return 0;
  }
} // namespace

int main(int argc, char** argv)
{
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool idle = mode == "idle" || mode == "floor";
  if (!((mode == "handshakes" && argc == 5) || (idle && (argc == 4 || argc == 5))))
  {
    std::fprintf(stderr, "usage: GuestClients handshakes <port> <total> <at once>\n"
                         "       GuestClients idle <port> <count> [client ping ms]\n"
                         "       GuestClients floor <port> <count> [client ping ms]\n");
    return 1;
  }
  const auto port = uint16_t(std::atoi(argv[2]));
  const int count = std::max(1, std::atoi(argv[3]));

  // One descriptor per client; the limit is raised as far as allowed.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
  {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (mode == "handshakes")
    return runHandshakes(port, count, std::max(1, std::atoi(argv[4])));
  return runIdle(port, count, mode == "floor", argc == 5 ? std::max(0, std::atoi(argv[4])) : 0);
}
