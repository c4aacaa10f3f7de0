// Tests of mobile sign-in: the registry (mint, deposit, poll, claim, its
// limit and life time) and the claim's token sign-in at a small loopback
// REST stand-in.
#include "reverse_proxy/HttpTestSupport.hpp"

#include <reverse_proxy/gateway/MobileId.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace reverse_proxy;

namespace
{
  // Time stands still between calls of advance(), so a test can hit an age to the second without
  // sleeping. The registry and the session store take the function from fn() in place of the real
  // clock.
  struct MobileTestClock
  {
    // Held by shared pointer so that the clock and the functions handed out by fn() read one and
    // the same time point.
    std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    std::function<std::chrono::steady_clock::time_point()> fn() const
    {
      // The capture copies the pointer, not the time: a later advance() is seen by functions
      // handed out earlier, and the time point lives as long as the last of them.
      return [at = at] { return *at; };
    }
    // Const, as it changes the time pointed at and not the pointer; the tests can therefore
    // declare their clock const.
    void advance(std::chrono::seconds by) const { *at += by; }
  };

  // A loopback stand-in of the REST API's sign-in: records each request and
  // answers every one with the status and body set.
  class MobileTestRest
  {
  public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns: the kernel queues the connection until run() accepts it.
    MobileTestRest()
    {
      m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
      // The braces zero the structure, and with it the port. Binding to port 0 makes the kernel
      // choose a free one, so tests running side by side don't collide.
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      EXPECT_EQ(::listen(m_listen, 8), 0);
      // The chosen port is known only after bind; getsockname reads it back for port().
      socklen_t length = sizeof address;
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
      m_port = ntohs(address.sin_port);
      // Started last, once the socket is listening. The members declared below m_thread are
      // already constructed here, because member initialisation ends before the constructor's body
      // begins.
      m_thread = std::thread([this] { run(); });
    }
    ~MobileTestRest()
    {
      // The flag is set first, then the shutdown wakes a thread blocked in accept, which returns
      // an error and ends run(). The join must come before the members go, since run() uses the
      // mutex, the reply and the request list.
      m_stopping = true;
      ::shutdown(m_listen, SHUT_RDWR);
      ::close(m_listen);
      m_thread.join();
    }
    void answer(unsigned status, std::string body)
    {
      // A test changes the reply between two claims while the server thread is running; the lock
      // keeps status and body together as one pair.
      std::lock_guard lock(m_mutex);
      m_status = status;
      m_body = std::move(body);
    }
    std::vector<std::string> requests() const
    {
      // Returns a copy made under the lock, so the caller can look through it while the thread
      // goes on recording.
      std::lock_guard lock(m_mutex);
      return m_requests;
    }
    uint16_t port() const { return m_port; }

  private:
    // Serves one connection at a time and one request on each: read it whole, record it, send the
    // reply, close. The reply says "Connection: close" to match, so a client has to connect anew
    // for its next request.
    void run()
    {
      while (!m_stopping)
      {
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
          return;
        std::string text;
        char chunk[4096];
        // npos means that the end of the headers has not been seen yet; afterwards it holds the
        // full size of the request in bytes.
        size_t wanted = std::string::npos;
        while (true)
        {
          const ssize_t n = ::read(fd, chunk, sizeof chunk);
          if (n <= 0)
            break;
          text.append(chunk, size_t(n));
          // Searches the whole text collected so far and not just the new chunk, because the blank
          // line may be split over two reads.
          const size_t end = text.find("\r\n\r\n");
          if (end != std::string::npos && wanted == std::string::npos)
          {
            size_t length = 0;
            // The match must lie before the blank line, so that the same words in a body don't
            // count. The name is 16 characters long with its colon and space, and stoul stops at
            // the line end after the digits. Without the header the length stays 0 and the request
            // ends at the blank line.
            if (const size_t at = text.find("Content-Length: "); at != std::string::npos && at < end)
              length = std::stoul(text.substr(at + 16));
            // With 100 bytes before the blank line and the 27-byte body
            // {"token":"depositor-token"}, this is 100 + 4 + 27 = 131.
            wanted = end + 4 + length;
          }
          if (wanted != std::string::npos && text.size() >= wanted)
            break;
        }
        std::string reply;
        {
          std::lock_guard lock(m_mutex);
          // Recorded before the reply is written, so a test that has its answer finds the request
          // in requests().
          m_requests.push_back(text);
          reply = "HTTP/1.1 " + std::to_string(m_status) +
                  " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(m_body.size()) + "\r\n\r\n" + m_body;
        }
        size_t sent = 0;
        // A write may take only part of the reply, so the loop goes on from the first unsent byte
        // and gives up on an error.
        while (sent < reply.size())
        {
          const ssize_t n = ::write(fd, reply.data() + sent, reply.size() - sent);
          if (n <= 0)
            break;
          sent += size_t(n);
        }
        ::close(fd);
      }
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    // Atomic, since the destructor sets it in the test's thread while run() reads it in the
    // server's.
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    // Guards the reply and the request list, which both threads use; mutable so that the const
    // requests() can lock it.
    mutable std::mutex m_mutex;
    unsigned m_status = 200;
    std::string m_body;
    std::vector<std::string> m_requests;
  };

