// The proxy's own TLS stream over a loopback socket, against a blocking
// OpenSSL client on a thread of its own: both protocol versions, the end of
// a session with and without close_notify, a large write gathered into few
// socket writes and received whole, and no buffer held while it idles.
#include <reverse_proxy/core/TlsStream.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using reverse_proxy::TlsStream;

  // A server context as the public port's: a fresh P-256 certificate, TLS
  // 1.2 at least, OpenSSL's buffers released while idle.
  SSL_CTX* makeServerContext()
  {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
  }

  std::string sha256(std::string_view bytes)
  {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
  }

  // A blocking client over a connected descriptor.
  struct Client
  {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    int fd = -1;

    Client(int connected, int version) : fd(connected)
    {
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // Reads end within bounds even when the server stays silent.
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    ~Client()
    {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      if (fd >= 0)
        ::close(fd);
    }

    std::string read(size_t n)
    {
      std::string received;
      std::vector<char> buffer(64 * 1024);
      while (received.size() < n)
      {
        const int got = SSL_read(ssl, buffer.data(), int(std::min(buffer.size(), n - received.size())));
        if (got <= 0)
          break;
        received.append(buffer.data(), size_t(got));
      }
      return received;
    }
  };

  class TlsStreamTest : public ::testing::TestWithParam<int>
  {
  protected:
    void SetUp() override
    {
      ctx = makeServerContext();
      acceptor.emplace(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(acceptor->local_endpoint().port());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      client.emplace(fd, GetParam());
      server.emplace(acceptor->accept(), ctx);
    }

    void TearDown() override
    {
      server.reset();
      client.reset();
      SSL_CTX_free(ctx);
    }

    // Runs the server's handlers until `done`, within a bound.
    bool runUntil(const std::function<bool()>& done)
    {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done() && std::chrono::steady_clock::now() < end)
      {
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
      }
      return done();
    }

    // Both sides' handshakes; true when both succeeded.
    bool handshake()
    {
      auto connected = std::async(std::launch::async, [this] { return SSL_connect(client->ssl) == 1; });
      std::optional<boost::system::error_code> served;
      server->async_handshake([&](const boost::system::error_code& error) { served = error; });
      EXPECT_TRUE(runUntil([&] { return served.has_value(); }));
      return served && !*served && connected.get();
    }

    // One read of the server, completed.
    std::pair<boost::system::error_code, size_t> readSome(std::string& into)
    {
      into.assign(16 * 1024, '\0');
      std::optional<std::pair<boost::system::error_code, size_t>> result;
      server->async_read_some(asio::buffer(into),
                              [&](const boost::system::error_code& error, size_t n) { result.emplace(error, n); });
      EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
      into.resize(result ? result->second : 0);
      return result.value_or(std::make_pair(asio::error::timed_out, size_t(0)));
    }

    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    SSL_CTX* ctx = nullptr;
    std::optional<Client> client;
    std::optional<TlsStream> server;
  };

  INSTANTIATE_TEST_SUITE_P(Versions, TlsStreamTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                           [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13";
                           });

  // Both versions are served; bytes cross both ways, and the version asked
  // is the one in use.
  TEST_P(TlsStreamTest, servesTheVersionAndCarriesBytesBothWays)
  {
    ASSERT_TRUE(handshake());
    EXPECT_EQ(SSL_version(server->native_handle()), GetParam());
    ASSERT_EQ(SSL_write(client->ssl, "ping", 4), 4);
    std::string got;
    const auto [error, n] = readSome(got);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(got, "ping");
    std::optional<boost::system::error_code> wrote;
    asio::async_write(*server, asio::buffer("pong", 4), [&](const boost::system::error_code& e, size_t) { wrote = e; });
    ASSERT_TRUE(runUntil([&] { return wrote.has_value(); }));
    EXPECT_FALSE(*wrote);
    EXPECT_EQ(client->read(4), "pong");
  }

  // A close_notify ends the reads as eof; a peer that closes the socket
  // without one (mid-stream or mid-handshake) as stream_truncated.
  TEST_P(TlsStreamTest, closeNotifyIsEof)
  {
    ASSERT_TRUE(handshake());
    SSL_shutdown(client->ssl);
    std::string got;
    EXPECT_EQ(readSome(got).first, asio::error::eof);
  }

  TEST_P(TlsStreamTest, bareCloseIsTruncation)
  {
    ASSERT_TRUE(handshake());
    ASSERT_EQ(SSL_write(client->ssl, "last", 4), 4);
    ::shutdown(client->fd, SHUT_WR);
    std::string got;
    // What came before the close is read first.
    const auto first = readSome(got);
    EXPECT_FALSE(first.first);
    EXPECT_EQ(got, "last");
    EXPECT_EQ(readSome(got).first, asio::ssl::error::stream_truncated);
  }

  TEST_P(TlsStreamTest, closeDuringTheHandshakeIsTruncation)
  {
    ::shutdown(client->fd, SHUT_WR);
    std::optional<boost::system::error_code> served;
    server->async_handshake([&](const boost::system::error_code& error) { served = error; });
    ASSERT_TRUE(runUntil([&] { return served.has_value(); }));
    EXPECT_EQ(*served, asio::ssl::error::stream_truncated);
  }

  // Bytes that are no TLS fail the handshake with OpenSSL's error, and the
  // stream takes no further bytes for it.
  TEST_P(TlsStreamTest, garbageFailsTheHandshake)
  {
    const std::string garbage(64, 'G');
    ASSERT_EQ(::send(client->fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), ssize_t(garbage.size()));
    std::optional<boost::system::error_code> served;
    server->async_handshake([&](const boost::system::error_code& error) { served = error; });
    ASSERT_TRUE(runUntil([&] { return served.has_value(); }));
    EXPECT_EQ(served->category(), asio::error::get_ssl_category()) << served->message();
  }

  // A write larger than one gather arrives whole (its hash matches); each
  // write_some's records leave together: with room in the socket, a 256 KiB
  // piece (16 records) costs one send or a few.
  TEST_P(TlsStreamTest, largeWriteArrivesWholeInFewSocketWrites)
  {
    ASSERT_TRUE(handshake());
    const int room = 8 * 1024 * 1024;
    ::setsockopt(server->next_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(client->fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    std::string body(TlsStream::writeGatherLimit, '\0');
    std::mt19937 random(11);
    for (char& c : body)
      c = char(random());
    const size_t before = server->socketWrites();
    std::optional<boost::system::error_code> wrote;
    asio::async_write(*server, asio::buffer(body), [&](const boost::system::error_code& e, size_t) { wrote = e; });
    ASSERT_TRUE(runUntil([&] { return wrote.has_value(); }));
    EXPECT_FALSE(*wrote);
    // One send per record would be 16; the socket may take the gathered
    // bytes in a few calls.
    EXPECT_LE(server->socketWrites() - before, 4u);
    EXPECT_EQ(server->bufferedBytes(), 0u);
    EXPECT_EQ(sha256(client->read(body.size())), sha256(body));

    // 24 MiB in pieces of a head, a chunk line and 64 KiB, as the HTTP/1
    // writer sends them, read by the client as they come.
    std::string big(24 * 1024 * 1024, '\0');
    for (char& c : big)
      c = char(random());
    auto received = std::async(std::launch::async, [&] { return client->read(big.size() + 3 * (big.size() / 65536)); });
    size_t at = 0;
    bool lastWritten = false;
    std::optional<boost::system::error_code> failed;
    std::function<void()> next = [&] {
      if (at == big.size())
      {
        lastWritten = true;
        return;
      }
      const std::array<asio::const_buffer, 3> parts = {asio::buffer("<", 1), asio::buffer(big.data() + at, 65536),
                                                       asio::buffer(">\n", 2)};
      at += 65536;
      asio::async_write(*server, parts, [&](const boost::system::error_code& e, size_t) {
        if (e)
          failed = e;
        else
          next();
      });
    };
    next();
    // The last piece's write must have completed: it can still be between
    // two of its sends when the buffer is momentarily empty.
    ASSERT_TRUE(runUntil([&] { return (lastWritten || failed) && server->bufferedBytes() == 0; }));
    EXPECT_FALSE(failed);
    std::string expected;
    for (size_t i = 0; i < big.size(); i += 65536)
      expected += "<" + big.substr(i, 65536) + ">\n";
    const std::string got = received.get();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(sha256(got), sha256(expected));
  }

  // Idle between exchanges - even with a read waiting - the stream holds no
  // buffer of its own and OpenSSL none of its record buffers.
  TEST_P(TlsStreamTest, idleSessionHoldsNoBuffers)
  {
    ASSERT_TRUE(handshake());
    EXPECT_EQ(server->bufferedBytes(), 0u);
    ASSERT_EQ(SSL_write(client->ssl, "request", 7), 7);
    std::string got;
    ASSERT_FALSE(readSome(got).first);
    std::optional<boost::system::error_code> wrote;
    const std::string answer(100 * 1024, 'a');
    asio::async_write(*server, asio::buffer(answer), [&](const boost::system::error_code& e, size_t) { wrote = e; });
    ASSERT_TRUE(runUntil([&] { return wrote.has_value(); }));
    EXPECT_EQ(client->read(answer.size()), answer);

    std::string waiting(4096, '\0');
    std::optional<size_t> later;
    server->async_read_some(asio::buffer(waiting), [&](const boost::system::error_code&, size_t n) { later = n; });
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(server->bufferedBytes(), 0u);
    EXPECT_FALSE(server->hasPending());
    EXPECT_TRUE(server->sessionBuffersReleased());

    // The waiting read still takes the next bytes.
    ASSERT_EQ(SSL_write(client->ssl, "again", 5), 5);
    ASSERT_TRUE(runUntil([&] { return later.has_value(); }));
    EXPECT_EQ(waiting.substr(0, *later), "again");
  }
}
