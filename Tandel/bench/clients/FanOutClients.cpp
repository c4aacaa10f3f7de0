// FanOutClients.cpp - the client side of the fan-out benchmark (FanOutBench):
// one writer and many readers, each a raw engine client over its own
// loopback socket, in this process, apart from the server's.
//
//     FanOutClients <port> <readers> <document id> [<latency samples>] [<burst changes>] [restart]
//
// Every client runs the transport's protocol text and a guest login, then
// subscribes to the document on the document stream (stream 8) under wire
// id 1 and receives its tree on the node-sync stream (stream 2). The writer
// comes first; the readers follow, a bounded number at a time, and the
// program prints "READY" once all are logged in. The writer learns the item
// and its attribute "value" from the tree and binds ids of its own to them
// (the root and the item introduced again by their guids, the attribute by
// an id-only introduction), as a client does before it changes what the
// server sent it. Once every client has the whole document, the writer
// changes the attribute:
//   - WARM_UP_CHANGES changes one at a time, not measured, as the floor and
//     the peers' harness send theirs first (the first changes to a thousand
//     fresh subscribers find every cache cold and every connection's frame
//     pool empty, and would otherwise make most of a run's slowest samples);
//   - one change at a time, waiting until every reader has it: the latency
//     from the writer's send to the last reader's receipt (and, as
//     "first_p50_ms", to the first reader's);
//   - a burst of changes sent back to back: the deliveries per second, until
//     every reader has the last value.
// The figures go to standard output as one "RESULT key=value ..." line,
// with the time from the program's start to every client subscribed.
// The transport may join several node-sync bundles in one delivery, so the
// readers step over every message the server sends for such a document.
//
// With "restart" the program measures a restart instead of the changes: once
// every client has the whole document it prints "SUBSCRIBED logged_in_s=...
// subscribed_s=..." (from the program's start), waits until
// the server has closed every connection and prints "LOST", then waits for
// the line "RECONNECT" on its standard input (the benchmark sends it once the
// new server listens) and reconnects every client at once, as clients do
// when their server comes back; it prints "RESULT ... reconnect_s=...
// resubscribed_s=..." (from "RECONNECT" to every client logged in, and to
// every client with the whole document again).
//
// Readers are spread over a few threads, each with an epoll set of its own;
// each reader answers pings and acknowledges every frame, as a real client
// must, or the server would stop sending to it.
#include "FanOutClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
  using namespace FanOut;

  /// A thread of readers: logs them in (a bounded number at a time, so the
  /// server's listen queue never overflows), then serves their sockets.
  void serveReaders(std::vector<Client*> clients, uint16_t port)
  {
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0)
      fail("epoll_create1");
    size_t next = 0;
    int inFlight = 0;
    constexpr int maxInFlight = 16;
    std::vector<epoll_event> events(256);
    bool reconnected = false;
    while (!g_stop.load(std::memory_order_relaxed))
    {
      // After a restart every reader connects again at once.
      if (!reconnected && g_phase.load() == 2)
      {
        reconnected = true;
        for (Client* c : clients)
        {
          c->reset();
          c->start(port);
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLOUT;
          ev.data.ptr = c;
          if (epoll_ctl(epollFd, EPOLL_CTL_ADD, c->fd, &ev) != 0)
            fail("epoll_ctl");
        }
      }
      while (next < clients.size() && inFlight < maxInFlight)
      {
        Client* c = clients[next++];
        c->start(port);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = c;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, c->fd, &ev) != 0)
          fail("epoll_ctl");
        ++inFlight;
      }
      const int count = epoll_wait(epollFd, events.data(), int(events.size()), 5);
      for (int i = 0; i < count; ++i)
      {
        auto* c = static_cast<Client*>(events[i].data.ptr);
        const Client::State before = c->state;
        c->onEvent(events[i].events);
        if (before == Client::Connecting && c->state != Client::Connecting && c->fd >= 0)
        {
          // Connected: only reading from now on.
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = c;
          epoll_ctl(epollFd, EPOLL_CTL_MOD, c->fd, &ev);
        }
        // A reader is in flight from its connect until its document has
        // come (or it failed).
        if (!c->counted && (c->documentReceived || c->state == Client::Failed))
        {
          c->counted = true;
          --inFlight;
        }
      }
    }
    ::close(epollFd);
  }

  /// The writer: its own small loop, so that it answers the server while it
  /// waits for the readers.
  class Writer
  {
  public:
    explicit Writer(uint16_t port)
    {
      client.isReader = false;
      client.start(port);
      pollOnce(0);
    }

    void pollOnce(int timeoutMs)
    {
      pollfd p{client.fd, short(client.state == Client::Connecting ? POLLOUT : POLLIN), 0};
      if (::poll(&p, 1, timeoutMs) > 0)
      {
        uint32_t events = 0;
        if (p.revents & POLLOUT)
          events |= EPOLLOUT;
        if (p.revents & POLLIN)
          events |= EPOLLIN;
        if (p.revents & (POLLERR | POLLHUP))
          events |= EPOLLERR;
        client.onEvent(events);
      }
    }

    /// Runs until `done` or `seconds` passed; false on a time-out or failure.
    template <typename F>
    bool waitUntil(F done, double seconds, int pollMs = 1)
    {
      const int64_t deadline = nowNs() + int64_t(seconds * 1e9);
      while (!done())
      {
        if (g_failures.load() > 0 || client.state == Client::Failed || nowNs() > deadline)
          return false;
        pollOnce(pollMs);
      }
      return true;
    }

    /// Binds the writer's ids to the root, the item and its attribute, as
    /// the tree named them; false when the tree lacked them.
    bool bindOwnIds()
    {
      if (!client.valueFound || client.root.guid.empty())
        return false;
      std::string bundle;
      putU32(bundle, DOCUMENT_CONNECTION_ACTIVE);
      putU32(bundle, WIRE_ID);
      const auto introduce = [&](uint32_t type, const Client::IntroducedNode& node, uint32_t id, uint32_t parent) {
        putU32(bundle, type);
        putBytes(bundle, node.guid);
        putU32(bundle, id);
        putU32(bundle, parent);
        putBytes(bundle, node.typeName);
        putBytes(bundle, node.name);
      };
      introduce(NODE_INTRODUCE_ROOT, client.root, WRITER_ROOT_ID, 0);
      introduce(NODE_INTRODUCE, client.item, WRITER_ITEM_ID, WRITER_ROOT_ID);
      putU32(bundle, ATTRIBUTE_INTRODUCE_ONLY_ID);
      putU32(bundle, WRITER_ATTRIBUTE_ID);
      putU32(bundle, WRITER_ITEM_ID);
      putU32(bundle, client.valueTypeId);
      putBytes(bundle, "value");
      client.sendBundle(NODE_SYNC_STREAM, bundle);
      return true;
    }

    std::string change(int32_t value) const
    {
      std::string bundle;
      putU32(bundle, DOCUMENT_CONNECTION_ACTIVE);
      putU32(bundle, WIRE_ID);
      putU32(bundle, ATTRIBUTE_SIMPLE_CHANGE);
      putU32(bundle, WRITER_ATTRIBUTE_ID);
      std::string bytes(4, '\0');
      std::memcpy(bytes.data(), &value, 4);
      putBytes(bundle, bytes);
      return bundle;
    }

    Client client;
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
  /// The restart measure (see the top), once the first connections are all
  /// subscribed (`ok`); the program's exit status.
  int measureRestart(Writer& writer, std::vector<std::thread>& threads, uint16_t port, int readers, bool ok,
                     double loggedInSeconds, double subscribedSeconds)
  {
    const int clients = readers + 1;
    const auto finish = [&](int status) {
      g_stop.store(true);
      for (auto& t : threads)
        t.join();
      return status;
    };
    if (!ok)
    {
      std::fprintf(stderr,
                   "FanOutClients # Not every client subscribed (%d failures, %d of %d logged in, %d documents)\n",
                   g_failures.load(), g_loggedIn.load(), clients, g_documents.load());
      return finish(3);
    }
    g_phase.store(1);
    std::printf("SUBSCRIBED logged_in_s=%.3f subscribed_s=%.3f\n", loggedInSeconds, subscribedSeconds);
    std::fflush(stdout);
    // The writer's loss is seen by its own loop, the readers' by theirs.
    const int64_t lostDeadline = nowNs() + int64_t(120e9);
    while (g_lost.load() < clients && nowNs() < lostDeadline && g_failures.load() == 0)
    {
      if (writer.client.fd >= 0)
        writer.pollOnce(5);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (g_lost.load() < clients)
    {
      std::fprintf(stderr, "FanOutClients # The server closed %d of %d connections\n", g_lost.load(), clients);
      return finish(3);
    }
    std::printf("LOST\n");
    std::fflush(stdout);
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "RECONNECT", 9) != 0)
    {
      std::fprintf(stderr, "FanOutClients # No RECONNECT on the standard input\n");
      return finish(3);
    }
    const int64_t reconnect = nowNs();
    g_phase.store(2);
    writer.client.reset();
    writer.client.start(port);
    ok = writer.waitUntil([&] { return g_loggedIn.load() == 2 * clients; }, 300.0, 5);
    const double loggedIn = double(nowNs() - reconnect) / 1e9;
    ok = ok && writer.waitUntil([&] { return g_documents.load() == 2 * clients; }, 300.0, 5);
    const double subscribed = double(nowNs() - reconnect) / 1e9;
    if (!ok)
    {
      std::fprintf(stderr,
                   "FanOutClients # The reconnect did not finish (%d failures, %d of %d logged in, %d documents)\n",
                   g_failures.load(), g_loggedIn.load() - clients, clients, g_documents.load() - clients);
      return finish(3);
    }
    std::printf("RESULT readers=%d threads=%zu reconnect_s=%.3f resubscribed_s=%.3f\n", readers, threads.size(),
                loggedIn, subscribed);
    std::fflush(stdout);
    return finish(0);
  }
} // namespace