  // An empty sessionID leaves the cookie out, which makes the request that of a fresh browser. The
  // address is the same for each request, so they count against one address's limits unless the
  // test overwrites remoteIp.
  ProxyRequest mobileTestRequest(std::string target, const std::string& sessionID)
  {
    ProxyRequest request;
    request.method = "POST";
    request.target = std::move(target);
    request.remoteIp = "203.0.113.9";
    if (!sessionID.empty())
      request.headers.set(http::field::cookie, "tessary.sid=" + sessionID);
    return request;
  }

  // Runs the claim coroutine to its end on an io_context of its own. run() returns when no work is
  // left, so the future is ready by then, and get() returns the answer or rethrows what the
  // coroutine threw. The request and the body stay alive throughout, as this function doesn't
  // return before that.
  GatewayAnswer mobileTestClaim(MobileSignIn& signIn, const ProxyRequest& request, std::string body)
  {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, signIn.claim(request, body), boost::asio::use_future);
    io.run();
    return future.get();
  }

  // Picks the session identifier out of the answer's cookies, or returns an empty string if no
  // session cookie was set. The prefix has 12 characters: in "tessary.sid=ab12; Path=/" the
  // semicolon is at 16, so 16 - 12 = 4 characters are taken. Without a semicolon the count is huge
  // and substr takes the rest.
  std::string mobileTestSid(const GatewayAnswer& answer)
  {
    for (const auto& cookie : answer.setCookies)
      if (cookie.starts_with("tessary.sid="))
        return cookie.substr(12, cookie.find(';') - 12);
    return {};
  }

  // The result is dereferenced unchecked, as this fixed form of URL has to parse. Tests that never
  // claim pass port 1, because minting, polling and depositing don't call the REST API.
  BackendTarget mobileTestApi(uint16_t port) { return *parseBackendURL("http://127.0.0.1:" + std::to_string(port)); }
}

TEST(MobileIdTest, RegistryMintDepositPollClaim)
{
  MobileRegistry registry;
  const auto id = registry.mint("waiting");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(registry.isOwner(*id, "waiting"));
  EXPECT_FALSE(registry.isOwner(*id, "other"));
  EXPECT_FALSE(registry.hasDeposit(*id, "waiting"));
  // A claim that comes too early must leave the record in place: the deposit on the next line
  // still finds it.
  EXPECT_FALSE(registry.consumeDeposit(*id, "waiting"));
  EXPECT_TRUE(registry.setDeposit(*id, depositPayload{"tok", sessionUser{7, "a@example.org", "A", false}}));
  EXPECT_FALSE(registry.hasDeposit(*id, "other")) << "only the owner sees the deposit";
  EXPECT_TRUE(registry.hasDeposit(*id, "waiting"));
  // A foreign session's attempt takes nothing away; the owner's call right after it still gets the
  // deposit.
  EXPECT_FALSE(registry.consumeDeposit(*id, "other"));
  const auto taken = registry.consumeDeposit(*id, "waiting");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->payload.Token, "tok");
  EXPECT_EQ(taken->payload.User.ID, 7);
  EXPECT_FALSE(registry.isOwner(*id, "waiting")) << "a claimed identifier is gone";
  // A deposit can't create a record: the identifier must have been minted before.
  EXPECT_FALSE(registry.setDeposit("never-minted", depositPayload{}));
  // The identifier is the one path segment between the fixed prefix and the suffix; a further
  // slash or an empty segment gives no identifier.
  EXPECT_EQ(parseMobileID("/auth/mobile-id/abc/poll", "/poll"), "abc");
  EXPECT_EQ(parseMobileID("/auth/mobile-id/a/b/poll", "/poll"), std::nullopt);
  EXPECT_EQ(parseMobileID("/auth/mobile-id//claim", "/claim"), std::nullopt);
}

