// The library as its callers run it: StartHttpFrontend with a recording
// callback table, the real route tables, and curl or a browser as clients.
#include "server/FrontendTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

using namespace FrontendTest;

namespace
{
  // Runs the library on a background thread for each test: SetUp starts it and learns its port
  // from the log, the test talks to it through base, and TearDown stops it and checks its exit
  // code. The tests play the backend themselves: they wait for a recorded slot call and answer it
  // by its request id.
  class EndToEnd : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // Server info is answered straight from the callback; calls to other slots stay open until
      // the test sends data. Set before the run starts, so that no request can arrive without it.
      rest.setOnCall([](const SlotCall& call) {
        if (call.slot == "get_server_info")
          HttpFrontendReceiveData(call.requestId, R"({"zeta":1,"alpha":"x"})");
      });
      startRun();
    }
    void TearDown() override { stopRun(); }

    void startRun()
    {
      // A restart appends to the same log, so the search begins after the lines already there;
      // from the top it would find the earlier run's port.
      const size_t before = log.lines().size();
      // StartHttpFrontend returns only when the run ends, so it needs its own thread;
      // std::launch::async keeps the call from being put off until get().
      run = std::async(std::launch::async, [this] {
        return StartHttpFrontend(const_cast<GoClientLoggerIntf*>(log.table()), const_cast<GoCalloryIntf*>(rest.table()),
                                 R"({"Host": "127.0.0.1", "Port": 0, "KeepAlive": 1})");
      });
      port = 0;
      waitFor([&] {
        const auto lines = log.lines();
        for (size_t i = before; i < lines.size(); ++i)
          if (const size_t at = lines[i].find("listening on 127.0.0.1:"); at != std::string::npos)
          {
            // The searched text is 23 characters long, so at + 23 is the first digit of the port.
            port = uint16_t(std::stoi(lines[i].substr(at + 23)));
            return true;
          }
        return false;
      });
      // A 0 means that no listening line came. The assertion leaves just this method: after a
      // failure in SetUp the test body is skipped, but a test that calls startRun itself goes on.
      ASSERT_NE(port, 0);
      base = "http://127.0.0.1:" + std::to_string(port);
    }

    void stopRun()
    {
      // get() leaves the future invalid, so another stop without a new start returns here.
      if (!run.valid())
        return;
      // Must come before get(), which blocks until StartHttpFrontend has returned.
      StopHttpFrontend();
      EXPECT_EQ(run.get(), 0);
    }

    // The index of the first call of `slot`, once made.
    std::optional<SlotCall> waitForSlot(const std::string& slot, size_t skip = 0)
    {
      std::optional<SlotCall> found;
      waitFor([&] {
        // Counted afresh at each check, as the calls are read from the beginning. With skip = 1
        // the first match compares 0 and is passed over, the second compares 1 and is taken.
        size_t seen = 0;
        for (const auto& call : rest.calls())
          if (call.slot == slot && seen++ == skip)
          {
            found = call;
            return true;
          }
        return false;
      });
      return found;
    }

    // Declared before run and so destroyed after it: the future's destructor waits for the thread,
    // which uses both tables until it ends.
    LogRecorder log;
    Recorder rest;
    std::future<int32_t> run;
    uint16_t port = 0;
    std::string base;
  };
}

// curl -i on server-info: sorted JSON with the front end's runtime key.
TEST_F(EndToEnd, curlServerInfoIsSortedJsonWithTheRuntime)
{
  Child curl({"curl", "-s", "-i", "--max-time", "20", base + "/api/v1/server-info"});
  // A predicate that is never true reads until curl's output ends, so the whole response is there
  // to check.
  const std::string out = curl.readUntil([](const std::string&) { return false; });
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  const std::string body = out.substr(out.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body.starts_with(R"({"alpha":"x","frontend_runtime_version":")")) << body;
  EXPECT_TRUE(body.ends_with(R"(","zeta":1})"
                             "\n"))
    << body;
  // The length counts the newline after the JSON as well.
  EXPECT_EQ(responseHeader(out, "Content-Length"), std::to_string(body.size()));
}

// curl -N on a subscription: the answers as they are sent, a keep-alive
// newline per period after the first, and curl leaving unsubscribes.
TEST_F(EndToEnd, curlStreamsASubscription)
{
  // Held by pointer so that the test can end curl midway; -N makes curl pass on each piece without
  // buffering.
  auto curl = std::make_unique<Child>(std::vector<std::string>{"curl", "-s", "-N", "-H", "Private-Token: tok",
                                                               base + "/api/v1/canvases/c1/notes?subscribe=1"});
  const auto call = waitForSlot("get_element_list");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->subscribe);
  EXPECT_EQ(call->token, "tok");
  EXPECT_EQ(call->docId, "c1");
  HttpFrontendReceiveData(call->requestId, R"({"n":1})");
  // The answer is 7 characters and its own newline the 8th, so the 9th is the first keep-alive
  // newline.
  EXPECT_EQ(curl->readUntil([](const std::string& out) { return out.size() >= 9; }), "{\"n\":1}\n\n");
  HttpFrontendReceiveData(call->requestId, R"({"n":2})");
  // The number of keep-alive newlines before the second answer depends on timing, so only the
  // start and the end are compared.
  const std::string out = curl->readUntil([](const std::string& o) { return o.ends_with("{\"n\":2}\n"); });
  EXPECT_TRUE(out.starts_with("{\"n\":1}\n\n")) << out;
  EXPECT_TRUE(out.ends_with("{\"n\":2}\n")) << out;
  EXPECT_FALSE(rest.wasUnsubscribed(call->requestId));
  // Destroying the child kills curl, which drops the connection without a word to the server.
  curl.reset();
  EXPECT_TRUE(waitFor([&] { return rest.wasUnsubscribed(call->requestId); }));
}

