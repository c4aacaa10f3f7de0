// The front end's uploads: bodies after "100 Continue", bodies of declared
// length in any pieces, and a full temporary folder.
#include "server/HttpServerTestFixture.hpp"

#include <TestSupport/SmallFileSystem.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace FrontendTest;

// curl sends a body after "100 Continue" at once; the upload file is removed with the request.
namespace
{
  // The upload folder goes under TMPDIR: a folder of this test's own, so that
  // the check at the end sees no upload of another test that runs at the
  // same time. Set before the server's threads start (SetUp) and restored
  // after they ended (TearDown), so no thread reads it while it changes.
  struct UploadFolderScope
  {
    UploadFolderScope()
    {
      if (const char* set = std::getenv("TMPDIR"))
        previous = set;
      std::filesystem::create_directories(path);
      ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~UploadFolderScope()
    {
      if (previous)
        ::setenv("TMPDIR", previous->c_str(), 1);
      else
        ::unsetenv("TMPDIR");
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("frontend-uploads-" + std::to_string(::getpid()));
    std::optional<std::string> previous;
  };

  class HttpServerUploadTest : public HttpServerTest
  {
  protected:
    const UploadFolderScope uploads;
  };
} // namespace

TEST_F(HttpServerUploadTest, curlUploadsAfterContinue)
{
  const auto file = std::filesystem::temp_directory_path() / ("frontend-upload-" + std::to_string(::getpid()));
  std::ofstream(file) << "ABCDEFGH" << std::string(50000, 'z');
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  rest.setOnCall([&](const SlotCall& call) { intf->receiveData(call.requestId, "{\"ok\":true}"); });
  const std::string command =
    "curl -s -i --max-time 20 --expect100-timeout 5 -H 'Expect: 100-continue' --data-binary @" + file.string() + " " +
    base + "/upload/u";
  const auto started = std::chrono::steady_clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  ::pclose(pipe);
  // curl sends the body unasked after its 5 s wait for the 100: a server
  // that does not send it takes at least that long. The bound leaves the
  // start of the curl process room on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000)) << "curl waited for 100";
  EXPECT_NE(out.find("HTTP/1.1 100 Continue"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n{\"ok\":true}\n")) << out;
  ASSERT_EQ(rest.calls().size(), 1u);
  EXPECT_EQ(rest.calls()[0].params, "upload:50008:ABCDEFGH:600:0");
  std::filesystem::remove(file);

  // Nothing of the upload is left behind (the spooled body never had a
  // name).
  EXPECT_TRUE(std::filesystem::is_empty(uploads.path));
}

// An upload of declared length is read straight from the socket: every
// byte arrives in order whatever pieces the client sends it in (with the
// head, alone, in small pieces, across the block sizes), and the bytes after
// it are the next request on the same connection.
TEST_F(HttpServerUploadTest, uploadsOfDeclaredLengthArriveWholeInAnyPieces)
{
  struct Case
  {
    size_t size;
    size_t withHead; // body bytes in the head's write
    size_t piece;    // the rest in writes of this size
  };
  const std::vector<Case> cases{
    {1, 1, 1},         {1, 0, 1},         {65535, 0, 65535}, {65536, 100, 7001},
    {65537, 65537, 1}, {65537, 3, 65536}, {99999, 0, 4096},  {100000, 50000, 333},
  };
  size_t calls = 0;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.withHead) + " with the head, pieces of " +
                 std::to_string(c.piece));
    std::string body(c.size, '\0');
    for (size_t i = 0; i < body.size(); ++i)
      body[i] = char('a' + (i * 7 + i / 251) % 26);
    const std::string head =
      "POST /upload/u HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n";
    const std::string next = get("/single/after");
    FrontendTest::Client client(port);
    client.send(head + body.substr(0, c.withHead));
    for (size_t at = c.withHead; at < body.size(); at += c.piece)
    {
      const std::string_view rest = std::string_view(body).substr(at, c.piece);
      // The last piece carries the next request.
      client.send(at + c.piece >= body.size() ? std::string(rest) + next : std::string(rest));
    }
    if (c.withHead == body.size())
      client.send(next);
    const int32_t upload = waitForCall(calls++);
    EXPECT_EQ(rest.calls().back().params, "upload:" + std::to_string(c.size) + ":" + body.substr(0, 8) + ":600:0");
    EXPECT_TRUE(takeLastUpload() == body) << "the stored bytes differ";
    intf->receiveData(upload, "{\"up\":1}");
    const int32_t after = waitForCall(calls++);
    EXPECT_EQ(rest.calls().back().docId, "after");
    intf->receiveData(after, "{\"next\":1}");
    const std::string raw = client.readUntil([](const std::string& r) { return r.ends_with("{\"next\":1}\n"); });
    EXPECT_NE(raw.find("{\"up\":1}\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("{\"next\":1}\n")) << raw;
  }
  EXPECT_TRUE(std::filesystem::is_empty(uploads.path));
}

// The temporary folder is a real file system with almost nothing free: an
// upload that declares its length is refused before a byte is kept, one sent
// in chunks runs out of space while its body is kept. Both answer 507 with
// the reason, reach no slot, and leave nothing in the folder.
namespace
{
  class HttpServerFullTemporaryTest : public HttpServerUploadTest
  {
  protected:
    TestSupport::SmallFileSystem small{QString::fromStdString(uploads.path.string()), 1 << 20};
  };
} // namespace

TEST_F(HttpServerFullTemporaryTest, uploadsOnAFullTemporaryFolderAnswer507AndLeaveNothing)
{
  if (!small.mounted())
    GTEST_SKIP() << small.reason().toStdString();
  ASSERT_TRUE(small.fill(64 * 1024));
  const std::string body(90000, 'u');
  char chunkSize[16];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx", body.size());
  struct Case
  {
    const char* name;
    std::string request;
    std::string text;
  };
  const std::vector<Case> cases{
    {"declared length", "POST /upload/a HTTP/1.1\r\nHost: x\r\nContent-Length: 90000\r\n\r\n" + body,
     "The upload needs 180000 bytes of temporary space, "},
    {"chunked",
     "POST /upload/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunkSize) + "\r\n" +
       body + "\r\n0\r\n\r\n",
     "No temporary space is left for the upload"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    FrontendTest::Client client(port);
    client.send(c.request);
    const std::string raw = client.readUntil([](const std::string& r) { return r.ends_with("}\n"); });
    EXPECT_EQ(responseStatus(raw), 507) << raw;
    EXPECT_NE(raw.find(c.text), std::string::npos) << raw;
  }
  EXPECT_TRUE(rest.calls().empty());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(uploads.path))
    if (entry.path().filename() != "filler")
      left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}