// A full registry sheds the identifier that waited longest, passing over
// one that holds a deposit (a sign-in about to be claimed).
TEST(MobileIdTest, FullRegistryShedsTheIdentifierThatWaitedLongest)
{
  const MobileTestClock clock;
  MobileRegistry registry(3, std::chrono::minutes(10), clock.fn());
  const auto a = registry.mint("a");
  clock.advance(std::chrono::seconds(30));
  // b and c are minted at the same clock reading, so which of them is older is decided by the
  // order of minting.
  const auto b = registry.mint("b");
  const auto c = registry.mint("c");
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(registry.setDeposit(*a, depositPayload{"tok", {}}));
  const auto d = registry.mint("d");
  ASSERT_TRUE(d) << "a full registry takes the new browser";
  EXPECT_TRUE(registry.isOwner(*a, "a")) << "the record with a deposit stays";
  EXPECT_FALSE(registry.isOwner(*b, "b")) << "the oldest without a deposit is shed";
  EXPECT_TRUE(registry.isOwner(*c, "c"));
  EXPECT_TRUE(registry.isOwner(*d, "d"));
  EXPECT_EQ(registry.size(), 3u);
  // 30 s + 9 min 31 s = 601 s since a was minted, one second past its life: the deposit spared it
  // from being shed but doesn't prolong it. c and d are 571 s old and stay, so the mint of e
  // brings the count to three.
  clock.advance(std::chrono::minutes(9) + std::chrono::seconds(31));
  EXPECT_FALSE(registry.isOwner(*a, "a")) << "expired";
  EXPECT_TRUE(registry.mint("e"));
  EXPECT_EQ(registry.size(), 3u);
}

// An address past its burst of mints is refused 429 with the wait of its
// rate, and gets in again once that has passed; its refusals store nothing.
TEST(MobileIdTest, MintRateOfOneAddressAnswers429WithRetryAfter)
{
  const MobileTestClock clock;
  SessionStore sessions(SessionStore::kDefaultMaxEntries, clock.fn());
  // The last two arguments are a burst of 4 mints and a rate of 0.5 per second. With the burst
  // used up, the next mint is due after 1 / 0.5 = 2 s, which is the "Retry-After" expected below.
  // The clock stands still during the loop, so nothing is regained between the mints.
  MobileRegistry registry(MobileRegistry::kDefaultMaxEntries, std::chrono::minutes(10), clock.fn(), 100, 4, 0.5);
  MobileSignIn signIn(sessions, registry, mobileTestApi(1), false);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(signIn.mint(mobileTestRequest("/auth/mobile-id", "")).status, 200u);
  const auto refused = signIn.mint(mobileTestRequest("/auth/mobile-id", ""));
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.retryAfter, "2");
  EXPECT_TRUE(refused.setCookies.empty());
  EXPECT_EQ(sessions.size(), 4u);
  EXPECT_EQ(registry.size(), 4u);
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(signIn.mint(mobileTestRequest("/auth/mobile-id", "")).status, 200u);
}

