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
#include "RawWire.hpp"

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
  using namespace RawWire;

  /// Sequential changes sent before the measured ones, as many as the
  /// floor sends before its own.
  constexpr int WARM_UP_CHANGES = 20;

  // Node-sync and document messages.
  constexpr uint32_t NODE_INTRODUCE_ROOT = 20;
  constexpr uint32_t NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT = 22;
  constexpr uint32_t NODE_INTRODUCE = 23;
  constexpr uint32_t NODE_HOST_CHANGE = 24;
  constexpr uint32_t NODE_DELETE_BY_GUID = 26;
  constexpr uint32_t ATTRIBUTE_SIMPLE_INTRODUCE = 100;
  constexpr uint32_t ATTRIBUTE_INTRODUCE_ONLY_ID = 101;
  constexpr uint32_t ATTRIBUTE_SIMPLE_CHANGE = 103;
  constexpr uint32_t ATTRIBUTE_LOCK = 104;
  constexpr uint32_t ATTRIBUTE_UNLOCK = 105;
  constexpr uint32_t ATTRIBUTE_VECTOR_ELEMENT_ERASED = 111;
  constexpr uint32_t TRANSACTION_BEGIN = 200;
  constexpr uint32_t TRANSACTION_END = 201;
  constexpr uint32_t DOCUMENT_CONNECTION_ACTIVE = 220;
  constexpr uint32_t DOCUMENT_BEGIN = 221;
  constexpr uint32_t DOCUMENT_END = 222;
  constexpr uint32_t DOCUMENT_SUBSCRIBE = 400;
  constexpr uint32_t DOCUMENT_SUBSCRIBE_RESPONSE = 409;
  constexpr uint32_t DOCUMENT_INFO_UPDATE = 422;
  constexpr int32_t SUBSCRIBED = 1;

  constexpr int NODE_SYNC_STREAM = 2;
  constexpr int DOCUMENT_STREAM = 8;
  constexpr uint32_t WIRE_ID = 1;
  // The writer's own ids of the root, the item and its attribute.
  constexpr uint32_t WRITER_ROOT_ID = 1;
  constexpr uint32_t WRITER_ITEM_ID = 2;
  constexpr uint32_t WRITER_ATTRIBUTE_ID = 3;

  [[noreturn]] void fail(const char* what)
  {
    std::fprintf(stderr, "FanOutClients # %s (%s)\n", what, std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(2);
  }

  /// Shared between the writer (main thread) and the reader threads.
  struct Round
  {
    /// The value the readers wait for; 0 while none.
    std::atomic<int32_t> target{0};
    /// Readers that have not seen the target yet.
    std::atomic<int> remaining{0};
    /// The latest receipt time of the target (ns).
    std::atomic<int64_t> lastReceipt{0};
    /// The first reader's receipt of the change (0 until one has it).
    std::atomic<int64_t> firstReceipt{0};
  };

  Round g_round;
  /// The document every client subscribes to.
  std::string g_documentId;
  std::atomic<int> g_loggedIn{0};
  std::atomic<int> g_documents{0};
  std::atomic<int> g_failures{0};
  std::atomic<bool> g_stop{false};
  /// The restart measure: 0 while the clients connect the first time, 1 from
  /// "SUBSCRIBED" on (the server's closes are expected), 2 once the clients
  /// reconnect.
  std::atomic<int> g_phase{0};
  /// Clients whose connection the server closed in phase 1.
  std::atomic<int> g_lost{0};

  /// A close by the server in phase 1: expected, counted once per client.
  bool closeExpected() { return g_phase.load() == 1; }

  class Client
  {
  public:
    enum State
    {
      Idle,
      Connecting,
      WaitSelect,
      WaitConnectResponse,
      WaitCredentials,
      LoggedIn,
      Failed
    };

    int fd = -1;
    State state = Idle;
    bool isReader = true;
    bool documentReceived = false;
    /// Set once the reader left the set of those still opening.
    bool counted = false;
    int32_t lastValue = 0;
    uint32_t connectionId = 0;

    /// A node as the server introduced it, by the server's id for it.
    struct IntroducedNode
    {
      uint32_t writeId = 0;
      std::string guid;
      std::string typeName;
      std::string name;
    };
    /// What the tree told of the root, the item and the item's "value" (the
    /// writer needs them to bind its own ids).
    IntroducedNode root;
    IntroducedNode item;
    std::vector<IntroducedNode> nodes;
    uint32_t valueTypeId = 0;
    bool valueFound = false;

    /// Back to a client that has not connected, for a new connection.
    void reset()
    {
      if (fd >= 0)
        ::close(fd);
      fd = -1;
      state = Idle;
      documentReceived = false;
      counted = false;
      lastValue = 0;
      connectionId = 0;
      root = {};
      item = {};
      nodes.clear();
      valueTypeId = 0;
      valueFound = false;
      m_in.clear();
      for (std::string& partial : m_reassembly)
        partial.clear();
      for (uint16_t& sequence : m_sequence)
        sequence = 0;
    }

    void start(uint16_t port)
    {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0)
        fail("socket");
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        fail("connect");
      state = Connecting;
    }

    /// Called when the socket is writable or readable.
    void onEvent(uint32_t events)
    {
      if (state == Connecting)
      {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
          return;
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
        {
          errno = error;
          fail("connect");
        }
        state = WaitSelect;
        sendRaw(std::string("brisko-protocol-offer:1.0.0", 28));
      }
      if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
        readAvailable();
    }

    /// Sends one bundle as one frame of a stream.
    void sendBundle(int stream, const std::string& bundle)
    {
      std::string frame;
      appendFrame(frame, stream, bundle);
      sendRaw(frame);
    }

    /// Appends the bundle as one frame of the stream (the bundles here are small).
    void appendFrame(std::string& out, int stream, const std::string& bundle)
    {
      putU16(out, uint16_t(stream));
      putU16(out, m_sequence[stream]++);
      putU16(out, 1);
      putU16(out, uint16_t(bundle.size()));
      out += bundle;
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

  private:
    /// Asks for the document on the document stream, without a password.
    void subscribe()
    {
      std::string bundle;
      putU32(bundle, DOCUMENT_SUBSCRIBE);
      putBytes(bundle, g_documentId);
      putU32(bundle, WIRE_ID);
      putBytes(bundle, "");
      putU32(bundle, 0);
      sendBundle(DOCUMENT_STREAM, bundle);
    }

    /// The document stream: the subscribe's answer and the document
    /// information updates the server pushes to every client.
    void takeDocumentStreamMessages(Reader& in)
    {
      while (in.ok && in.pos < in.size)
      {
        const uint32_t type = in.u32();
        switch (type)
        {
        case DOCUMENT_SUBSCRIBE_RESPONSE:
        {
          (void)in.bytes();
          const auto result = int32_t(in.u32());
          const std::string message = in.bytes();
          (void)in.u32();
          (void)in.u32();
          if (in.ok && result != SUBSCRIBED)
          {
            std::fprintf(stderr, "FanOutClients # Connection %u: subscribe refused (%d): %s\n", connectionId, result,
                         message.c_str());
            g_failures.fetch_add(1);
          }
          break;
        }
        case DOCUMENT_INFO_UPDATE:
          (void)in.bytes();
          for (int i = 0; i < 4; ++i)
            (void)in.u32();
          break;
        default:
          // Document lists and states say nothing the run needs; their
          // bundles are passed over whole.
          return;
        }
      }
    }

    void readAvailable()
    {
      char buffer[65536];
      for (;;)
      {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
        {
          const int64_t receipt = nowNs();
          m_in.append(buffer, size_t(n));
          takeInput(receipt);
          if (size_t(n) < sizeof buffer)
            return;
          continue;
        }
        if (n == 0 || (n < 0 && errno == ECONNRESET && closeExpected()))
        {
          if (closeExpected())
            g_lost.fetch_add(1);
          else if (!g_stop.load())
          {
            std::fprintf(stderr, "FanOutClients # The server closed connection %u\n", connectionId);
            g_failures.fetch_add(1);
          }
          state = Failed;
          ::close(fd);
          fd = -1;
          return;
        }
        if (errno == EAGAIN || errno == EINTR)
          return;
        fail("recv");
      }
    }

    void takeInput(int64_t receipt)
    {
      if (state == WaitSelect)
      {
        const size_t zero = m_in.find('\0');
        if (zero == std::string::npos)
          return;
        if (m_in.compare(0, 29, "brisko-select-protocol:1.0.0:") != 0)
          fail("unexpected protocol selection");
        m_in.erase(0, zero + 1);
        state = WaitConnectResponse;
        std::string bundle;
        putU32(bundle, INIT_KEY);
        putBytes(bundle, "Tandel-Handshake-Key1");
        putU32(bundle, CONNECT);
        putU32(bundle, 1);
        putBytes(bundle, "3.2.0");
        sendBundle(0, bundle);
      }
      std::string acks;
      size_t pos = 0;
      while (m_in.size() - pos >= size_t(HEADER))
      {
        const char* h = m_in.data() + pos;
        const uint16_t type = getU16(h);
        const uint16_t sequence = getU16(h + 2);
        const uint16_t end = getU16(h + 4);
        const uint16_t length = getU16(h + 6);
        if (m_in.size() - pos < size_t(HEADER) + length)
          break;
        const char* payload = h + HEADER;
        pos += size_t(HEADER) + length;
        if (type < 16)
        {
          putU16(acks, type);
          putU16(acks, sequence);
          std::string& partial = m_reassembly[type];
          if (end != 1)
          {
            partial.append(payload, length);
            continue;
          }
          if (partial.empty())
            takeBundle(type, payload, length, receipt);
          else
          {
            partial.append(payload, length);
            const std::string whole = std::move(partial);
            partial.clear();
            takeBundle(type, whole.data(), whole.size(), receipt);
          }
        }
        else if (type == FRAME_PING)
        {
          // 40.24 fixed-point seconds since 1970.
          const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
          const uint64_t stamp = (uint64_t(ms / 1000) << 24) + uint64_t(ms % 1000) * 16777216 / 1000;
          std::string reply;
          putU16(reply, FRAME_PING + 1);
          putU16(reply, sequence);
          putU16(reply, 1);
          putU16(reply, 8);
          for (int i = 0; i < 8; ++i)
            reply.push_back(char((stamp >> (8 * i)) & 0xff));
          sendRaw(reply);
        }
        if (acks.size() >= size_t(MAX_PAYLOAD - 4))
          flushAcks(acks);
      }
      m_in.erase(0, pos);
      flushAcks(acks);
    }

    void flushAcks(std::string& acks)
    {
      if (acks.empty())
        return;
      std::string frame;
      putU16(frame, FRAME_ACK);
      putU16(frame, 0);
      putU16(frame, 1);
      putU16(frame, uint16_t(acks.size()));
      frame += acks;
      sendRaw(frame);
      acks.clear();
    }

    void takeBundle(int stream, const char* data, size_t size, int64_t receipt)
    {
      Reader in{data, size};
      if (stream == DOCUMENT_STREAM)
      {
        takeDocumentStreamMessages(in);
        return;
      }
      if (stream == NODE_SYNC_STREAM)
      {
        // The transport may carry several node-sync bundles in one delivery.
        while (in.ok && in.pos < in.size)
          takeNodeSyncMessage(in, receipt);
        return;
      }
      if (stream != 0)
        return;
      while (in.ok && in.pos < in.size)
      {
        const uint32_t type = in.u32();
        switch (type)
        {
        case CONNECT_RESPONSE:
        {
          const uint32_t result = in.u32();
          (void)in.bytes();
          const uint32_t version = versionNumber(in.bytes());
          if (version >= 10900)
            (void)in.bytes();
          if (version >= 30000)
          {
            (void)in.bytes();
            (void)in.bytes();
            in.skipMap();
          }
          if (result != 1)
            fail("connect refused");
          break;
        }
        case CONFIG:
          in.skipMap();
          break;
        case SET_CONNECTION_ID:
        {
          connectionId = in.u32();
          std::string bundle;
          putU32(bundle, MIGRATIONS_LIST);
          putU32(bundle, 1);
          putBytes(bundle, "fabrel");
          putU32(bundle, 1);
          putU32(bundle, CREDENTIALS_SEND);
          putBytes(bundle, "");
          putBytes(bundle, "");
          sendBundle(0, bundle);
          state = WaitCredentials;
          break;
        }
        case CREDENTIALS_RESPONSE:
        {
          (void)in.bytes();
          (void)in.u32();
          (void)in.bytes();
          (void)in.bytes();
          if (in.u32() != 0)
            fail("guest login refused");
          break;
        }
        case SET_TOKEN:
          (void)in.bytes();
          if (state != LoggedIn)
          {
            state = LoggedIn;
            g_loggedIn.fetch_add(1);
            subscribe();
          }
          break;
        case CONNECTION_SHUTDOWN:
          (void)in.bytes();
          (void)in.bytes();
          if (!closeExpected())
          {
            std::fprintf(stderr, "FanOutClients # Connection %u shut down by the server\n", connectionId);
            g_failures.fetch_add(1);
          }
          break;
        default:
          std::fprintf(stderr, "FanOutClients # Unknown handshake message %u\n", type);
          g_failures.fetch_add(1);
          return;
        }
      }
    }

    /// Reads one node-sync message; only value changes and the document's
    /// end matter here, the rest is skipped by its layout.
    void takeNodeSyncMessage(Reader& in, int64_t receipt)
    {
      const uint32_t type = in.u32();
      switch (type)
      {
      case ATTRIBUTE_SIMPLE_CHANGE:
      {
        (void)in.u32();
        const std::string value = in.bytes();
        if (!in.ok || value.size() != 4)
          return;
        int32_t v = 0;
        std::memcpy(&v, value.data(), 4);
        lastValue = v;
        if (isReader && v == g_round.target.load(std::memory_order_acquire))
        {
          int64_t seen = g_round.lastReceipt.load();
          while (seen < receipt && !g_round.lastReceipt.compare_exchange_weak(seen, receipt))
          {
          }
          int64_t first = g_round.firstReceipt.load();
          while ((first == 0 || receipt < first) && !g_round.firstReceipt.compare_exchange_weak(first, receipt))
          {
          }
          g_round.remaining.fetch_sub(1, std::memory_order_acq_rel);
        }
        return;
      }
      case DOCUMENT_END:
        if (!documentReceived)
        {
          documentReceived = true;
          g_documents.fetch_add(1);
        }
        return;
      case DOCUMENT_BEGIN:
        return;
      case DOCUMENT_CONNECTION_ACTIVE:
      case ATTRIBUTE_UNLOCK:
        (void)in.u32();
        return;
      case TRANSACTION_BEGIN:
        (void)in.u32();
        (void)in.u32();
        return;
      case TRANSACTION_END:
      {
        (void)in.u32();
        (void)in.u32();
        (void)in.u32();
        const uint32_t count = in.u32();
        for (uint32_t i = 0; i < count && in.ok; ++i)
        {
          (void)in.bytes();
          (void)in.bytes();
        }
        return;
      }
      case NODE_INTRODUCE_ROOT:
      case NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT:
      case NODE_INTRODUCE:
      {
        IntroducedNode node;
        node.guid = in.bytes();
        node.writeId = in.u32();
        (void)in.u32();
        node.typeName = in.bytes();
        node.name = in.bytes();
        if (isReader || !in.ok)
          return;
        if (type == NODE_INTRODUCE_ROOT)
          root = node;
        else if (type == NODE_INTRODUCE)
          nodes.push_back(std::move(node));
        return;
      }
      case NODE_HOST_CHANGE:
      case ATTRIBUTE_LOCK:
      case ATTRIBUTE_VECTOR_ELEMENT_ERASED:
        (void)in.u32();
        (void)in.u32();
        return;
      case NODE_DELETE_BY_GUID:
        (void)in.bytes();
        (void)in.u32();
        return;
      case ATTRIBUTE_SIMPLE_INTRODUCE:
      {
        (void)in.u32();
        const uint32_t host = in.u32();
        const uint32_t typeId = in.u32();
        const std::string name = in.bytes();
        (void)in.bytes();
        if (isReader || !in.ok || name != "value")
          return;
        for (const IntroducedNode& node : nodes)
        {
          if (node.writeId == host && node.name == "item" && !valueFound)
          {
            item = node;
            valueTypeId = typeId;
            valueFound = true;
          }
        }
        return;
      }
      case ATTRIBUTE_INTRODUCE_ONLY_ID:
        (void)in.u32();
        (void)in.u32();
        (void)in.u32();
        (void)in.bytes();
        return;
      default:
        std::fprintf(stderr, "FanOutClients # Unexpected node-sync message %u\n", type);
        g_failures.fetch_add(1);
        in.ok = false;
        return;
      }
    }

    std::string m_in;
    std::string m_reassembly[16];
    uint16_t m_sequence[16] = {};
  };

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
