#include "server/FrontendTestSupport.hpp"

#include <restapi_frontend/base/JsonText.hpp>
#include <restapi_frontend/base/Settings.hpp>

#include <reverse_proxy/core/ReverseProxy.hpp>
#include <reverse_proxy/core/Settings.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

using namespace FrontendTest;

// Outside a run the proxy's exports change nothing: the lookups find
// nothing and leave the caller's outputs alone, a reload has no run to load
// for, a stop and an update have nothing to act on.
TEST(ReverseProxyExports, answerNothingOutsideARun)
{
  StopReverseProxy();
  UpdateReverseProxySettings("{}");
  char buffer[8] = "keep";
  size_t size = sizeof buffer;
  EXPECT_EQ(GetReverseProxyRealIp(5000, buffer, &size), 0);
  EXPECT_EQ(size, sizeof buffer);
  EXPECT_STREQ(buffer, "keep");
  int32_t buffered = 7;
  uint32_t isb = 9;
  EXPECT_EQ(GetReverseProxyOverlappedInfo(5000, &buffered, &isb), 0);
  EXPECT_EQ(buffered, 7);
  EXPECT_EQ(isb, 9u);
  EXPECT_EQ(ReloadReverseProxyTLSConfig(), 0);
}

TEST(Settings, defaultsAndCaseFreeKeys)
{
  const auto defaults = restapi_frontend::parseCSettings("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->BindAddress, "0.0.0.0");
  EXPECT_EQ(defaults->Port, 8090);
  EXPECT_EQ(defaults->KeepAlive, 15);
  EXPECT_TRUE(defaults->TrustedProxyNetworks.empty());
  EXPECT_FALSE(defaults->SamlEnabled);
  EXPECT_EQ(defaults->MaxBodyBytes, 16u << 20);
  EXPECT_EQ(defaults->MaxUploadBytes, 4ull << 30);

  const auto set = restapi_frontend::parseCSettings(R"({"port": 9000, "HOST": "127.0.0.1", "keepalive": 3, "Other": [1],
    "trustedProxyNetworks": ["10.0.0.0/8"], "samlenabled": true, "MaxBodyBytes": 10})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->Port, 9000);
  EXPECT_EQ(set->BindAddress, "127.0.0.1");
  EXPECT_EQ(set->KeepAlive, 3);
  EXPECT_EQ(set->TrustedProxyNetworks, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(set->SamlEnabled);
  EXPECT_EQ(set->MaxBodyBytes, 10u);
}

TEST(Settings, aMemberOfTheWrongTypeFailsTheWholeText)
{
  for (const char* text :
       {R"({"Port": "8090"})", R"({"Port": 70000})", R"({"Port": -1})", R"({"KeepAlive": 0})", R"({"KeepAlive": -5})",
        R"({"Host": 1})", R"({"TrustedProxyNetworks": "10.0.0.0/8"})", R"({"TrustedProxyNetworks": [1]})",
        R"({"SamlEnabled": "yes"})", "[]", "{", "", R"({"MaxUploadBytes": -1})"})
  {
    SCOPED_TRACE(text);
    const auto parsed = restapi_frontend::parseCSettings(text);
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().empty());
  }
  EXPECT_FALSE(restapi_frontend::parseCSettings(std::string(100, '[') + std::string(100, ']')));
}

// Settings nested past their bound are refused before they are read, with
// the reason; closing brackets before any opening one earn no credit for
// deeper nesting after them.
TEST(Settings, nestingPastTheBoundIsRefusedWithItsReason)
{
  const auto nested = [](int depth, int strayClosers) {
    return std::string(size_t(strayClosers), ']') + std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
  };
  const std::string refusal = "the settings nest deeper than 32 levels";
  for (const int stray : {0, 5})
  {
    SCOPED_TRACE(stray);
    const auto deep = reverse_proxy::parseCSettings(nested(33, stray));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), refusal);
    EXPECT_FALSE(restapi_frontend::jsonDepthWithin(nested(5, stray), 4));
  }
  // At the bound the text is read (and refused for not being an object).
  const auto atBound = reverse_proxy::parseCSettings(nested(32, 0));
  ASSERT_FALSE(atBound);
  EXPECT_NE(atBound.error(), refusal);
  EXPECT_TRUE(restapi_frontend::jsonDepthWithin(nested(4, 0), 4));
}