// 14,000 cookie-less mints from 400 addresses (35 each) against the default
// registry of 10,000: past its burst an address is refused 429 with
// "Retry-After" and leaves no session; the full registry sheds its oldest
// identifiers with their sessions, so that a browser from an uninvolved
// address is served; a minted session lives as long as its identifier.
TEST(MobileIdTest, RegistryFilledFrom400AddressesStillTakesANewBrowser)
{
  const MobileTestClock clock;
  // Shares the registry's clock; otherwise the last check, that the session ends along with its
  // identifier, could not be made by advancing the time.
  SessionStore sessions(SessionStore::kDefaultMaxEntries, clock.fn());
  MobileRegistry registry(MobileRegistry::kDefaultMaxEntries, std::chrono::minutes(10), clock.fn());
  MobileSignIn signIn(sessions, registry, mobileTestApi(1), false);
  std::map<unsigned, size_t> statuses;
  std::string firstSid;
  std::set<std::string> retryAfters;
  for (int address = 0; address < 400; ++address)
    for (int i = 0; i < 35; ++i)
    {
      ProxyRequest request = mobileTestRequest("/auth/mobile-id", "");
      request.remoteIp = "10.0." + std::to_string(address / 250) + "." + std::to_string(address % 250 + 1);
      const auto answer = signIn.mint(request);
      ++statuses[answer.status];
      if (answer.status == 429)
      {
        EXPECT_TRUE(answer.setCookies.empty());
        retryAfters.insert(answer.retryAfter);
      }
      // Keeps the session of the very first mint, which belongs to the oldest identifier and so is
      // among the first to be shed.
      if (firstSid.empty())
        firstSid = mobileTestSid(answer);
    }
  // The clock doesn't move, so each address gets its burst of 32 and is refused 3 times. That
  // makes 12,800 mints for 10,000 places: 2,800 identifiers are shed.
  EXPECT_EQ(statuses, (std::map<unsigned, size_t>{{200u, 400 * 32}, {429u, 400 * 3}}));
  EXPECT_EQ(retryAfters, (std::set<std::string>{"2"})) << "the wait of the address's rate";
  EXPECT_EQ(registry.size(), MobileRegistry::kDefaultMaxEntries);
  EXPECT_EQ(sessions.size(), MobileRegistry::kDefaultMaxEntries) << "refused and shed requests keep no session";
  EXPECT_FALSE(sessions.get(firstSid)) << "the session of a shed identifier ends with it";

  ProxyRequest uninvolved = mobileTestRequest("/auth/mobile-id", "");
  uninvolved.remoteIp = "198.51.100.20";
  const auto minted = signIn.mint(uninvolved);
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string sid = mobileTestSid(minted);
  ASSERT_TRUE(sessions.get(sid));
  clock.advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  EXPECT_FALSE(sessions.get(sid)) << "a waiting browser's session lives as long as its identifier";
}

// One address floods the mint with 10,050 cookie-less requests: past its
// share it is refused 429 and given no session, and browsers elsewhere are
// served; the share frees when its records expire.
TEST(MobileIdTest, OneAddressCannotFillTheRegistry)
{
  const MobileTestClock clock;
  SessionStore sessions;
  MobileRegistry registry(MobileRegistry::kDefaultMaxEntries, std::chrono::minutes(10), clock.fn());
  MobileSignIn signIn(sessions, registry, mobileTestApi(1), false);
  std::map<unsigned, size_t> statuses;
  // No time passes during the flood, so no record expires and no mint is regained: the count of
  // accepted requests is exactly the share.
  for (int i = 0; i < 10050; ++i)
    ++statuses[signIn.mint(mobileTestRequest("/auth/mobile-id", "")).status];
  const size_t share = MobileRegistry::kDefaultMaxPerAddress;
  EXPECT_EQ(statuses, (std::map<unsigned, size_t>{{200u, share}, {429u, 10050 - share}}));
  EXPECT_EQ(registry.size(), share);
  EXPECT_EQ(sessions.size(), share);
  const auto refused = signIn.mint(mobileTestRequest("/auth/mobile-id", ""));
  EXPECT_EQ(refused.body, "{\"msg\":\"Too many mobile sign-ins from this address; try again later\"}\n");
  EXPECT_TRUE(refused.setCookies.empty());
  EXPECT_FALSE(refused.retryAfter.empty());

  // The flooding address is still at its limit here; the limit is kept per address, for IPv6 as
  // well as IPv4.
  for (const char* address : {"198.51.100.1", "198.51.100.2", "2001:db8::7"})
  {
    SCOPED_TRACE(address);
    ProxyRequest other = mobileTestRequest("/auth/mobile-id", "");
    other.remoteIp = address;
    const auto minted = signIn.mint(other);
    EXPECT_EQ(minted.status, 200u) << minted.body;
    EXPECT_EQ(mobileTestSid(minted).size(), 32u);
  }
  clock.advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  EXPECT_EQ(signIn.mint(mobileTestRequest("/auth/mobile-id", "")).status, 200u) << "the share frees on expiry";
}

