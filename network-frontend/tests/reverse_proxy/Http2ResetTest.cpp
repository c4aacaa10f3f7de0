// HTTP/2 streams that the client resets: the backend request ends at once,
// and a connection that resets past its budget is sent GOAWAY and closed
// while other clients keep being served.
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

namespace proxy_http2_reset_test
{
  using namespace ProxyHttpTest;
  using FrontendTest::waitFor;

  namespace
  {
    constexpr uint8_t frameData = 0x0;
    constexpr uint8_t frameHeaders = 0x1;
    constexpr uint8_t frameRstStream = 0x3;
    constexpr uint8_t frameSettings = 0x4;
    constexpr uint8_t frameGoaway = 0x7;
    constexpr uint8_t flagEndStream = 0x1;
    constexpr uint8_t flagEndHeaders = 0x4;
    constexpr uint32_t errorCancel = 0x8;
    constexpr uint32_t errorEnhanceYourCalm = 0xb;

    std::string be32(uint32_t value) { return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)}; }

    std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload)
    {
      const auto length = uint32_t(payload.size());
      return std::string{char(length >> 16), char(length >> 8), char(length), char(type), char(flags)} + be32(stream) +
             payload;
    }

    // GET `path` as an HPACK block: ":method GET" and ":scheme http" from
    // the static table, ":path" and ":authority" literal with indexed names.
    std::string getHeaders(uint32_t stream, const std::string& path)
    {
      const std::string authority = "127.0.0.1";
      const std::string block =
        std::string("\x82\x86\x04", 3) + char(path.size()) + path + "\x01" + char(authority.size()) + authority;
      return frame(frameHeaders, flagEndStream | flagEndHeaders, stream, block);
    }

    // POST `path`, its body to follow in DATA frames: ":method POST" and
    // ":scheme http" from the static table, the rest as in getHeaders.
    std::string postHeaders(uint32_t stream, const std::string& path)
    {
      const std::string authority = "127.0.0.1";
      const std::string block =
        std::string("\x83\x86\x04", 3) + char(path.size()) + path + "\x01" + char(authority.size()) + authority;
      return frame(frameHeaders, flagEndHeaders, stream, block);
    }

    // Reads the proxy's frames until `until(type, stream, payload)` holds
    // (true) or the connection ends or `limit` passes (false).
    bool readFramesUntil(int fd, const std::function<bool(uint8_t, uint32_t, const std::string&)>& until,
                         std::chrono::milliseconds limit)
    {
      const auto end = std::chrono::steady_clock::now() + limit;
      auto left = [&] {
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      };
      while (std::chrono::steady_clock::now() < end)
      {
        const std::string head = ProxyTest::readExactly(fd, 9, left());
        if (head.size() < 9)
          return false;
        const size_t length = size_t(uint8_t(head[0])) << 16 | size_t(uint8_t(head[1])) << 8 | size_t(uint8_t(head[2]));
        const uint32_t stream = (uint32_t(uint8_t(head[5])) << 24 | uint32_t(uint8_t(head[6])) << 16 |
                                 uint32_t(uint8_t(head[7])) << 8 | uint32_t(uint8_t(head[8]))) &
                                0x7fffffff;
        const std::string payload = length > 0 ? ProxyTest::readExactly(fd, length, left()) : std::string();
        if (payload.size() < length)
          return false;
        if (until(uint8_t(head[3]), stream, payload))
          return true;
      }
      return false;
    }

    std::string clientStart()
    {
      return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(frameSettings, 0, 0, "");
    }

    // The error code of the first GOAWAY among `received` frames, or -1.
    int64_t goawayCode(const std::string& received)
    {
      size_t at = 0;
      while (at + 9 <= received.size())
      {
        const uint32_t length = uint32_t(uint8_t(received[at])) << 16 | uint32_t(uint8_t(received[at + 1])) << 8 |
                                uint32_t(uint8_t(received[at + 2]));
        const auto type = uint8_t(received[at + 3]);
        if (at + 9 + length > received.size())
          break;
        if (type == frameGoaway && length >= 8)
        {
          const std::string code = received.substr(at + 9 + 4, 4);
          return int64_t(uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
                         uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3])));
        }
        at += 9 + length;
      }
      return -1;
    }

    class Http2Reset : public ::testing::Test
    {
    protected:
      ProxyLog log;
      TestBackend silent{true};
      TestBackend answering;
    };
  }

  // A stream reset while its request waits for the backend ends that
  // backend exchange at once.
  TEST_F(Http2Reset, resetStreamEndsItsBackendRequest)
  {
    ProxyRun run(R"({"RestapiPort": )" + std::to_string(silent.port()) + "}");
    const int client = ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", run.port());
    ASSERT_TRUE(ProxyTest::writeAll(client, clientStart() + getHeaders(1, "/api/v1/held")));
    ASSERT_TRUE(waitFor([&] { return silent.heads().size() == 1; }));
    ASSERT_TRUE(ProxyTest::writeAll(client, frame(frameRstStream, 0, 1, be32(errorCancel))));
    EXPECT_TRUE(waitFor(
      [&] { return log.hasLineContaining("debug: [apiProxy] GET /api/v1/held abandoned: client disconnected"); }));
    ::close(client);
  }

  // A request body whose bytes stop for longer than BodyReadTimeoutSec has
  // its stream reset (CANCEL) and its backend exchange ended; the
  // connection goes on serving its other streams.
  TEST_F(Http2Reset, stalledBodyIsResetByTheBodyTimeout)
  {
    ProxyRun run(R"({"RestapiPort": )" + std::to_string(silent.port()) +
                 R"(, "BodyReadTimeoutSec": 1, "DashboardURL": "http://127.0.0.1:)" + std::to_string(answering.port()) +
                 R"("})");
    const int client = ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", run.port());
    ASSERT_TRUE(ProxyTest::writeAll(client, clientStart() + postHeaders(1, "/api/v1/upload") +
                                              frame(frameData, 0, 1, "{\"a\":\"bcd\"")));
    ASSERT_TRUE(waitFor([&] { return silent.heads().size() == 1; }));
    const bool reset = readFramesUntil(
      client,
      [](uint8_t type, uint32_t stream, const std::string& payload) {
        return type == frameRstStream && stream == 1 && payload == be32(errorCancel);
      },
      std::chrono::seconds(15));
    EXPECT_TRUE(reset);
    EXPECT_TRUE(waitFor(
      [&] { return log.hasLineContaining("debug: [apiProxy] POST /api/v1/upload abandoned: client disconnected"); }));
    ASSERT_TRUE(ProxyTest::writeAll(client, getHeaders(3, "/poll")));
    const bool answered = readFramesUntil(
      client, [](uint8_t type, uint32_t stream, const std::string&) { return type == frameHeaders && stream == 3; },
      std::chrono::seconds(15));
    EXPECT_TRUE(answered);
    ::close(client);
  }

  // A request body that drips below the minimum rate, well within the body
  // time-out of each read, has its stream reset (CANCEL) once the grace
  // period has passed; the connection goes on serving its other streams.
  TEST_F(Http2Reset, aBodyBelowTheMinimumRateIsReset)
  {
    ProxyRun run(R"({"RestapiPort": )" + std::to_string(silent.port()) +
                 R"(, "BodyMinBytesPerSec": 1000, "BodyMinRateGraceSec": 1, "DashboardURL": "http://127.0.0.1:)" +
                 std::to_string(answering.port()) + R"("})");
    const int client = ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", run.port());
    ASSERT_TRUE(ProxyTest::writeAll(client, clientStart() + postHeaders(1, "/api/v1/upload") +
                                              frame(frameData, 0, 1, "{\"a\":\"bcd\"")));
    ASSERT_TRUE(waitFor([&] { return silent.heads().size() == 1; }));
    // A byte every 100 ms: 10 bytes a second. The pace is what the test
    // is about, so the drip keeps time itself.
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
      for (int i = 0; i < 150 && dripping; ++i)
      {
        if (!ProxyTest::writeAll(client, frame(frameData, 0, 1, "x")))
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const bool reset = readFramesUntil(
      client,
      [](uint8_t type, uint32_t stream, const std::string& payload) {
        return type == frameRstStream && stream == 1 && payload == be32(errorCancel);
      },
      std::chrono::seconds(15));
    dripping = false;
    drip.join();
    EXPECT_TRUE(reset);
    // Long before the body time-out of a read (60 s) would have ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(ProxyTest::writeAll(client, getHeaders(3, "/poll")));
    const bool answered = readFramesUntil(
      client, [](uint8_t type, uint32_t stream, const std::string&) { return type == frameHeaders && stream == 3; },
      std::chrono::seconds(15));
    EXPECT_TRUE(answered);
    ::close(client);
  }

  // 8 connections that open and reset streams as fast as they can, each
  // three times over: every one is sent GOAWAY (ENHANCE_YOUR_CALM) and
  // closed after a bounded number of backend requests, and a poller on
  // another route keeps being answered.
  TEST_F(Http2Reset, rapidResetsCloseTheConnectionWhileOthersAreServed)
  {
    ProxyRun run(R"({"RestapiPort": )" + std::to_string(silent.port()) + R"(, "DashboardURL": "http://127.0.0.1:)" +
                 std::to_string(answering.port()) + R"("})");
    constexpr int attackers = 8;
    constexpr int rounds = 3;
    constexpr uint32_t streamsPerRound = 400;
    std::string flood = clientStart();
    for (uint32_t i = 0; i < streamsPerRound; ++i)
    {
      const uint32_t stream = 2 * i + 1;
      flood += getHeaders(stream, "/api/v1/flood") + frame(frameRstStream, 0, stream, be32(errorCancel));
    }

    std::atomic<bool> attacking{true};
    std::vector<std::chrono::steady_clock::duration> latencies;
    std::thread poller([&] {
      for (int i = 0; i < 2000 && (attacking || latencies.size() < 50); ++i)
      {
        FrontendTest::Client client(run.port());
        const auto started = std::chrono::steady_clock::now();
        client.send("GET /poll HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string answer = client.readAll();
        if (!answer.starts_with("HTTP/1.1 200 "))
          return;
        latencies.push_back(std::chrono::steady_clock::now() - started);
      }
    });

    std::vector<int64_t> codes(attackers * rounds, -2);
    std::vector<std::thread> threads;
    for (int a = 0; a < attackers; ++a)
      threads.emplace_back([&, a] {
        for (int r = 0; r < rounds; ++r)
        {
          const int fd = ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", run.port());
          ProxyTest::writeAll(fd, flood);
          std::string received;
          if (ProxyTest::readUntilClosed(fd, received))
            codes[size_t(a * rounds + r)] = goawayCode(received);
          ::close(fd);
        }
      });
    for (auto& thread : threads)
      thread.join();
    attacking = false;
    poller.join();

    for (const int64_t code : codes)
      EXPECT_EQ(code, int64_t(errorEnhanceYourCalm));
    // The budget, plus the streams of the input read with the last reset,
    // per connection: far from the 9,600 streams sent.
    EXPECT_LE(silent.heads().size(), size_t(attackers * rounds * 100));
    ASSERT_GE(latencies.size(), 50u);
    std::sort(latencies.begin(), latencies.end());
    const auto p99 = latencies[latencies.size() * 99 / 100];
    EXPECT_LT(p99, std::chrono::seconds(2));
    const std::string closing =
      "warning: H2Connection::onFrameRecv # Closing HTTP/2 connections that reset streams past their budget";
    EXPECT_TRUE(log.hasLineContaining(closing));
    const auto lines = log.recorder().lines();
    EXPECT_LE(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(closing); }),
              3);
  }
}
