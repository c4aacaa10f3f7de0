// The reverse proxy's settings text: defaults, member matching, types, null
// members and what an update may change; the threads of its I/O context,
// which follow the CPUs the process may use (its affinity mask), not the
// machine's count.
#include "server/FrontendTestSupport.hpp"

#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/core/Settings.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace
{
  auto proxyParse(std::string_view text) { return reverse_proxy::parseCSettings(text); }
}

TEST(ProxySettings, emptyObjectGivesTheDefaults)
{
  const auto settings = proxyParse("{}");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->BindAddress, "0.0.0.0");
  EXPECT_EQ(settings->Port, 4242u);
  EXPECT_FALSE(settings->SSLEnabled);
  EXPECT_EQ(settings->TessaryServerHost, "127.0.0.1");
  EXPECT_EQ(settings->TessaryServerPort, 5801u);
  EXPECT_EQ(settings->RestapiHost, "127.0.0.1");
  EXPECT_EQ(settings->RestapiPort, 8090u);
  EXPECT_EQ(settings->DashboardURL, "http://127.0.0.1:5805");
  EXPECT_EQ(settings->authApiBaseURL(), "http://127.0.0.1:8090");
  EXPECT_EQ(settings->peekTimeout(), std::chrono::seconds(5));
  EXPECT_EQ(settings->handshakeTimeout(), std::chrono::seconds(10));
  EXPECT_EQ(settings->maxPeekWaiting(), 4096);
  EXPECT_EQ(settings->maxPeekWaitingPerAddress(), 64);
  EXPECT_EQ(settings->maxConnectionsPerAddress(), 512);
  EXPECT_EQ(settings->newConnectionsPerAddressPerSec(), 512);
  EXPECT_EQ(settings->readHeaderTimeout(), std::chrono::seconds(30));
  EXPECT_EQ(settings->readHeaderTotal(), std::chrono::seconds(60));
  // The total bound is never below the wait for the next bytes.
  EXPECT_EQ(proxyParse(R"({"ReadHeaderTimeoutSec": 9, "ReadHeaderTotalSec": 4})")->readHeaderTotal(),
            std::chrono::seconds(9));
  EXPECT_EQ(proxyParse(R"({"ReadHeaderTotalSec": 90})")->readHeaderTotal(), std::chrono::seconds(90));
  EXPECT_EQ(settings->idleTimeout(), std::chrono::seconds(120));
  EXPECT_EQ(settings->bodyMinBytesPerSec(), 240u);
  EXPECT_EQ(settings->bodyMinRateGrace(), std::chrono::seconds(30));
  EXPECT_EQ(settings->bodyWithoutTokenTotal(), std::chrono::milliseconds(std::chrono::seconds(60)));
}

// The body's pace: given values as they stand, a negative minimum rate or
// total bound switches it off.
TEST(ProxySettings, bodyPaceMembers)
{
  const auto set = proxyParse(R"({"BodyMinBytesPerSec": 1000, "BodyMinRateGraceSec": 5,
    "BodyWithoutTokenTotalSec": 7})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->bodyMinBytesPerSec(), 1000u);
  EXPECT_EQ(set->bodyMinRateGrace(), std::chrono::seconds(5));
  EXPECT_EQ(set->bodyWithoutTokenTotal(), std::chrono::milliseconds(std::chrono::seconds(7)));
  const auto off = proxyParse(R"({"BodyMinBytesPerSec": -1, "BodyMinRateGraceSec": -3,
    "BodyWithoutTokenTotalSec": -1})");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->bodyMinBytesPerSec(), 0u);
  EXPECT_EQ(off->bodyMinRateGrace(), std::chrono::seconds(30));
  EXPECT_EQ(off->bodyWithoutTokenTotal(), std::nullopt);
  EXPECT_FALSE(proxyParse(R"({"BodyMinBytesPerSec": "fast"})"));
}

TEST(ProxySettings, membersSetTheirFields)
{
  const auto settings = proxyParse(R"({"Host": "127.0.0.9", "port": 17, "sslenabled": true,
    "TessaryServerPort": 6000, "RestapiHost": "", "Version": "1.2.3", "DashboardWebsocketPath": "/ws",
    "Unknown": {"deep": [1]}, "BackendRequestTimeoutSec": -1, "PeekTimeoutSec": 2, "MaxPeekWaiting": 5,
    "ApiBaseURL": null, "HandshakeTimeoutSec": 3, "MaxPeekWaitingPerAddress": 7, "MaxConnectionsPerAddress": 9,
    "NewConnectionsPerAddressPerSec": 11})");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->BindAddress, "127.0.0.9");
  EXPECT_EQ(settings->Port, 17u);
  EXPECT_EQ(proxyParse(R"({"PORT": 18})")->Port, 18u);
  EXPECT_EQ(proxyParse(R"({"hOsT": "::1"})")->BindAddress, "::1");
  EXPECT_TRUE(settings->SSLEnabled);
  EXPECT_EQ(settings->TessaryServerPort, 6000u);
  EXPECT_EQ(settings->BackendRequestTimeoutSec, -1);
  EXPECT_EQ(settings->authApiBaseURL(), "http://127.0.0.1:8090");
  EXPECT_EQ(settings->peekTimeout(), std::chrono::seconds(2));
  EXPECT_EQ(settings->maxPeekWaiting(), 5);
  EXPECT_EQ(settings->handshakeTimeout(), std::chrono::seconds(3));
  EXPECT_EQ(settings->maxPeekWaitingPerAddress(), 7);
  EXPECT_EQ(settings->maxConnectionsPerAddress(), 9);
  EXPECT_EQ(settings->newConnectionsPerAddressPerSec(), 11);
  EXPECT_EQ(settings->ApiBaseURL, "");
}

