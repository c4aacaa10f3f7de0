// TLS termination on the public port, checked with the openssl tool and an
// OpenSSL client: protocol versions, groups and suites the server refuses,
// native clients inside TLS, and certificate reloads.
#include "reverse_proxy/ProxyTestSupport.hpp"
#include "server/FrontendTestSupport.hpp"

#include <reverse_proxy/tls/ProxyTLS.hpp>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ProxyTest;
using FrontendTest::LogRecorder;
using FrontendTest::waitFor;

namespace
{
  namespace fs = std::filesystem;

  class ProxyTls : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      folder = new fs::path(fs::path(::testing::TempDir()) / ("proxy-tls-" + std::to_string(::getpid())));
      fs::create_directories(*folder);
      const std::string in = "cd " + folder->string() + " && ";
      const char* const make[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa1.key -out rsa1.pem -days 2 -subj /CN=localhost "
        "-set_serial 0x1001",
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa2.key -out rsa2.pem -days 2 -subj /CN=localhost "
        "-set_serial 0x1002",
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.pem -days 2 "
        "-subj /CN=localhost -set_serial 0x2001",
      };
      for (const char* command : make)
      {
        const auto made = runCommand(in + command);
        ASSERT_EQ(made.status, 0) << made.output;
      }
    }

    static void TearDownTestSuite()
    {
      std::error_code ignored;
      fs::remove_all(*folder, ignored);
      delete folder;
      folder = nullptr;
    }

    void SetUp() override { reverse_proxy::forgetTlsConfig(); }

    static std::string file(const std::string& name) { return (*folder / name).string(); }

    std::string tlsSettings(const std::string& cert, const std::string& key)
    {
      return "{\"Host\": \"127.0.0.1\", \"Port\": 0, \"SSLEnabled\": true, \"TessaryServerPort\": " +
             std::to_string(engine.port()) + ", \"SslCertFile\": " + jsonText(cert) +
             ", \"SslKeyFile\": " + jsonText(key) + "}";
    }

    // s_client's exit status with `options`, its input closed at once.
    static CommandResult sClient(uint16_t port, const std::string& options)
    {
      return runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options + " </dev/null");
    }

    // The serial of the certificate the port serves, as "serial=1001".
    static std::string servedSerial(uint16_t port)
    {
      auto served = runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                               " </dev/null 2>/dev/null | openssl x509 -noout -serial");
      while (!served.output.empty() && served.output.back() == '\n')
        served.output.pop_back();
      return served.output;
    }

    static fs::path* folder;
    LogRecorder log;
    FakeEngine engine;
  };

  fs::path* ProxyTls::folder = nullptr;

  // A blocking OpenSSL client over a connected descriptor.
  struct TlsClient
  {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    int fd;

    explicit TlsClient(int connected, std::string_view alpn = {}) : fd(connected)
    {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (!alpn.empty())
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
    }

    ~TlsClient()
    {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
    }

    bool handshake() { return SSL_connect(ssl) == 1; }

    bool write(std::string_view bytes) { return SSL_write(ssl, bytes.data(), int(bytes.size())) == int(bytes.size()); }

    std::string read(size_t n)
    {
      std::string received;
      char buffer[4096];
      while (received.size() < n)
      {
        const int got = SSL_read(ssl, buffer, int(std::min(sizeof buffer, n - received.size())));
        if (got <= 0)
          break;
        received.append(buffer, size_t(got));
      }
      return received;
    }
  };
}

