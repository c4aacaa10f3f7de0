// ProxyTlsFuzz.cpp - libFuzzer target over the proxy's HTTP serving inside
// its own TLS stream (`TlsStream`, server side), as the public port serves a
// browser: a loopback connection whose TLS handshake negotiates "h2" or
// "http/1.1" by ALPN, the first decrypted bytes read as the port's
// classification reads them, then the connection handed to the HTTP server
// (`ProxyHttpServer`, every request answered 200 with its body's length, its
// websocket bridge serving "/ws"). The client is this process, over memory
// BIOs pumped to the socket, so that it reads the server's answers while it
// writes and neither side waits on the other.
//
// Input: byte 0 chooses the session; bit 0 clear: HTTP/2 ("h2"), the rest
// of the input its frames (after the connection preface, which the target
// sends first unless bit 1 is set); bit 0 set: HTTP/1.1, the rest of the
// input the bytes after a valid websocket upgrade for "/ws" (which the
// target sends first unless bit 1 is set: then the input is the whole
// request stream). After the input the client closes its sending side; the
// server must then close the connection by itself within the bound.
#include "FuzzSupport.hpp"

#include <reverse_proxy/core/ProxyExchange.hpp>
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/core/TlsStream.hpp>
#include <reverse_proxy/http/ProxyHTTPServer.hpp>
#include <reverse_proxy/websocket/RoomManager.hpp>
#include <reverse_proxy/websocket/WsBridge.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;

  const char* const TARGET = "ProxyTlsFuzz";
  /// How long the server may keep the connection after the client's last
  /// byte; its own limits (read header, idle, body) are two seconds here.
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
  SSL_CTX* serverContext = nullptr;
  SSL_CTX* h2Client = nullptr;
  SSL_CTX* http1Client = nullptr;
  std::shared_ptr<reverse_proxy::QueueListener> queue;
  std::shared_ptr<reverse_proxy::ProxyHttpServer> server;

  // ALPN as the public port chooses: "h2" when offered, else "http/1.1".
  int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                     unsigned int inLength, void*)
  {
    static constexpr unsigned char served[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, served, sizeof served, in, inLength) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  // The port's configuration in short: a fresh P-256 certificate, TLS 1.2
  // at least, OpenSSL's buffers released while idle, ALPN.
  SSL_CTX* makeServerContext()
  {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      ZorvFuzz::finding(TARGET, QStringLiteral("no server TLS context"));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, nullptr);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
  }

  SSL_CTX* makeClientContext(const unsigned char* protocols, unsigned int length)
  {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_protos(ctx, protocols, length);
    return ctx;
  }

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

  /// The server's end: the TLS handshake, the first decrypted bytes (the
  /// port's classification reads them before it hands a connection over),
  /// then the HTTP server.
  asio::awaitable<void> serveAccepted(std::unique_ptr<reverse_proxy::TlsStream> stream)
  {
    boost::system::error_code error;
    co_await stream->async_handshake(asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return;
    std::string head(8, '\0');
    const size_t got =
      co_await stream->async_read_some(asio::buffer(head), asio::redirect_error(asio::use_awaitable, error));
    if (error || got == 0)
      co_return;
    head.resize(got);
    const std::string remote = "127.0.0.1:" + std::to_string(port);
    queue->rememberTLSConn(remote);
    queue->handOver({std::move(stream), std::move(head), remote});
  }

  /// A connected, non-blocking client socket; the server's end is served.
  int connectAndServe()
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
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    auto stream = std::make_unique<reverse_proxy::TlsStream>(tcp::socket(reverse_proxy::proxyIo(), tcp::v4(), accepted),
                                                             serverContext);
    auto executor = stream->get_executor();
    asio::co_spawn(executor, serveAccepted(std::move(stream)), asio::detached);
    return client;
  }

  /// Runs the client's session: the handshake, then `plain` written while
  /// whatever the server sends is read (and dropped), then the sending side
  /// closed. True once the server closed the connection within the bound.
  bool runClient(int socket, SSL_CTX* context, const std::string& plain)
  {
    SSL* tls = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(tls, in, out);
    SSL_set_connect_state(tls);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(closeBoundSeconds);
    size_t written = 0;
    std::string outgoing;
    bool sendingClosed = false;
    bool closed = false;
    std::array<char, 16384> buffer;
    while (!closed && std::chrono::steady_clock::now() < deadline)
    {
      if (!SSL_is_init_finished(tls))
      {
        (void)SSL_do_handshake(tls);
      }
      else if (written < plain.size())
      {
        const int n = SSL_write(tls, plain.data() + written, int(std::min<size_t>(plain.size() - written, 16384)));
        if (n > 0)
          written += size_t(n);
      }
      while (SSL_read(tls, buffer.data(), int(buffer.size())) > 0)
      {
      }
      // A failed session (the server's alert) still goes on to the close.
      ERR_clear_error();
      while (BIO_ctrl_pending(out) > 0)
      {
        const int n = BIO_read(out, buffer.data(), int(buffer.size()));
        if (n <= 0)
          break;
        outgoing.append(buffer.data(), size_t(n));
      }
      while (!outgoing.empty())
      {
        const ssize_t n = ::send(socket, outgoing.data(), outgoing.size(), MSG_NOSIGNAL);
        if (n <= 0)
        {
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            outgoing.clear(); // the server is gone; its close follows
          break;
        }
        outgoing.erase(0, size_t(n));
      }
      const bool done = SSL_is_init_finished(tls) && written == plain.size();
      if (done && outgoing.empty() && !sendingClosed)
      {
        ::shutdown(socket, SHUT_WR);
        sendingClosed = true;
      }
      pollfd entry{socket, short(POLLIN | (outgoing.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&entry, 1, 100) <= 0)
        continue;
      if (entry.revents & (POLLIN | POLLHUP | POLLERR))
      {
        const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (n > 0)
          BIO_write(in, buffer.data(), int(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
          closed = true; // a reset counts as closed
      }
    }
    SSL_free(tls);
    return closed;
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  ::signal(SIGPIPE, SIG_IGN);
  openListener();
  serverContext = makeServerContext();
  static constexpr unsigned char h2[] = {2, 'h', '2'};
  static constexpr unsigned char http1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  h2Client = makeClientContext(h2, sizeof h2);
  http1Client = makeClientContext(http1, sizeof http1);
  queue = std::make_shared<reverse_proxy::QueueListener>();
  reverse_proxy::ProxyHttpServer::Limits limits;
  limits.readHeader = std::chrono::seconds(2);
  limits.readHeaderTotal = std::chrono::seconds(2);
  limits.idle = std::chrono::seconds(2);
  limits.bodyRead = std::chrono::seconds(2);
  server = std::make_shared<reverse_proxy::ProxyHttpServer>(std::make_shared<LengthHandler>(), queue, limits);
  // Rooms subscribe at a back end where nothing listens: every join is
  // answered with its error.
  server->setWsBridge(
    std::make_shared<reverse_proxy::wsBridge>(std::make_shared<reverse_proxy::roomManager>("http://127.0.0.1:9"), 4));
  server->start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const bool http1 = (data[0] & 1) != 0;
  const bool whole = (data[0] & 2) != 0;
  std::string plain;
  if (!whole)
  {
    plain = http1 ? std::string("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                  : std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  }
  plain.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const int client = connectAndServe();
  const bool closed = runClient(client, http1 ? http1Client : h2Client, plain);
  ::close(client);
  if (!closed)
    ZorvFuzz::finding(
      TARGET, QStringLiteral("the connection was still open %1 s after the client's last byte").arg(closeBoundSeconds));
  return 0;
}
