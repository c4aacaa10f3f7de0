// Classification of a public-port connection by its first 8 bytes, the
// accept back-off, and the read-ahead over real sockets.
#include <reverse_proxy/Accept.hpp>
#include <reverse_proxy/Classify.hpp>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <future>

namespace
{
  enum class Kind
  {
    Native,
    Http,
    Tls
  };

  Kind classified(std::string_view head)
  {
    const int matches = int(reverse_proxy::looksLikeBrisko(head)) + int(reverse_proxy::looksLikeHTTP(head)) +
                        int(reverse_proxy::looksLikeTLS(head));
    EXPECT_EQ(matches, 1) << head;
    if (reverse_proxy::looksLikeBrisko(head))
      return Kind::Native;
    return reverse_proxy::looksLikeHTTP(head) ? Kind::Http : Kind::Tls;
  }
}

TEST(ProxyClassify, headsByTheirFirstBytes)
{
  const struct
  {
    std::string head;
    Kind kind;
  } rows[] = {
    {"brisko-p", Kind::Native},
    {"brisko", Kind::Native},
    {"BRISKO-p", Kind::Tls},
    {"Brisko-p", Kind::Tls},
    {"briskx-p", Kind::Tls},
    {"GET / HT", Kind::Http},
    {"get / ht", Kind::Http},
    {"GETTY   ", Kind::Http},
    {"head /x ", Kind::Http},
    {"Post /ap", Kind::Http},
    {"put /api", Kind::Http},
    {"DELETE /", Kind::Http},
    {"connect ", Kind::Http},
    {"OPTIONS ", Kind::Http},
    {"trace / ", Kind::Http},
    {"PaTcH /a", Kind::Http},
    {"PUSH / H", Kind::Tls},
    {std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8), Kind::Tls},
    {std::string("\x00\xff\x7f\x80 GET", 8), Kind::Tls},
    {"GE", Kind::Tls},
    {"", Kind::Tls},
  };
  for (const auto& row : rows)
    EXPECT_EQ(classified(row.head), row.kind) << row.head;
}

TEST(ProxyAccept, backOffDoublesFromFiveMillisecondsToOneSecond)
{
  using std::chrono::milliseconds;
  const int64_t expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000};
  milliseconds delay{0};
  for (const int64_t step : expected)
  {
    delay = reverse_proxy::nextAcceptDelay(delay);
    EXPECT_EQ(delay.count(), step);
  }
  EXPECT_EQ(reverse_proxy::durationText(milliseconds(5)), "5ms");
  EXPECT_EQ(reverse_proxy::durationText(milliseconds(640)), "640ms");
  EXPECT_EQ(reverse_proxy::durationText(milliseconds(1000)), "1s");
  EXPECT_TRUE(
    reverse_proxy::isTemporaryAcceptError(boost::system::error_code(EMFILE, boost::system::system_category())));
  EXPECT_TRUE(
    reverse_proxy::isTemporaryAcceptError(boost::system::error_code(ECONNABORTED, boost::system::system_category())));
  EXPECT_FALSE(
    reverse_proxy::isTemporaryAcceptError(boost::system::error_code(EBADF, boost::system::system_category())));
  EXPECT_FALSE(
    reverse_proxy::isTemporaryAcceptError(boost::system::error_code(EINVAL, boost::system::system_category())));
}

namespace
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;

  // A connected pair on 127.0.0.1: `server` on a strand of the proxy's I/O
  // context, `client` a blocking socket of the test.
  struct SocketPair
  {
    asio::io_context clientIo;
    tcp::socket server{asio::make_strand(reverse_proxy::proxyIo())};
    tcp::socket client{clientIo};

    SocketPair()
    {
      tcp::acceptor acceptor(clientIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      client.connect(acceptor.local_endpoint());
      tcp::socket accepted = acceptor.accept();
      server.assign(tcp::v4(), accepted.release());
    }

    reverse_proxy::PeekResult peek(std::chrono::milliseconds deadline)
    {
      std::promise<reverse_proxy::PeekResult> result;
      asio::post(server.get_executor(), [&] {
        reverse_proxy::peekRequest(server, deadline, "peer",
                                   [&](reverse_proxy::PeekResult head) { result.set_value(std::move(head)); });
      });
      return result.get_future().get();
    }
  };
}

// The head arrives in pieces; it is only looked at, so the socket still
// yields all bytes afterwards.
TEST(ProxyClassify, peekWaitsForEightBytesAndLeavesThem)
{
  SocketPair pair;
  asio::write(pair.client, asio::buffer(std::string("bri")));
  std::future<reverse_proxy::PeekResult> peeked =
    std::async(std::launch::async, [&] { return pair.peek(std::chrono::seconds(20)); });
  EXPECT_EQ(peeked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  asio::write(pair.client, asio::buffer(std::string("sko-protocol")));
  const auto head = peeked.get();
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, "brisko-p");
  std::string all(15, '\0');
  asio::read(pair.server, asio::buffer(all));
  EXPECT_EQ(all, "brisko-protocol");
}

TEST(ProxyClassify, fewerThanEightBytesThenCloseFails)
{
  SocketPair pair;
  asio::write(pair.client, asio::buffer(std::string("GET")));
  pair.client.shutdown(tcp::socket::shutdown_send);
  const auto head = pair.peek(std::chrono::seconds(20));
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().starts_with("Failed to  read 8 bytes of peer connection, error ")) << head.error();
}

TEST(ProxyClassify, silencePastTheDeadlineFails)
{
  SocketPair pair;
  asio::write(pair.client, asio::buffer(std::string("brisko")));
  const auto started = std::chrono::steady_clock::now();
  const auto head = pair.peek(std::chrono::milliseconds(100));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "Failed to  read 8 bytes of peer connection, error i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST(ProxyClassify, waitingPlacesAreBounded)
{
  const int64_t before = reverse_proxy::PeekWaiting::count();
  ASSERT_TRUE(reverse_proxy::PeekWaiting::tryEnter(before + 2));
  ASSERT_TRUE(reverse_proxy::PeekWaiting::tryEnter(before + 2));
  EXPECT_FALSE(reverse_proxy::PeekWaiting::tryEnter(before + 2));
  reverse_proxy::PeekWaiting::leave();
  EXPECT_TRUE(reverse_proxy::PeekWaiting::tryEnter(before + 2));
  reverse_proxy::PeekWaiting::leave();
  reverse_proxy::PeekWaiting::leave();
  EXPECT_EQ(reverse_proxy::PeekWaiting::count(), before);
}