// TLS 1.0 and 1.1 fail even when the client allows every old suite; TLS 1.2
// and 1.3 with the configured groups succeed.
TEST_F(ProxyTls, refusesOldProtocols)
{
  RunningProxy proxy(tlsSettings(file("rsa1.pem"), file("rsa1.key")), log.table());
  const uint16_t port = proxy.port();
  ASSERT_NE(port, 0);
  for (const char* refused : {"-tls1 -cipher DEFAULT@SECLEVEL=0", "-tls1_1 -cipher DEFAULT@SECLEVEL=0"})
  {
    const auto attempt = sClient(port, refused);
    EXPECT_NE(attempt.status, 0) << refused << "\n" << attempt.output;
    EXPECT_EQ(attempt.output.find("BEGIN CERTIFICATE"), std::string::npos) << refused;
  }
  EXPECT_TRUE(waitFor([&] {
    return log.hasPrefix("warning: ProxyTLS::proxyTLS # Closing TLS connections that sent no first bytes: TLS "
                         "handshake of 127.0.0.1:");
  }));
  for (const char* served : {"-tls1_2", "-tls1_3", "-tls1_2 -groups P-384", "-tls1_2 -cipher ECDHE-RSA-AES256-SHA"})
  {
    const auto attempt = sClient(port, served);
    EXPECT_EQ(attempt.status, 0) << served << "\n" << attempt.output;
  }
  // A suite outside the configured ones is refused.
  EXPECT_NE(sClient(port, "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256").status, 0);
}

// The key exchange: X25519 for a client that sends its key share, and in TLS 1.2 whenever
// the client offers it, whatever the client's order (TLS 1.3 takes the key
// share the client sent, sparing a round trip); the application protocol:
// "h2" before "http/1.1", none for a client that offers neither.
TEST_F(ProxyTls, prefersX25519AndNegotiatesTheApplicationProtocol)
{
  RunningProxy proxy(tlsSettings(file("rsa1.pem"), file("rsa1.key")), log.table());
  const uint16_t port = proxy.port();
  ASSERT_NE(port, 0);
  const struct
  {
    const char* options;
    const char* expected;
  } rows[] = {
    {"-tls1_3 -groups X25519:P-384", "Server Temp Key: X25519"},
    {"-tls1_2 -groups P-384:X25519", "Server Temp Key: X25519"},
    {"-tls1_2 -groups X25519", "Server Temp Key: X25519"},
    {"-tls1_3 -groups P-256", "Server Temp Key: ECDH, prime256v1"},
    {"-alpn http/1.1,h2", "ALPN protocol: h2"},
    {"-alpn http/1.1", "ALPN protocol: http/1.1"},
    {"-alpn spdy/3", "No ALPN negotiated"},
    {"", "No ALPN negotiated"},
  };
  for (const auto& row : rows)
  {
    const auto attempt = sClient(port, row.options);
    EXPECT_EQ(attempt.status, 0) << row.options << "\n" << attempt.output;
    EXPECT_NE(attempt.output.find(row.expected), std::string::npos) << row.options << "\n" << attempt.output;
  }
}

// An ECDSA certificate serves TLS 1.3 and, with the ECDSA suites, TLS 1.2.
TEST_F(ProxyTls, ecdsaCertificateServesTls12AndTls13)
{
  RunningProxy proxy(tlsSettings(file("ec.pem"), file("ec.key")), log.table());
  const uint16_t port = proxy.port();
  ASSERT_NE(port, 0);
  for (const char* served : {"-tls1_2", "-tls1_3"})
  {
    const auto attempt = sClient(port, served);
    EXPECT_EQ(attempt.status, 0) << served << "\n" << attempt.output;
  }
  const auto tls12 = sClient(port, "-tls1_2");
  EXPECT_NE(tls12.output.find("ECDHE-ECDSA-AES256-GCM-SHA384"), std::string::npos) << tls12.output;
}

// A native client inside TLS reaches the engine decrypted, with its real
// address registered before the engine accepts.
TEST_F(ProxyTls, nativeClientInsideTlsReachesTheEngine)
{
  RunningProxy proxy(tlsSettings(file("rsa1.pem"), file("rsa1.key")), log.table());
  TlsClient client(connectFrom("127.0.0.2", "127.0.0.1", proxy.port()));
  ASSERT_TRUE(client.handshake());
  const std::string offer = "brisko-protocol-offer:tls\n";
  ASSERT_TRUE(client.write(offer));
  const auto connection = engine.next();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->realIp, "127.0.0.2");
  EXPECT_EQ(readExactly(connection->fd, offer.size()), offer);
  ASSERT_TRUE(writeAll(connection->fd, "pong"));
  EXPECT_EQ(client.read(4), "pong");
  int32_t buffered = -1;
  uint32_t isb = 0;
  EXPECT_EQ(GetReverseProxyOverlappedInfo(connection->peerPort, &buffered, &isb), 1);
  EXPECT_GE(buffered, 0);
}

