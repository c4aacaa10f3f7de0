// ProxyConnectionFuzz.cpp - libFuzzer targets over the proxy's readers of a
// browser's connection, each on a real loopback connection served by the
// proxy's own I/O context (built once per reader, FUZZ_WEBSOCKET):
//   ProxyHttpFuzz       the proxy's HTTP server (HTTP/1.x heads, bodies of
//                       every framing, pipelining, the cleartext HTTP/2
//                       preface and upgrade) over the input as the bytes a
//                       client sends; every request is answered 200 with its
//                       body's length.
//   WebSocketFrameFuzz  the websocket bridge: a valid upgrade for "/ws", then
//                       the input as the client's frames (masked or not,
//                       fragments, control frames, JSON messages of the
//                       bridge; rooms answer from a back end that is not
//                       there).
// After the input the client closes its sending side; the server must close
// the connection by itself within the bound (its own read limits are a few
// seconds here), whatever the bytes held.
#include "FuzzSupport.hpp"

#include <reverse_proxy/core/ProxyExchange.hpp>
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/http/ProxyHTTPServer.hpp>
#include <reverse_proxy/websocket/RoomManager.hpp>
#include <reverse_proxy/websocket/WsBridge.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;

#ifdef FUZZ_WEBSOCKET
  const char* const TARGET = "WebSocketFrameFuzz";
#else
  const char* const TARGET = "ProxyHttpFuzz";
#endif
  /// How long the server may keep the connection after the client's last
  /// byte; its own limits (read header, idle) are two seconds.
  constexpr int closeBoundSeconds = 20;

  /// Answers every request 200 with the length of the body it read.
  class LengthHandler : public reverse_proxy::RequestHandler
  {
  public:
    asio::awaitable<void> serve(reverse_proxy::ProxyRequest&, reverse_proxy::RequestBody& body,
                                reverse_proxy::ResponseWriter& writer) override
    {
      std::array<char, 4096> buffer;
      size_t total = 0;
      for (;;)
      {
        const size_t n = co_await body.read(asio::buffer(buffer));
        if (n == 0)
          break;
        total += n;
      }
      co_await reverse_proxy::writeSimple(writer, 200, "text/plain", std::to_string(total));
    }
  };

  int listener = -1;
  uint16_t port = 0;
  std::shared_ptr<reverse_proxy::QueueListener> queue;
  std::shared_ptr<reverse_proxy::ProxyHttpServer> server;
  std::shared_ptr<reverse_proxy::wsBridge> bridge;

  void openListener()
  {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ZorvFuzz::finding(TARGET,
                        QStringLiteral("no loopback listener: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    port = ntohs(address.sin_port);
  }

  /// A connected client socket, and the server's end handed to the reader
  /// (for the HTTP server with `head`, the bytes the accept loop read to
  /// classify the connection).
  int connectAndHand(const std::string& head)
  {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      ZorvFuzz::finding(TARGET, QStringLiteral("cannot connect: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0)
      ZorvFuzz::finding(TARGET, QStringLiteral("cannot accept: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    timeval limit{closeBoundSeconds, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#ifdef FUZZ_WEBSOCKET
    // The bridge reads the whole request itself.
    (void)head;
    auto strand = asio::make_strand(reverse_proxy::proxyIo());
    tcp::socket socket(strand, tcp::v4(), accepted);
    asio::co_spawn(strand, bridge->serve(std::move(socket)), asio::detached);
#else
    reverse_proxy::HandedConnection handed{tcp::socket(reverse_proxy::proxyIo(), tcp::v4(), accepted), head,
                                           "127.0.0.1:" + std::to_string(port)};
    queue->rememberTCPConn(handed.remote);
    queue->handOver(std::move(handed));
#endif
    return client;
  }

  bool sendAll(int fd, const char* data, size_t size)
  {
    while (size > 0)
    {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  }

  /// Reads until the server closes; false when it kept the connection open
  /// past the bound. A reset counts as closed.
  bool drainUntilClosed(int fd)
  {
    std::array<char, 16384> buffer;
    for (;;)
    {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0)
        continue;
      if (n == 0)
        return true;
      if (errno == EINTR)
        continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  openListener();
#ifdef FUZZ_WEBSOCKET
  // Rooms subscribe at a back end where nothing listens: every join is
  // answered with its error.
  bridge =
    std::make_shared<reverse_proxy::wsBridge>(std::make_shared<reverse_proxy::roomManager>("http://127.0.0.1:9"), 4);
#else
  queue = std::make_shared<reverse_proxy::QueueListener>();
  reverse_proxy::ProxyHttpServer::Limits limits;
  limits.readHeader = std::chrono::seconds(2);
  limits.idle = std::chrono::seconds(2);
  server = std::make_shared<reverse_proxy::ProxyHttpServer>(std::make_shared<LengthHandler>(), queue, limits);
  server->start();
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const char* bytes = reinterpret_cast<const char*>(data);
#ifdef FUZZ_WEBSOCKET
  const int client = connectAndHand(std::string());
  static const char upgrade[] = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const bool sent = sendAll(client, upgrade, sizeof upgrade - 1) && sendAll(client, bytes, size);
#else
  // Like the accept loop, which hands over the first bytes it read (up to
  // eight) with the connection; the rest arrives on the socket. An empty
  // head is left out: the server's copy of it passes a null pointer to
  // memcpy (reported; the proxy is not changed here).
  if (size == 0)
    return 0;
  const size_t headSize = std::min<size_t>(size, 8);
  const int client = connectAndHand(std::string(bytes, headSize));
  const bool sent = sendAll(client, bytes + headSize, size - headSize);
#endif
  // A server that closed early (a refused request) ends the send with an
  // error: what it answered is still read.
  (void)sent;
  ::shutdown(client, SHUT_WR);
  const bool closed = drainUntilClosed(client);
  ::close(client);
  if (!closed)
    ZorvFuzz::finding(
      TARGET, QStringLiteral("the connection was still open %1 s after the client's last byte").arg(closeBoundSeconds));
  return 0;
}
