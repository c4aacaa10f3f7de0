// HTTP/2 streams that the client resets: the backend request ends at once,
// and a connection that resets past its budget is sent GOAWAY and closed
// while other clients keep being served.
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace proxy_http2_reset_test
{
  using namespace ProxyHttpTest;
  using FrontendTest::waitFor;

  namespace
  {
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