TEST(MobileIdTest, RecordExpiresAfterTenMinutes)
{
  const MobileTestClock clock;
  MobileRegistry registry(10, std::chrono::minutes(10), clock.fn());
  // One session may own several identifiers at once; both records here have the same age.
  const auto kept = registry.mint("w");
  const auto lost = registry.mint("w");
  // The limit is inclusive: a record is still live at exactly 600 s and gone at 601 s.
  clock.advance(std::chrono::minutes(10));
  EXPECT_TRUE(registry.setDeposit(*kept, depositPayload{"t", {}})) << "live at 10 min";
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(registry.setDeposit(*lost, depositPayload{"t", {}}));
  // The record kept is just as old, yet still counted: the failed deposit removed only the record
  // it looked up.
  EXPECT_EQ(registry.size(), 1u) << "the expired record is removed";
}

TEST(MobileIdTest, HandlersAnswerAndAFullSessionStoreRefusesMint)
{
  // The limits are tiny so that a few mints reach them: two sessions, one identifier.
  SessionStore sessions(2);
  MobileRegistry registry(1);
  MobileSignIn signIn(sessions, registry, mobileTestApi(1), false);

  const auto minted = signIn.mint(mobileTestRequest("/auth/mobile-id", ""));
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string waiting = mobileTestSid(minted);
  ASSERT_EQ(waiting.size(), 32u);
  std::string id = nlohmann::json::parse(minted.body).at("mobileId");

  // The registry holds its one record: the next mint sheds it, and the
  // browser's session stays.
  const auto again = signIn.mint(mobileTestRequest("/auth/mobile-id", waiting));
  ASSERT_EQ(again.status, 200u);
  EXPECT_TRUE(again.setCookies.empty()) << "the browser keeps its session";
  // A shed identifier answers like an unknown one. The session itself stays, since the same
  // browser owns the identifier that took its place.
  EXPECT_EQ(signIn.poll(mobileTestRequest("/auth/mobile-id/" + id + "/poll", waiting)).status, 404u);
  id = nlohmann::json::parse(again.body).at("mobileId");
  EXPECT_EQ(registry.size(), 1u);

  // The session store holds one more: a second fresh browser fills it, a
  // third is refused and leaves no identifier behind.
  MobileRegistry roomy;
  // Uses the same session store with a registry of its own, so that the store's limit is what
  // refuses the mint and not the registry's.
  MobileSignIn other(sessions, roomy, mobileTestApi(1), false);
  EXPECT_EQ(other.mint(mobileTestRequest("/auth/mobile-id", "")).status, 200u);
  const auto full = other.mint(mobileTestRequest("/auth/mobile-id", ""));
  EXPECT_EQ(full.status, 503u);
  EXPECT_EQ(full.body, "{\"msg\":\"Mobile sign-in is busy; try again shortly\"}\n");
  EXPECT_TRUE(full.setCookies.empty());
  EXPECT_EQ(roomy.size(), 1u);

  // Deposit needs a signed-in session.
  EXPECT_EQ(
    signIn.deposit(mobileTestRequest("/auth/authenticate-mobile-id", waiting), "{\"id\":\"" + id + "\"}").status, 401u);
  // The store is at its limit of two here, yet regenerate still yields a session that the handlers
  // find by its cookie. The fields set through the pointer below are what makes it count as signed
  // in.
  auto signedIn = sessions.regenerate(nullptr);
  signedIn->Token = "depositor-token";
  signedIn->User = sessionUser{5, "d@example.org", "D", false};
  const auto depositor = mobileTestRequest("/auth/authenticate-mobile-id", signedIn->ID);
  // The checks come in order: the session first (401 above), then a missing id, then an id that
  // isn't registered.
  EXPECT_EQ(signIn.deposit(depositor, "{}").body, "{\"msg\":\"id is required\"}\n");
  EXPECT_EQ(signIn.deposit(depositor, "{\"id\":\"nope\"}").status, 404u);

  // Poll: 204 before, 200 after the deposit; 404 for another session.
  const auto pollPath = "/auth/mobile-id/" + id + "/poll";
  EXPECT_EQ(signIn.poll(mobileTestRequest(pollPath, waiting)).status, 204u);
  EXPECT_EQ(signIn.deposit(depositor, "{\"id\":\"" + id + "\"}").body, "{\"msg\":\"ok\"}\n");
  // Polling only looks: the deposit stays in the registry until a claim takes it.
  const auto ready = signIn.poll(mobileTestRequest(pollPath, waiting));
  EXPECT_EQ(ready.status, 200u);
  EXPECT_EQ(ready.body, "{\"ready\":true}\n");
  // Even the depositor's own session gets 404, the same answer as for an identifier that doesn't
  // exist.
  EXPECT_EQ(signIn.poll(mobileTestRequest(pollPath, signedIn->ID)).status, 404u);
  EXPECT_EQ(signIn.poll(mobileTestRequest("/auth/mobile-id/a/b/poll", waiting)).status, 400u);
}