// Request ids start at 1 in every run.
TEST_F(EndToEnd, requestIdsRestartAfterARestart)
{
  for (int runs = 0; runs < 2; ++runs)
  {
    SCOPED_TRACE(runs);
    Child curl({"curl", "-s", "--max-time", "20", base + "/api/v1/server-info"});
    curl.readUntil([](const std::string&) { return false; });
    Child again({"curl", "-s", "--max-time", "20", base + "/api/v1/server-info"});
    // Reading to the end finishes one request before the next begins, which fixes the order of the
    // ids.
    again.readUntil([](const std::string&) { return false; });
    const auto calls = rest.calls();
    // The recorder outlives the restart, so the calls add up: 2 after the first round, 4 after the
    // second.
    ASSERT_EQ(calls.size(), size_t(2 * (runs + 1)));
    EXPECT_EQ(calls[calls.size() - 2].requestId, 1);
    EXPECT_EQ(calls.back().requestId, 2);
    if (runs == 0)
    {
      stopRun();
      startRun();
    }
  }
}

namespace
{
  // Loads a page of the front end's origin, sets the session cookie from a
  // script and reads a subscription with fetch, reporting each answer it
  // reads; then cancels the reader and waits for the test's go to leave.
  const char* const kBrowserScript = R"PY(
import base64, json, os, sys
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait
from selenium.common.exceptions import TimeoutException

base, release = sys.argv[1], sys.argv[2]
options = Options()
for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
    options.add_argument(argument)
options.binary_location = "/usr/bin/chromium"
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    driver.get(base + "/api/v1/server-info")
    cookie = base64.b64encode(json.dumps({"passport": {"user": {"token": "browser-token"}}}).encode()).decode()
    driver.execute_script("document.cookie = 'TessarySession=' + arguments[0] + '; path=/';", cookie)
    driver.execute_script("""
        window.got = [];
        fetch('/api/v1/canvases/c1/notes?subscribe=1').then(response => {
            window.reader = response.body.getReader();
            const decoder = new TextDecoder();
            const pump = () => window.reader.read().then(({value, done}) => {
                if (!done) { window.got.push(decoder.decode(value)); pump(); }
            }).catch(() => {});
            pump();
        });
    """)
    for wanted in ('{"n":1}', '{"n":2}'):
        try:
            WebDriverWait(driver, 20, poll_frequency=0.01).until(
                lambda d: wanted in d.execute_script("return window.got.join('')"))
        except TimeoutException:
            pass
        print("got " + driver.execute_script("return window.got.join('')").replace("\n", "|"), flush=True)
    driver.execute_script("window.reader.cancel();")
    print("cancelled", flush=True)
    try:
        WebDriverWait(driver, 20, poll_frequency=0.01).until(lambda d: os.path.exists(release))
    except TimeoutException:
        pass
finally:
    driver.quit()
)PY";
}

// A browser on the library's origin: a script-set session cookie
// authenticates a fetch whose reader gets each answer as it is sent, and
// cancelling the reader reaches unsubscribe.
TEST_F(EndToEnd, browserFetchStreamsWithTheSessionCookie)
{
  const auto folder = std::filesystem::temp_directory_path() / ("frontend-browser-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto script = folder / "stream.py";
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // python opens it.
  std::ofstream(script) << kBrowserScript;
  // Just a path for now; the script keeps the browser open until a file appears there.
  const auto release = folder / "release";
  Child browser({"/usr/bin/python3", script.string(), base, release.string()});

  const auto call = waitForSlot("get_element_list");
  ASSERT_TRUE(call) << browser.readUntil([](const std::string&) { return false; }, std::chrono::seconds(1));
  // The script put this token into the cookie as base64 of JSON, under passport, user, token.
  EXPECT_EQ(call->token, "browser-token");
  EXPECT_TRUE(call->subscribe);
  HttpFrontendReceiveData(call->requestId, R"({"n":1})");
  // Keep-alive newlines may follow the answer ("|" in the report).
  EXPECT_TRUE(browser.readUntil([](const std::string& out) { return out.find('\n') != std::string::npos; })
                .starts_with("got {\"n\":1}|"));
  EXPECT_FALSE(rest.wasUnsubscribed(call->requestId));
  HttpFrontendReceiveData(call->requestId, R"({"n":2})");
  const std::string out = browser.readUntil([](const std::string& o) { return o.ends_with("cancelled\n"); });
  EXPECT_NE(out.find("{\"n\":2}|"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\ncancelled\n")) << out;
  // Checked while the browser is still held open, so the unsubscribe comes from the cancelled
  // reader and not from the browser quitting.
  EXPECT_TRUE(waitFor([&] { return rest.wasUnsubscribed(call->requestId); }));
  std::ofstream(release) << "go";
  // The script looks for the release file in this folder, so it has to end before the folder goes.
  browser.wait();
  std::filesystem::remove_all(folder);
}