TEST(ProxySettings, nullKeepsTheDefault)
{
  const auto settings = proxyParse(R"({"Port": null, "Host": null, "SSLEnabled": null})");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->Port, 4242u);
  EXPECT_EQ(settings->BindAddress, "0.0.0.0");
  EXPECT_FALSE(settings->SSLEnabled);
}

TEST(ProxySettings, invalidTextsAreRefused)
{
  const char* const refused[] = {
    "",
    "[]",
    "{",
    R"({"Port": -1})",
    R"({"Port": 1.5})",
    R"({"Port": "80"})",
    R"({"Port": 65536})",
    R"({"SSLEnabled": "true"})",
    R"({"SSLEnabled": 1})",
    R"({"Host": 5})",
    R"({"RedirectHost": []})",
    R"({"InflightWarnThreshold": 2.5})",
    R"({"BackendRequestTimeoutSec": 18446744073709551615})",
  };
  for (const char* text : refused)
    EXPECT_FALSE(proxyParse(text)) << text;
  // Nesting beyond the bound is refused before the reader sees it.
  EXPECT_FALSE(proxyParse("{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}"));
}

// An update during a run takes over only RedirectHost (and logs it); other
// fields, an invalid text and updates outside a run change nothing.
TEST(ProxySettings, anUpdateMovesOnlyTheRedirectHost)
{
  FrontendTest::LogRecorder log;
  const interop::ClientLogger logger(log.table());
  reverse_proxy::setProxyLogger(&logger);

  reverse_proxy::publishSettings(nullptr);
  reverse_proxy::updateSettings(R"({"RedirectHost": "a.example"})");
  EXPECT_EQ(reverse_proxy::redirectHost(), "");
  EXPECT_TRUE(log.lines().empty());

  auto started = proxyParse(R"({"Port": 1000, "RedirectHost": "old.example"})");
  ASSERT_TRUE(started);
  reverse_proxy::publishSettings(std::make_shared<const reverse_proxy::reverseProxySettings>(*started));

  reverse_proxy::updateSettings(R"({"Port": 2000, "RedirectHost": "old.example"})");
  EXPECT_TRUE(log.lines().empty());
  reverse_proxy::updateSettings(R"({"Port": "x"})");
  EXPECT_TRUE(log.hasPrefix("error: Can't parse settings. Error: member \"Port\""));
  reverse_proxy::updateSettings(R"({"Port": 3000, "RedirectHost": "new.example"})");
  EXPECT_TRUE(log.has("info: UpdateReverseProxySettings RedirectHost: new.example"));
  EXPECT_EQ(reverse_proxy::redirectHost(), "new.example");
  EXPECT_EQ(reverse_proxy::settingsSnapshot()->Port, 1000u);
  // A text without the member sets it back to its default, the empty host.
  reverse_proxy::updateSettings("{}");
  EXPECT_EQ(reverse_proxy::redirectHost(), "");

  reverse_proxy::publishSettings(nullptr);
  reverse_proxy::setProxyLogger(nullptr);
}

TEST(ProxyIoThreads, oneThreadPerUsableCpuFromTwoToEight)
{
  const std::vector<std::pair<int, int>> cases = {{1, 2}, {2, 2}, {3, 3}, {4, 4}, {8, 8}, {15, 8}, {64, 8}};
  for (const auto& [cpus, threads] : cases)
    EXPECT_EQ(reverse_proxy::proxyIoThreadCount(cpus), threads) << cpus << " CPUs";
}

TEST(ProxyIoThreads, usableCpusAreTheAffinityMask)
{
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(reverse_proxy::usableCpuCount(), CPU_COUNT(&mask));

  // A thread limited to one CPU of the mask counts one, whatever the
  // machine has.
  int first = 0;
  while (!CPU_ISSET(first, &mask))
    ++first;
  int counted = 0;
  std::thread limited([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0)
      counted = reverse_proxy::usableCpuCount();
  });
  limited.join();
  EXPECT_EQ(counted, 1);
  if (std::thread::hardware_concurrency() > 1)
  {
    EXPECT_LT(counted, int(std::thread::hardware_concurrency()));
  }
}