// A key that does not belong to the certificate ends the start with 2.
TEST_F(ProxyTls, badKeyFailsTheStart)
{
  RunningProxy proxy(tlsSettings(file("rsa1.pem"), file("rsa2.key")), log.table());
  EXPECT_EQ(proxy.waitEnded(), 2);
  EXPECT_TRUE(log.hasPrefix("error: Failed to load SSL certificates: "));
  EXPECT_EQ(ReloadReverseProxyTLSConfig(), 0);
}

// A reload with a missing file answers 0 and the old certificate serves on;
// a good reload serves the new one. Only a second load logs the reload.
TEST_F(ProxyTls, reloadSwapsOnlyWhenTheNewPairLoads)
{
  const std::string cert = file("live.pem");
  const std::string key = file("live.key");
  fs::copy_file(file("rsa1.pem"), cert, fs::copy_options::overwrite_existing);
  fs::copy_file(file("rsa1.key"), key, fs::copy_options::overwrite_existing);
  RunningProxy proxy(tlsSettings(cert, key), log.table());
  const uint16_t port = proxy.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(servedSerial(port), "serial=1001");
  EXPECT_FALSE(log.has("info: Reloaded TLS config"));

  fs::remove(cert);
  EXPECT_EQ(ReloadReverseProxyTLSConfig(), 0);
  EXPECT_TRUE(log.hasPrefix("error: Failed to load SSL certificates: "));
  EXPECT_EQ(servedSerial(port), "serial=1001");

  fs::copy_file(file("rsa2.pem"), cert, fs::copy_options::overwrite_existing);
  fs::copy_file(file("rsa2.key"), key, fs::copy_options::overwrite_existing);
  EXPECT_EQ(ReloadReverseProxyTLSConfig(), 1);
  EXPECT_TRUE(log.has("info: Reloaded TLS config"));
  EXPECT_EQ(servedSerial(port), "serial=1002");
}

// A TLS handshake that stalls is ended at the handshake deadline.
TEST_F(ProxyTls, stalledHandshakeEndsAtTheDeadline)
{
  std::string settings = tlsSettings(file("rsa1.pem"), file("rsa1.key"));
  settings.insert(settings.size() - 1, ", \"HandshakeTimeoutSec\": 1");
  RunningProxy proxy(settings, log.table());
  const int client = connectFrom("127.0.0.1", "127.0.0.1", proxy.port());
  // The start of a handshake record, then nothing.
  ASSERT_TRUE(writeAll(client, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)));
  const auto started = std::chrono::steady_clock::now();
  std::string received;
  EXPECT_TRUE(readUntilClosed(client, received));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_TRUE(waitFor([&] {
    for (const std::string& line : log.lines())
      if (line.starts_with("warning: ProxyTLS::proxyTLS # Closing TLS connections that sent no first bytes: TLS "
                           "handshake of 127.0.0.1:") &&
          line.find("connection failed, error i/o timeout; ") != std::string::npos)
        return true;
    return false;
  }));
  ::close(client);
}

// HTTP/2 inside TLS is what "h2" negotiated: with it the server answers the
// preface with its SETTINGS frame; without ALPN the preface is no HTTP/2
// (answered as HTTP/1.x or closed, never with a frame).
TEST_F(ProxyTls, http2OnlyWhereNegotiated)
{
  RunningProxy proxy(tlsSettings(file("rsa1.pem"), file("rsa1.key")), log.table());
  const uint16_t port = proxy.port();
  ASSERT_NE(port, 0);
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  {
    TlsClient client(connectFrom("127.0.0.1", "127.0.0.1", port), std::string_view("\x02h2", 3));
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.write(preface));
    const std::string frame = client.read(9);
    ASSERT_EQ(frame.size(), 9u);
    EXPECT_EQ(frame[3], '\x04') << "a SETTINGS frame";
  }
  {
    TlsClient client(connectFrom("127.0.0.1", "127.0.0.1", port));
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.write(preface));
    const std::string answer = client.read(9);
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 ")) << answer;
  }
}

