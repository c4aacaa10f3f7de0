// FanOutClient.hpp - one raw engine client of the fan-out benchmark's
// client program (FanOutClients.cpp): the wire constants it needs, the
// state its threads share, and the client that logs in, subscribes and
// reads the document and its changes.
#pragma once

#include "RawWire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace FanOut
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

  [[noreturn]] inline void fail(const char* what)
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

  inline Round g_round;
  /// The document every client subscribes to.
  inline std::string g_documentId;
  inline std::atomic<int> g_loggedIn{0};
  inline std::atomic<int> g_documents{0};
  inline std::atomic<int> g_failures{0};
  inline std::atomic<bool> g_stop{false};
  /// The restart measure: 0 while the clients connect the first time, 1 from
  /// "SUBSCRIBED" on (the server's closes are expected), 2 once the clients
  /// reconnect.
  inline std::atomic<int> g_phase{0};
  /// Clients whose connection the server closed in phase 1.
  inline std::atomic<int> g_lost{0};

  /// A close by the server in phase 1: expected, counted once per client.
  inline bool closeExpected() { return g_phase.load() == 1; }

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
        const int selected = takeProtocolSelection(m_in);
        if (selected == 0)
          return;
        if (selected < 0)
          fail("unexpected protocol selection");
        state = WaitConnectResponse;
        sendBundle(0, connectBundle());
      }
      takeFrames(
        m_in,
        [&](const Frame& frame) {
          std::string& partial = m_reassembly[frame.type];
          if (frame.end != 1)
          {
            partial.append(frame.payload, frame.length);
            return;
          }
          if (partial.empty())
          {
            takeBundle(frame.type, frame.payload, frame.length, receipt);
            return;
          }
          partial.append(frame.payload, frame.length);
          const std::string whole = std::move(partial);
          partial.clear();
          takeBundle(frame.type, whole.data(), whole.size(), receipt);
        },
        [&](const Frame& frame) {
          if (frame.type == FRAME_PING)
            sendRaw(pingReply(frame.sequence));
        },
        [&](const std::string& bytes) { sendRaw(bytes); });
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

} // namespace FanOut