TEST(MobileIdTest, ClaimSignsInUpstreamAndNeverHandsOverTheDepositorsToken)
{
  MobileTestRest rest;
  rest.answer(200, R"({"token":"claimant-token","user":{"id":5,"email":"d@example.org","name":"D<>","admin":false}})");
  SessionStore sessions;
  MobileRegistry registry;
  // The last argument being true puts "Secure" on the cookies checked below.
  MobileSignIn signIn(sessions, registry, mobileTestApi(rest.port()), true);

  const auto minted = signIn.mint(mobileTestRequest("/auth/mobile-id", ""));
  const std::string waiting = mobileTestSid(minted);
  const std::string id = nlohmann::json::parse(minted.body).at("mobileId");
  const auto claimPath = "/auth/mobile-id/" + id + "/claim";

  // Without a deposit the claim answers 409 and keeps the record, so the browser can claim again
  // later under the same identifier.
  EXPECT_EQ(mobileTestClaim(signIn, mobileTestRequest(claimPath, waiting), "").status, 409u);

  auto depositor = sessions.regenerate(nullptr);
  depositor->Token = "depositor-token";
  depositor->UserID = 5;
  depositor->User = sessionUser{5, "d@example.org", "D", false};
  ASSERT_EQ(
    signIn.deposit(mobileTestRequest("/auth/authenticate-mobile-id", depositor->ID), "{\"id\":\"" + id + "\"}").status,
    200u);

  // "remember" gives the session cookie a life of 14 days: 14 * 86,400 = 1,209,600 s, the Max-Age
  // expected below.
  const auto claimed = mobileTestClaim(signIn, mobileTestRequest(claimPath, waiting), "{\"remember\":true}");
  ASSERT_EQ(claimed.status, 200u) << claimed.body;
  EXPECT_EQ(claimed.body, "{\"token\":\"claimant-token\",\"user\":{\"id\":5,\"email\":\"d@example.org\",\"name\":"
                          "\"D\\u003c\\u003e\",\"admin\":false}}\n");
  EXPECT_EQ(claimed.body.find("depositor-token"), std::string::npos);
  ASSERT_EQ(claimed.setCookies.size(), 2u);
  EXPECT_NE(claimed.setCookies[0].find("Max-Age=1209600; HttpOnly; Secure"), std::string::npos);
  EXPECT_EQ(claimed.setCookies[1], tessarySessionCookieValue(5, "claimant-token", true, true));

  // The upstream call was a token sign-in with the deposited token and the
  // browser's address alone.
  const auto requests = rest.requests();
  // Exactly one request: the early claim that got 409 was answered without calling the REST API.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /api/v1/users/login HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nX-Forwarded-For: 203.0.113.9\r\n"), std::string::npos) << requests[0];
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"token\":\"depositor-token\"}")) << requests[0];

  // The claimant's new session holds the new token; the anonymous one is
  // gone; the depositor keeps its own.
  const auto claimant = sessions.get(mobileTestSid(claimed));
  ASSERT_NE(claimant, nullptr);
  EXPECT_EQ(claimant->Token, "claimant-token");
  EXPECT_EQ(sessions.get(waiting), nullptr);
  EXPECT_EQ(sessions.get(depositor->ID)->Token, "depositor-token");
  // The claim used up both the identifier and the waiting session, so repeating it with the old
  // cookie finds nothing.
  EXPECT_EQ(mobileTestClaim(signIn, mobileTestRequest(claimPath, waiting), "").status, 404u);
}