namespace
{
  // A client's first flight (a ClientHello with an X25519 key share), made
  // once over memory, so that a flood of it costs the test no TLS state.
  std::string clientHello()
  {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string hello(data, size_t(std::max(length, 0L)));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
  }

  bool readableWithin(int fd, std::chrono::milliseconds timeout)
  {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, int(timeout.count())) == 1;
  }
}

// 2,000 ClientHellos from 40 addresses that never finish their handshake:
// each costs the server a bounded amount of memory, a client of another
// address completes its handshake and reaches the engine, and their ends are
// logged in a line or two.
TEST_F(ProxyTls, clientHelloFloodLeavesOthersServed)
{
  RunningProxy proxy(tlsSettings(file("ec.pem"), file("ec.key")), log.table());
  const uint16_t port = proxy.port();
  ASSERT_NE(port, 0);
  const std::string hello = clientHello();
  ASSERT_FALSE(hello.empty());
  constexpr int addresses = 40;
  constexpr int perAddress = 50;
  const int64_t residentBefore = residentBytes();
  std::vector<int> flood;
  for (int a = 0; a < addresses; ++a)
    for (int i = 0; i < perAddress; ++i)
    {
      const int fd = connectFrom("127.0.3." + std::to_string(a + 1), "127.0.0.1", port);
      ASSERT_TRUE(writeAll(fd, hello));
      flood.push_back(fd);
    }
  // The server's answer to each ClientHello has come: every one is a half
  // handshake now.
  for (const int fd : flood)
    ASSERT_TRUE(readableWithin(fd, std::chrono::seconds(20)));
  // About 48 KB: the TLS library's handshake state (about 40 KB) and the
  // connection's own state; the stream keeps no buffer between reads. The
  // bound keeps it from growing.
  const int64_t perHalfHandshake = (residentBytes() - residentBefore) / int64_t(flood.size());
  std::printf("resident memory per half handshake: %lld bytes\n", static_cast<long long>(perHalfHandshake));
  // Not under the thread checker: its allocator keeps caches and shadow
  // memory for every thread that touches a buffer.
#ifndef __SANITIZE_THREAD__
#if defined(__SANITIZE_ADDRESS__)
  // The address checker's red zones and quarantine double what each
  // allocation keeps resident.
  constexpr int64_t sanitizerFactor = 3;
#else
  constexpr int64_t sanitizerFactor = 1;
#endif
  EXPECT_LE(perHalfHandshake, sanitizerFactor * 128 * 1024);
#endif

  TlsClient bystander(connectFrom("127.0.0.2", "127.0.0.1", port));
  ASSERT_TRUE(bystander.handshake());
  ASSERT_TRUE(bystander.write("brisko-t"));
  const auto connection = engine.next();
  ASSERT_TRUE(connection);
  EXPECT_EQ(readExactly(connection->fd, 8), "brisko-t");

  for (const int fd : flood)
    ::close(fd);
  // Clients that leave in their handshake are routine: information, not a
  // warning.
  const std::string ended =
    "info: ProxyTLS::proxyTLS # TLS connections closed by their client before their first bytes: ";
  EXPECT_TRUE(waitFor([&] { return log.hasPrefix(ended); }));
  const auto lines = log.lines();
  EXPECT_LE(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(ended); }), 2);
}