namespace
{
  struct Run
  {
    std::future<int32_t> result;
  };

  Run start(const LogRecorder& log, const Recorder& rest, std::string settings)
  {
    return Run{std::async(std::launch::async, [&log, &rest, settings] {
      return StartHttpFrontend(const_cast<GoClientLoggerIntf*>(log.table()), const_cast<GoCalloryIntf*>(rest.table()),
                               settings.c_str());
    })};
  }

  // The port of a run, from its "listening on" line.
  uint16_t listeningPort(const LogRecorder& log)
  {
    uint16_t port = 0;
    waitFor([&] {
      for (const auto& line : log.lines())
        if (const size_t at = line.find("listening on 127.0.0.1:"); at != std::string::npos)
        {
          port = uint16_t(std::stoi(line.substr(at + 23)));
          return true;
        }
      return false;
    });
    return port;
  }

  bool connects(const std::string& address, uint16_t port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return ok;
  }

  std::string firstNonLoopbackAddress()
  {
    std::string found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
      return found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next)
    {
      if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
      {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text) != "127.0.0.1" && found.empty())
          found = text;
      }
    }
    ::freeifaddrs(list);
    return found;
  }
}

// Start on loopback with a free port, a second start refused, stop; the
// lines in order.
TEST(HttpFrontendLifecycle, startsOnLoopbackRefusesASecondStartAndStops)
{
  LogRecorder log;
  Recorder rest;
  auto run = start(log, rest, R"({"Host": "127.0.0.1", "Port": 0, "KeepAlive": 7})");
  const uint16_t port = listeningPort(log);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(connects("127.0.0.1", port));
  if (const std::string other = firstNonLoopbackAddress(); !other.empty())
  {
    EXPECT_FALSE(connects(other, port)) << other;
  }

  EXPECT_EQ(
    StartHttpFrontend(const_cast<GoClientLoggerIntf*>(log.table()), const_cast<GoCalloryIntf*>(rest.table()), "{}"), 1);
  EXPECT_TRUE(log.has("error: HttpFrontend already started"));
  EXPECT_EQ(run.result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  UpdateHttpFrontendSettings(R"({"KeepAlive": 3})");
  EXPECT_EQ(restapi_frontend::currentSettings()->KeepAlive, 3);
  UpdateHttpFrontendSettings(R"({"KeepAlive": "x"})");
  EXPECT_EQ(restapi_frontend::currentSettings()->KeepAlive, 3);

  StopHttpFrontend();
  EXPECT_EQ(run.result.get(), 0);
  const auto lines = log.lines();
  // Not the start's removal of upload files that dead processes left in the
  // shared temporary folder: whether there are any depends on what ran before.
  std::vector<std::string> lifecycle;
  for (const auto& line : lines)
    if (!line.starts_with("debug:") && line.find("listening on") == std::string::npos &&
        line.find("already started") == std::string::npos && !line.starts_with("error: Can't parse") &&
        line.find("left by an earlier run") == std::string::npos)
      lifecycle.push_back(line);
  EXPECT_EQ(lifecycle, (std::vector<std::string>{
                         "info: StartHttpFrontend 127.0.0.1:0 [keep alive: 7]", "info: UpdateHttpFrontendSettings",
                         "info: Signaling http server & API to stop", "info: Received stop signal",
                         "info: Server shutdown successful", "info: API shutdown successful"}));
  EXPECT_TRUE(log.hasPrefix("error: Can't parse settings. Error: "));
  EXPECT_FALSE(connects("127.0.0.1", port));
}

// Settings that do not parse give 2 and leave the library ready; a port in
// use gives 3 after the four lines in order.
TEST(HttpFrontendLifecycle, badSettingsAndAPortInUse)
{
  LogRecorder log;
  Recorder rest;
  EXPECT_EQ(StartHttpFrontend(const_cast<GoClientLoggerIntf*>(log.table()), const_cast<GoCalloryIntf*>(rest.table()),
                              R"({"Port": "8090"})"),
            2);
  EXPECT_TRUE(log.hasPrefix("error: Can't parse settings. Error: "));

  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  EXPECT_EQ(StartHttpFrontend(const_cast<GoClientLoggerIntf*>(log.table()), const_cast<GoCalloryIntf*>(rest.table()),
                              ("{\"Host\": \"127.0.0.1\", \"Port\": " + std::to_string(port) + "}").c_str()),
            3);
  ::close(holder);
  std::vector<std::string> order;
  for (const auto& line : log.lines())
    for (const char* wanted : {"error: ListenAndServe failed. Error: ", "info: Received stop signal",
                               "info: Server shutdown successful", "info: API shutdown successful"})
      if (line.starts_with(wanted))
        order.push_back(wanted);
  EXPECT_EQ(order, (std::vector<std::string>{"error: ListenAndServe failed. Error: ", "info: Received stop signal",
                                             "info: Server shutdown successful", "info: API shutdown successful"}));
}

// Stop, update and answers without a running front end do nothing and
// return at once.
TEST(HttpFrontendLifecycle, callsWithoutARunDoNothing)
{
  LogRecorder log;
  StopHttpFrontend();
  UpdateHttpFrontendSettings("{\"KeepAlive\": 99}");
  HttpFrontendReceiveData(1, "x");
  HttpFrontendReceiveStatus(1, 3, "gone");
  HttpFrontendReceiveData(1, nullptr);
  EXPECT_NE(restapi_frontend::currentSettings()->KeepAlive, 99);
  EXPECT_TRUE(log.lines().empty());
}

// Upload folders of earlier runs are removed at the start: those of a
// process that is gone or of this process (no upload runs before the
// start), and those without a process id when a day old; a live process's
// folders, younger unnamed ones and other names stay.
TEST(HttpFrontendLifecycle, removesUploadFoldersLeftBehind)
{
  const auto tmp = std::filesystem::temp_directory_path() / ("frontend-tmp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // A process id that is gone: a child that has ended and was reaped.
  const pid_t gone = ::fork();
  if (gone == 0)
    ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string prefix = "zorv-restapi-frontend-";
  const struct
  {
    std::string name;
    bool old;
    bool kept;
  } rows[] = {
    {prefix + "old", true, false},
    {prefix + "new", false, true},
    {"other-old", true, true},
    {prefix + std::to_string(gone) + "-a1b2c3", false, false},
    {prefix + std::to_string(::getpid()) + "-d4e5f6", false, false},
    {prefix + std::to_string(::getppid()) + "-g7h8i9", false, true},
  };
  for (const auto& row : rows)
  {
    std::filesystem::create_directories(tmp / row.name);
    std::ofstream(tmp / row.name / "upload") << "x";
    if (!row.old)
      continue;
    const time_t old = ::time(nullptr) - 2 * 86400;
    const utimbuf times{old, old};
    ::utime((tmp / row.name).c_str(), &times);
  }
  LogRecorder log;
  Recorder rest;
  auto run = start(log, rest, R"({"Host": "127.0.0.1", "Port": 0})");
  ASSERT_NE(listeningPort(log), 0);
  StopHttpFrontend();
  EXPECT_EQ(run.result.get(), 0);
  ::unsetenv("TMPDIR");
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(std::filesystem::exists(tmp / row.name / "upload"), row.kept);
  }
  std::filesystem::remove_all(tmp);
}

// The real-address buffer: exactly the address's length leaves no room for
// the NUL (-1, size + 1), one byte more copies it.
TEST(ReverseProxyExports, realIpBufferRules)
{
  const std::string address = "203.0.113.7";
  char buffer[32];
  std::memset(buffer, 'k', sizeof buffer);
  size_t size = address.size();
  EXPECT_EQ(reverse_proxy::copyRealIp(address, buffer, &size), -1);
  EXPECT_EQ(size, address.size() + 1);
  EXPECT_EQ(buffer[0], 'k');
  EXPECT_EQ(reverse_proxy::copyRealIp(address, buffer, &size), 1);
  EXPECT_STREQ(buffer, address.c_str());
  size = 1;
  EXPECT_EQ(reverse_proxy::copyRealIp(std::nullopt, buffer, &size), 0);
  EXPECT_EQ(size, 1u);
}