TEST(MobileIdTest, FailedUpstreamSignInKeepsTheDeposit)
{
  MobileTestRest rest;
  SessionStore sessions;
  MobileRegistry registry;
  MobileSignIn signIn(sessions, registry, mobileTestApi(rest.port()), false);
  const auto minted = signIn.mint(mobileTestRequest("/auth/mobile-id", ""));
  const std::string waiting = mobileTestSid(minted);
  const std::string id = nlohmann::json::parse(minted.body).at("mobileId");
  // Puts the deposit straight into the registry, which spares the test a signed-in depositor.
  ASSERT_TRUE(registry.setDeposit(id, depositPayload{"depositor-token", sessionUser{5, "", "", false}}));
  const auto claimPath = "/auth/mobile-id/" + id + "/claim";

  // Status 200 but no token: the claim must check the content and not rely on the status alone.
  rest.answer(200, R"({"user":{"id":5}})");
  const auto malformed = mobileTestClaim(signIn, mobileTestRequest(claimPath, waiting), "");
  EXPECT_EQ(malformed.status, 502u);
  EXPECT_EQ(malformed.body, "{\"msg\":\"Upstream returned a malformed login response.\"}\n");
  EXPECT_TRUE(malformed.setCookies.empty());
  EXPECT_TRUE(registry.hasDeposit(id, waiting)) << "the deposit waits for another claim";

  // This second claim reaches the REST API only because the first failure left the deposit in
  // place. A refusal is passed on with its status and body unchanged, unlike the malformed reply,
  // which gets the proxy's own message.
  rest.answer(401, R"({"msg":"401 Unauthorized"})");
  const auto refused = mobileTestClaim(signIn, mobileTestRequest(claimPath, waiting), "");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"msg":"401 Unauthorized"})");
  EXPECT_NE(sessions.get(waiting), nullptr) << "a refused claim leaves the session";
}

TEST(MobileIdTest, UnreachableRestApiAnswers502AndKeepsTheDeposit)
{
  SessionStore sessions;
  MobileRegistry registry;
  MobileSignIn signIn(sessions, registry, mobileTestApi(ProxyHttpTest::closedPort()), false);
  const auto minted = signIn.mint(mobileTestRequest("/auth/mobile-id", ""));
  const std::string waiting = mobileTestSid(minted);
  const std::string id = nlohmann::json::parse(minted.body).at("mobileId");
  ASSERT_TRUE(registry.setDeposit(id, depositPayload{"depositor-token", sessionUser{}}));
  const auto answer = mobileTestClaim(signIn, mobileTestRequest("/auth/mobile-id/" + id + "/claim", waiting), "");
  EXPECT_EQ(answer.status, 502u);
  // Only the start of the message is compared, as the rest depends on how the connection failed.
  EXPECT_TRUE(nlohmann::json::parse(answer.body)
                .at("msg")
                .get<std::string>()
                .starts_with("Failed to connect to upstream server: "))
    << answer.body;
  EXPECT_TRUE(registry.hasDeposit(id, waiting));
}

TEST(MobileIdTest, LogLinesCarryNoTokenOrIdentifier)
{
  // Declared first, so it is recording before the objects whose lines are checked do anything.
  ProxyHttpTest::ProxyLog log;
  // Room for one session: the first mint fills the store, and the second is refused and logged.
  SessionStore sessions(1);
  MobileRegistry registry;
  MobileSignIn signIn(sessions, registry, mobileTestApi(ProxyHttpTest::closedPort()), false);
  const auto minted = signIn.mint(mobileTestRequest("/auth/mobile-id", ""));
  const std::string waiting = mobileTestSid(minted);
  const std::string id = nlohmann::json::parse(minted.body).at("mobileId");
  // The full store and the failed upstream sign-in are both logged.
  EXPECT_EQ(signIn.mint(mobileTestRequest("/auth/mobile-id", "")).status, 503u);
  ASSERT_TRUE(registry.setDeposit(id, depositPayload{"depositor-token", sessionUser{}}));
  EXPECT_EQ(mobileTestClaim(signIn, mobileTestRequest("/auth/mobile-id/" + id + "/claim", waiting), "").status, 502u);
  const auto lines = log.recorder().lines();
  // These two checks show that the expected lines were written at all; with an empty log the loop
  // below would pass without testing anything.
  EXPECT_TRUE(log.hasLineContaining("SessionStore::save # session store full"));
  EXPECT_TRUE(log.hasLineContaining("MobileSignIn::claim # "));
  for (const auto& line : lines)
    for (const std::string& secret : {std::string("depositor-token"), waiting, id})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}