// A returning client resumes with the session ticket it was given, over TLS
// 1.3 and TLS 1.2: no certificate, no signature of the server's.
TEST_F(ProxyTls, returningClientsResumeWithTheirSessionTicket)
{
  RunningProxy proxy(tlsSettings(file("ec.pem"), file("ec.key")), log.table());
  const uint16_t port = proxy.port();
  ASSERT_NE(port, 0);
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION})
  {
    SCOPED_TRACE(version);
    SSL_SESSION* session = nullptr;
    for (int round = 0; round < 2; ++round)
    {
      TlsClient client(connectFrom("127.0.0.2", "127.0.0.1", port));
      SSL_set_min_proto_version(client.ssl, version);
      SSL_set_max_proto_version(client.ssl, version);
      if (session)
      {
        ASSERT_EQ(SSL_set_session(client.ssl, session), 1);
      }
      ASSERT_TRUE(client.handshake());
      EXPECT_EQ(SSL_session_reused(client.ssl), round == 1 ? 1 : 0);
      ASSERT_TRUE(client.write("brisko-t"));
      const auto connection = engine.next();
      ASSERT_TRUE(connection);
      EXPECT_EQ(readExactly(connection->fd, 8), "brisko-t");
      // The tickets of TLS 1.3 come after the handshake, before these bytes.
      ASSERT_TRUE(writeAll(connection->fd, "pong"));
      EXPECT_EQ(client.read(4), "pong");
      if (!session)
      {
        session = SSL_get1_session(client.ssl);
        ASSERT_TRUE(session);
        ASSERT_EQ(SSL_SESSION_is_resumable(session), 1);
      }
      // An end without close_notify would mark the session unusable.
      SSL_shutdown(client.ssl);
    }
    SSL_SESSION_free(session);
  }
}

// The budget of new addresses' handshakes: once it is spent, handshakes
// wait, and they start one address after the other (A, B, C, A, A), not in
// the order they came; an address that completed a handshake goes on at
// once; an abandoned waiter is passed over.
TEST(HandshakeBudget, newAddressesTakeTurnsOnceTheBudgetIsSpent)
{
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Room for half a handshake of the first estimate (2 ms), refilled in
  // 10 ms: the first overdraws it.
  auto budget = std::make_unique<reverse_proxy::HandshakeBudget>(io.get_executor(), 0.1, std::chrono::milliseconds(1));
  std::mutex mutex;
  std::vector<std::string> started;
  auto pass = [](const std::string& address) {
    auto made = std::make_shared<reverse_proxy::HandshakeBudget::Pass>();
    made->address = address;
    return made;
  };
  auto enter = [&](const reverse_proxy::HandshakeBudget::PassPtr& p, const std::string& name,
                   std::shared_ptr<std::atomic<bool>> abandoned = nullptr) {
    if (!abandoned)
      abandoned = std::make_shared<std::atomic<bool>>(false);
    budget->enter(p, abandoned, [&, name] {
      std::lock_guard lock(mutex);
      started.push_back(name);
    });
  };
  auto startedNow = [&] {
    std::lock_guard lock(mutex);
    return started;
  };
  const auto first = pass("192.0.2.1");
  enter(first, "A0");
  EXPECT_EQ(startedNow(), std::vector<std::string>{"A0"}) << "the budget had room";
  const auto gone = std::make_shared<std::atomic<bool>>(false);
  enter(pass("192.0.2.1"), "A1");
  enter(pass("192.0.2.1"), "A2");
  enter(pass("192.0.2.2"), "B1");
  enter(pass("192.0.2.4"), "D1", gone);
  enter(pass("192.0.2.3"), "C1");
  enter(pass("192.0.2.1"), "A3");
  gone->store(true);
  EXPECT_EQ(budget->waiting(), 6u);
  // The first completes: its address is known from now on.
  budget->left(first, true, std::chrono::milliseconds(2));
  EXPECT_TRUE(budget->isKnown("192.0.2.1"));
  EXPECT_FALSE(budget->isKnown("192.0.2.2"));
  ASSERT_TRUE(waitFor([&] { return startedNow().size() == 6; }, std::chrono::seconds(20)));
  EXPECT_EQ(startedNow(), (std::vector<std::string>{"A0", "A1", "B1", "C1", "A2", "A3"}));
  enter(pass("192.0.2.1"), "known");
  EXPECT_EQ(startedNow().back(), "known") << "a known address does not wait";
  EXPECT_EQ(budget->waiting(), 0u);
  budget.reset();
  work.reset();
  io.stop();
  runner.join();
}