int main(int argc, char** argv)
{
  const auto started = std::chrono::steady_clock::now();
  if (argc < 4)
  {
    std::fprintf(stderr, "usage: FanOutClients <port> <readers> <document id> [<latency samples>] [<burst changes>] "
                         "[restart]\n");
    return 1;
  }
  const auto port = uint16_t(std::atoi(argv[1]));
  const int readers = std::max(1, std::atoi(argv[2]));
  g_documentId = argv[3];
  const int samples = argc > 4 ? std::max(1, std::atoi(argv[4])) : 300;
  const int burst = argc > 5 ? std::max(1, std::atoi(argv[5])) : std::clamp(400000 / readers, 500, 20000);
  const bool restart = argc > 6 && std::strcmp(argv[6], "restart") == 0;

  // Two descriptors per reader would do; the limit is raised as far as allowed.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
  {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  Writer writer(port);
  if (!writer.waitUntil([&] { return writer.client.state == Client::LoggedIn; }, 30.0))
    fail("the writer did not log in");

  std::vector<Client> clients(static_cast<size_t>(readers));
  const int threadCount = std::clamp(readers / 100, 1, 4);
  std::vector<std::vector<Client*>> parts(static_cast<size_t>(threadCount));
  for (int i = 0; i < readers; ++i)
    parts[size_t(i % threadCount)].push_back(&clients[size_t(i)]);
  std::vector<std::thread> threads;
  for (auto& part : parts)
    threads.emplace_back(serveReaders, part, port);

  bool ok = writer.waitUntil([&] { return g_loggedIn.load() == readers + 1; }, 300.0, 5);
  const double loggedInSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (ok)
  {
    std::printf("READY %u\n", writer.client.connectionId);
    std::fflush(stdout);
    ok = writer.waitUntil([&] { return g_documents.load() == readers + 1; }, 300.0, 5);
  }
  // From the program's start to every client logged in with the whole document.
  const double subscribedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (restart)
    return measureRestart(writer, threads, port, readers, ok, loggedInSeconds, subscribedSeconds);
  if (ok && !writer.bindOwnIds())
  {
    std::fprintf(stderr, "FanOutClients # The tree lacked the item's attribute \"value\"\n");
    ok = false;
  }

  std::vector<int64_t> latencies;
  std::vector<int64_t> firstLatencies;
  double burstSeconds = 0.0;
  int32_t value = 1000;
  if (ok)
  {
    for (int i = 0; i < WARM_UP_CHANGES + samples && ok; ++i)
    {
      ++value;
      g_round.lastReceipt.store(0);
      g_round.firstReceipt.store(0);
      g_round.remaining.store(readers);
      g_round.target.store(value, std::memory_order_release);
      const std::string bundle = writer.change(value);
      const int64_t sent = nowNs();
      writer.client.sendBundle(NODE_SYNC_STREAM, bundle);
      ok = writer.waitUntil([&] { return g_round.remaining.load(std::memory_order_acquire) <= 0; }, 30.0, 1);
      if (ok && i >= WARM_UP_CHANGES)
      {
        latencies.push_back(g_round.lastReceipt.load() - sent);
        firstLatencies.push_back(g_round.firstReceipt.load() - sent);
      }
    }
  }
  if (ok)
  {
    // The burst: every change in a frame of its own, sent in large writes.
    const int32_t last = value + burst;
    g_round.lastReceipt.store(0);
    g_round.remaining.store(readers);
    g_round.target.store(last, std::memory_order_release);
    std::string frames;
    for (int32_t v = value + 1; v <= last; ++v)
      writer.client.appendFrame(frames, NODE_SYNC_STREAM, writer.change(v));
    const int64_t started = nowNs();
    for (size_t done = 0; done < frames.size(); done += 65536)
    {
      writer.client.sendRaw(frames.substr(done, 65536));
      writer.pollOnce(0);
    }
    ok = writer.waitUntil([&] { return g_round.remaining.load(std::memory_order_acquire) <= 0; }, 120.0, 1);
    burstSeconds = double(g_round.lastReceipt.load() - started) / 1e9;
    value = last;
  }

  g_stop.store(true);
  for (auto& t : threads)
    t.join();

  if (!ok)
  {
    std::fprintf(stderr, "FanOutClients # The run did not finish (%d failures, %d of %d logged in, %d documents)\n",
                 g_failures.load(), g_loggedIn.load(), readers + 1, g_documents.load());
    return 3;
  }
  const double deliveries = double(burst) * double(readers);
  std::printf("RESULT readers=%d threads=%d samples=%zu p50_ms=%.3f p99_ms=%.3f first_p50_ms=%.3f burst_changes=%d "
              "burst_s=%.4f deliveries_per_s=%.0f subscribed_s=%.3f\n",
              readers, threadCount, latencies.size(), percentile(latencies, 0.50), percentile(latencies, 0.99),
              percentile(firstLatencies, 0.50), burst, burstSeconds, burstSeconds > 0 ? deliveries / burstSeconds : 0.0,
              subscribedSeconds);
  std::fflush(stdout);
  for (Client& c : clients)
    if (c.fd >= 0)
      ::close(c.fd);
  return 0;
}
