// Classification of a public-port connection by its first 8 bytes, the
// accept back-off, and the read-ahead over real sockets.
#include <reverse_proxy/admission/Accept.hpp>
#include <reverse_proxy/admission/Classify.hpp>
#include <reverse_proxy/admission/ConnectionAdmission.hpp>

#include "reverse_proxy/ProxyTestSupport.hpp"
#include "server/FrontendTestSupport.hpp"

#include <TestSupport/LoopbackListener.hpp>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using FrontendTest::waitFor;

namespace
{
  // The three ways a connection can go; Tls is also the answer for heads that are neither of the
  // others.
  enum class Kind
  {
    Native,
    Http,
    Tls
  };

  // Asks all three predicates and requires exactly one to agree, so an overlap or a gap between
  // them fails the test even where the returned kind would look right. For "GE" the sum is 0 + 0 +
  // 1.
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

// The native prefix must match in lower case, and its six letters are enough. HTTP methods match
// in any case and by their letters alone, so "GETTY" counts as HTTP. Short, empty and unknown
// heads fall to Tls.
TEST(ProxyClassify, headsByTheirFirstBytes)
{
  const struct
  {
    // The binary rows pass their length of 8 because they contain zero bytes; without it the one
    // that starts with \x00 would become an empty string.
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

// Besides the delays, this covers how they are written in text and which accept errors are worth a
// retry.
TEST(ProxyAccept, backOffDoublesFromFiveMillisecondsToOneSecond)
{
  using std::chrono::milliseconds;
  const int64_t expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000};
  milliseconds delay{0};
  for (const int64_t step : expected)
  {
    // Each result is the next input: 0 gives 5, then the value doubles until 640, where 1280 is
    // cut to 1000 and stays there.
    delay = reverse_proxy::nextAcceptDelay(delay);
    EXPECT_EQ(delay.count(), step);
  }
  EXPECT_EQ(reverse_proxy::durationText(milliseconds(5)), "5ms");
  EXPECT_EQ(reverse_proxy::durationText(milliseconds(640)), "640ms");
  EXPECT_EQ(reverse_proxy::durationText(milliseconds(1000)), "1s");
  // Running out of descriptors or losing one peer before the accept can pass by itself. EBADF and
  // EINVAL below concern the listening socket, so waiting would not help.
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
    // Never run, since the client side uses blocking calls only. It is declared before the client
    // socket, which needs it until its own destruction.
    asio::io_context clientIo;
    tcp::socket server{asio::make_strand(reverse_proxy::proxyIo())};
    tcp::socket client{clientIo};

    SocketPair()
    {
      // Port 0 lets the system choose a free port. The kernel completes the connect from the
      // listen queue, so one thread can connect first and accept afterwards.
      tcp::acceptor acceptor(clientIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      client.connect(acceptor.local_endpoint());
      tcp::socket accepted = acceptor.accept();
      // A socket stays bound to its I/O context, so the descriptor is released from clientIo and
      // assigned to the socket on the proxy's context.
      server.assign(tcp::v4(), accepted.release());
    }

    // Starts the peek on the server socket's strand and blocks until its handler has run, which
    // keeps the captured references valid. Call it from a test thread: on an I/O thread it would
    // block a thread the peek may need.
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
  // peek() blocks, so it runs on another thread while this one sends the rest.
  std::future<reverse_proxy::PeekResult> peeked =
    std::async(std::launch::async, [&] { return pair.peek(std::chrono::seconds(20)); });
  // A timeout is the wanted result here: 3 of 8 bytes must not complete the peek.
  EXPECT_EQ(peeked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  asio::write(pair.client, asio::buffer(std::string("sko-protocol")));
  const auto head = peeked.get();
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(*head, "brisko-p");
  std::string all(15, '\0');
  // Sent were 3 + 12 = 15 bytes. Had the peek consumed its 8, only 7 would be left and this read
  // would wait for more.
  asio::read(pair.server, asio::buffer(all));
  EXPECT_EQ(all, "brisko-protocol");
}

TEST(ProxyClassify, fewerThanEightBytesThenCloseFails)
{
  SocketPair pair;
  asio::write(pair.client, asio::buffer(std::string("GET")));
  // Only the sending direction ends, so the server sees "GET" and then end of file, long before
  // the 20 seconds are over.
  pair.client.shutdown(tcp::socket::shutdown_send);
  const auto head = pair.peek(std::chrono::seconds(20));
  ASSERT_FALSE(head);
  // The text is compared exactly, double space included; "peer" is the name that SocketPair::peek
  // passes in.
  EXPECT_EQ(head.error().text, "Failed to  read 8 bytes of peer connection, error End of file");
  EXPECT_TRUE(head.error().closedByClient);
}

// A reset before the 8 bytes is a close by the client too.
TEST(ProxyClassify, resetBeforeEightBytesIsAClose)
{
  SocketPair pair;
  asio::write(pair.client, asio::buffer(std::string("GE")));
  // Linger with a time of zero makes close() send a reset instead of a normal end of stream.
  pair.client.set_option(asio::socket_base::linger(true, 0));
  pair.client.close();
  const auto head = pair.peek(std::chrono::seconds(20));
  ASSERT_FALSE(head);
  // Only the start is compared, because the system's wording for the error follows it.
  EXPECT_TRUE(head.error().text.starts_with("Failed to  read 8 bytes of peer connection, error ")) << head.error().text;
  EXPECT_TRUE(head.error().closedByClient) << head.error().text;
}

TEST(ProxyClassify, silencePastTheDeadlineFails)
{
  SocketPair pair;
  // Six of the eight bytes arrive and the client stays open, so only the deadline can end the
  // peek.
  asio::write(pair.client, asio::buffer(std::string("brisko")));
  const auto started = std::chrono::steady_clock::now();
  const auto head = pair.peek(std::chrono::milliseconds(100));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().text, "Failed to  read 8 bytes of peer connection, error i/o timeout");
  // This flag tells a silent client from one that closed.
  EXPECT_FALSE(head.error().closedByClient);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

namespace
{
  // Accepted connections of one listener on 127.0.0.1, each from a chosen
  // local address, for admission's checks of descriptors.
  class AdmissionBench
  {
  public:
    struct Connection
    {
      int client = -1;
      int server = -1;
      tcp::endpoint remote;
    };

    ~AdmissionBench()
    {
      for (const Connection& connection : m_connections)
        closeBoth(connection);
    }

    Connection connect(const std::string& from)
    {
      Connection connection;
      connection.client = ProxyTest::connectFrom(from, "127.0.0.1", m_listener.port());
      sockaddr_in peer = {};
      socklen_t length = sizeof peer;
      connection.server = ::accept4(m_listener.descriptor(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      // The kernel fills in address and port in network byte order, hence the conversions.
      connection.remote = tcp::endpoint(asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port));
      m_connections.push_back(connection);
      return connection;
    }

    // Admission keeps its records for the whole process, not per bench, so tests use addresses of
    // their own. The returned ticket holds the waiting place; dropping it gives the place back.
    std::expected<reverse_proxy::PeekTicketPtr, reverse_proxy::AdmissionRefusal> admit(
      const Connection& connection, const reverse_proxy::AdmissionLimits& limits, std::function<void()> shed = [] {})
    {
      return reverse_proxy::ConnectionAdmission::admit(connection.server, connection.remote, m_listener.port(), limits,
                                                       std::move(shed));
    }

    static void closeBoth(const Connection& connection)
    {
      ::close(connection.client);
      ::close(connection.server);
    }

  private:
    TestSupport::LoopbackListener m_listener{0, 64};
    std::vector<Connection> m_connections;
  };

  // Raises the bounds to 1,048,576, so that a refusal can only come from the one a test lowers
  // afterwards.
  reverse_proxy::AdmissionLimits wideLimits()
  {
    reverse_proxy::AdmissionLimits limits;
    limits.maxWaiting = 1 << 20;
    limits.maxWaitingPerAddress = 1 << 20;
    limits.maxPerAddress = 1 << 20;
    limits.newPerSecond = 1 << 20;
    return limits;
  }
}

// Each bound of one address refuses that address's next connection with its
// reason, and leaves another address admitted.
TEST(ProxyAdmission, boundsOfOneAddress)
{
  using reverse_proxy::AdmissionRefusal;
  const struct
  {
    const char* name;
    const char* from;
    void (*narrow)(reverse_proxy::AdmissionLimits&);
    // Only the waiting row keeps its tickets. In the other rows each ticket is dropped at once, so
    // waiting places cannot be what refuses.
    bool keepTickets;
    int admitted;
    AdmissionRefusal refusal;
  } rows[] = {
    {"rate: 1 a second, a burst of 3", "127.71.0.1",
     [](reverse_proxy::AdmissionLimits& l) {
       l.newPerSecond = 1;
       l.burstSeconds = 3;
     },
     false, 3, AdmissionRefusal::Rate},
    {"connections in total", "127.71.0.2", [](reverse_proxy::AdmissionLimits& l) { l.maxPerAddress = 2; }, false, 2,
     AdmissionRefusal::Connections},
    {"waiting for first bytes", "127.71.0.3", [](reverse_proxy::AdmissionLimits& l) { l.maxWaitingPerAddress = 2; },
     true, 2, AdmissionRefusal::Waiting},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    // Made anew for each row and alive until its end, so the admitted connections stay open and
    // keep counting towards the total.
    AdmissionBench bench;
    reverse_proxy::AdmissionLimits limits = wideLimits();
    row.narrow(limits);
    std::vector<reverse_proxy::PeekTicketPtr> held;
    // For the rate row, 1 a second times a burst of 3 seconds admits 3 at once, and the fourth is
    // refused.
    for (int i = 0; i < row.admitted; ++i)
    {
      auto admitted = bench.admit(bench.connect(row.from), limits);
      ASSERT_TRUE(admitted) << i;
      if (row.keepTickets)
        held.push_back(*admitted);
    }
    const auto refused = bench.admit(bench.connect(row.from), limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), row.refusal);
    // The same narrowed limits apply, which shows that the count belongs to the address.
    EXPECT_TRUE(bench.admit(bench.connect("127.71.1.1"), limits));
  }
}

// A connection that ended frees its address's place: its descriptor no
// longer names it (checked at most every 100 ms, so the wait retries).
TEST(ProxyAdmission, anEndedConnectionFreesItsPlace)
{
  AdmissionBench bench;
  reverse_proxy::AdmissionLimits limits = wideLimits();
  limits.maxPerAddress = 1;
  const auto first = bench.connect("127.71.2.1");
  // The ticket goes at the end of this statement, yet the address still counts 1: maxPerAddress
  // follows open connections, not waiting places.
  ASSERT_TRUE(bench.admit(first, limits));
  EXPECT_EQ(reverse_proxy::ConnectionAdmission::recorded(first.remote.address()), 1);
  ASSERT_FALSE(bench.admit(bench.connect("127.71.2.1"), limits));
  AdmissionBench::closeBoth(first);
  // Each try opens a new connection. Refused ones are not recorded, so the count below is 1
  // however many tries it took.
  EXPECT_TRUE(waitFor([&] { return bool(bench.admit(bench.connect("127.71.2.1"), limits)); }));
  EXPECT_EQ(reverse_proxy::ConnectionAdmission::recorded(first.remote.address()), 1);
}

// The full queue sheds the waiter that waited longest, never the newest;
// a released place is free again at once.
TEST(ProxyAdmission, aFullQueueShedsTheOldest)
{
  AdmissionBench bench;
  reverse_proxy::AdmissionLimits limits = wideLimits();
  // The count covers the whole process, so the test works relative to it; before + 2 leaves
  // exactly two places.
  const int64_t before = reverse_proxy::ConnectionAdmission::waiting();
  limits.maxWaiting = before + 2;
  std::vector<std::string> shed;
  auto admitNamed = [&](const std::string& name, const std::string& from) {
    // The name is captured by value because the callback can run after admitNamed has returned,
    // when a later connection pushes this one out.
    auto admitted = bench.admit(bench.connect(from), limits, [&shed, name] { shed.push_back(name); });
    EXPECT_TRUE(admitted) << name;
    return admitted ? *admitted : nullptr;
  };
  auto oldest = admitNamed("oldest", "127.71.3.1");
  auto middle = admitNamed("middle", "127.71.3.2");
  EXPECT_TRUE(shed.empty());
  auto newest = admitNamed("newest", "127.71.3.3");
  EXPECT_EQ(shed, std::vector<std::string>{"oldest"});
  EXPECT_TRUE(oldest->wasShed());
  EXPECT_FALSE(middle->wasShed());
  // The newest took the place of the oldest, so the count stays at 2 above the start.
  EXPECT_EQ(reverse_proxy::ConnectionAdmission::waiting(), before + 2);
  // A shed ticket has already lost its place; releasing it must not lower the count a second time.
  oldest.reset();
  EXPECT_EQ(reverse_proxy::ConnectionAdmission::waiting(), before + 2);
  middle.reset();
  EXPECT_EQ(reverse_proxy::ConnectionAdmission::waiting(), before + 1);
  // The middle ticket's release left one place free, so this admission sheds nobody and the list
  // stays as it was.
  auto later = admitNamed("later", "127.71.3.4");
  EXPECT_EQ(shed, std::vector<std::string>{"oldest"});
  newest.reset();
  later.reset();
  EXPECT_EQ(reverse_proxy::ConnectionAdmission::waiting(), before);
}
