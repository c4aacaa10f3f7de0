// The download writer: file answers served from real files with ranges and
// conditional requests, compared with a private nginx for single ranges;
// the unreadable-file case runs as an unprivileged user.
#include "RoutesTestSupport.hpp"

#include <restapi_frontend/handlers/DownloadAssetHandler.hpp>
#include <restapi_frontend/handlers/RequestHandlers.hpp>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>

using namespace restapi_frontend;

namespace download_test
{
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  // The path is pasted into the JSON without escaping, so it must hold no quote or backslash.
  // Extra members have to bring their own leading comma, as in ",\"immutable\":true".
  std::string answerFor(const std::string& path, const std::string& more = "")
  {
    return "{\"msg\":\"" + path + "\"" + more + "}";
  }

  // Suits answers for which the writer produces the whole response itself, including 404, 412 and
  // 416. Tests that expect result.error must call writeDownloadAnswer directly, because this
  // helper fails on it.
  routes_test_support::RecordingWriter serveAnswer(const std::string& answer, HeaderList headers = {})
  {
    routes_test_support::RecordingWriter writer;
    const auto request = routes_test_support::makeRequest("GET", "/api/v1/x", std::move(headers));
    const ProcessResult result = writeDownloadAnswer(interop::Answer(answer), writer, request);
    EXPECT_FALSE(result.flush);
    EXPECT_FALSE(result.error) << result.error->body;
    return writer;
  }

  class DownloadTest : public ::testing::Test
  {
  protected:
    // Byte i of the file is the letter i % 26 after 'a', so a range read from a wrong offset shows
    // up in the body: offset 0 gives 'a', offset 500 gives 'g'. Offsets that differ by a multiple
    // of 26 look the same.
    void SetUp() override
    {
      m_content.resize(1000);
      for (size_t i = 0; i < m_content.size(); ++i)
        m_content[i] = char('a' + i % 26);
      m_path = (m_folder.path() / "clip.mp4").string();
      routes_test_support::writeFile(m_path, m_content);
      // The time is read back after the file is written, so the conditional tests can send exactly
      // the date the server derives. HTTP dates have whole seconds, so the nanoseconds are
      // dropped.
      struct stat info = {};
      ASSERT_EQ(::stat(m_path.c_str(), &info), 0);
      m_lastModified = formatHttpDate(info.st_mtim.tv_sec);
    }

    routes_test_support::RecordingWriter serve(HeaderList headers = {})
    {
      return serveAnswer(answerFor(m_path), std::move(headers));
    }

    routes_test_support::TempFolder m_folder;
    std::string m_content;
    std::string m_path;
    std::string m_lastModified;
  };

  TEST_F(DownloadTest, WholeFile)
  {
    // The answer has no "immutable" member, hence no Cache-Control below, and the download name
    // comes from "original-filename", not from the path.
    const auto writer = serveAnswer(answerFor(m_path, ",\"original-filename\":\"clip.mp4\""));
    EXPECT_EQ(writer.status(), 200);
    EXPECT_EQ(writer.body(), m_content);
    EXPECT_EQ(writer.fileWrites(), 1);
    EXPECT_EQ(writer.header("Content-Type"), "video/mp4");
    EXPECT_EQ(writer.header("Last-Modified"), m_lastModified);
    EXPECT_EQ(writer.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(writer.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(writer.header("Content-Disposition"), "attachment; filename=\"clip.mp4\"");
    EXPECT_FALSE(writer.hasHeader("Cache-Control"));
  }

  // Only the JSON boolean true counts, so the string "true" gives no caching. An empty original
  // name still forces a download, but without a filename parameter.
  TEST_F(DownloadTest, CacheControlOnlyForTrueImmutable)
  {
    EXPECT_EQ(serveAnswer(answerFor(m_path, ",\"immutable\":true")).header("Cache-Control"),
              "private, max-age=157680000, immutable");
    EXPECT_FALSE(serveAnswer(answerFor(m_path, ",\"immutable\":\"true\"")).hasHeader("Cache-Control"));
    EXPECT_EQ(serveAnswer(answerFor(m_path, ",\"original-filename\":\"\"")).header("Content-Disposition"),
              "attachment");
  }

  TEST_F(DownloadTest, Ranges)
  {
    // Both ends of a range are inclusive, so 0-99 is 100 bytes.
    const auto first = serve({{"Range", "bytes=0-99"}});
    EXPECT_EQ(first.status(), 206);
    EXPECT_EQ(first.header("Content-Range"), "bytes 0-99/1000");
    EXPECT_EQ(first.body(), m_content.substr(0, 100));

    // A range without a start counts from the end: the last 10 of 1000 bytes begin at 1000 - 10 =
    // 990.
    const auto suffix = serve({{"Range", "bytes=-10"}});
    EXPECT_EQ(suffix.status(), 206);
    EXPECT_EQ(suffix.header("Content-Range"), "bytes 990-999/1000");
    EXPECT_EQ(suffix.body(), m_content.substr(990));

    const auto several = serve({{"Range", "bytes=0-9, 500-504"}});
    EXPECT_EQ(several.status(), 206);
    // With several ranges the Content-Type describes the multipart wrapper, and the type of the
    // file moves into each part. The boundary is read from the response, so the test does not
    // depend on its value.
    const std::string type = several.header("Content-Type");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    const std::string boundary = type.substr(type.find('=') + 1);
    // The line break before each later boundary belongs to the delimiter, not to the file data,
    // and the two dashes after the last boundary close the body.
    EXPECT_EQ(several.body(), "--" + boundary + "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: video/mp4\r\n\r\n" +
                                m_content.substr(0, 10) + "\r\n--" + boundary +
                                "\r\nContent-Range: bytes 500-504/1000\r\nContent-Type: video/mp4\r\n\r\n" +
                                m_content.substr(500, 5) + "\r\n--" + boundary + "--\r\n");

    // Overlapping ranges, or ranges summing past the file, get the file.
    for (const char* range : {"bytes=0-50,40-60", "bytes=0-,0-", "bytes=0-600,601-999,900-"})
    {
      // The first list overlaps at bytes 40-50. The second asks for 2 * 1000 bytes and the third
      // for 601 + 399 + 100 = 1100, both more than the 1000 the file has.
      const auto whole = serve({{"Range", range}});
      EXPECT_EQ(whole.status(), 200) << range;
      EXPECT_EQ(whole.body(), m_content) << range;
      EXPECT_FALSE(whole.hasHeader("Content-Range")) << range;
    }
  }

  TEST_F(DownloadTest, UnsatisfiableRanges)
  {
    const auto beyond = serve({{"Range", "bytes=1000-"}});
    EXPECT_EQ(beyond.status(), 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */1000");
    EXPECT_EQ(beyond.body(), "invalid range: failed to overlap\n");
    // Malformed headers get the same status but a shorter message: no number, an unknown unit, an
    // end before the start, and a sign where only digits are allowed.
    for (const char* range : {"bytes=abc", "items=0-1", "bytes=5-1", "bytes=+1-2"})
    {
      const auto invalid = serve({{"Range", range}});
      EXPECT_EQ(invalid.status(), 416) << range;
      EXPECT_EQ(invalid.body(), "invalid range\n") << range;
    }
  }

  TEST_F(DownloadTest, ConditionalRequests)
  {
    // A date equal to the modification time counts as unchanged. A 304 carries neither a body nor
    // a Content-Type.
    const auto notModified = serve({{"If-Modified-Since", m_lastModified}});
    EXPECT_EQ(notModified.status(), 304);
    EXPECT_EQ(notModified.body(), "");
    EXPECT_FALSE(notModified.hasHeader("Content-Type"));
    EXPECT_EQ(serve({{"If-None-Match", "*"}}).status(), 304);
    // A tag list matches nothing: the file has no entity tag.
    EXPECT_EQ(serve({{"If-None-Match", "\"v1\""}, {"If-Modified-Since", m_lastModified}}).status(), 200);
    EXPECT_EQ(serve({{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}).status(), 200);

    // Without an entity tag no listed tag can satisfy If-Match, whereas * only asks that the file
    // exists.
    EXPECT_EQ(serve({{"If-Match", "\"v1\""}}).status(), 412);
    EXPECT_EQ(serve({{"If-Match", "*"}}).status(), 200);
    // The file is newer than the year 2000, so this precondition fails with 412. Its own
    // modification time passes, since the file has not changed after that moment.
    EXPECT_EQ(serve({{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}).status(), 412);
    EXPECT_EQ(serve({{"If-Unmodified-Since", m_lastModified}}).status(), 200);

    // If-Range keeps the range only while the validator still matches. An older date or a tag
    // makes the server ignore the range and send the whole file with 200, so a client never joins
    // pieces of two versions.
    const auto ifRange = serve({{"Range", "bytes=0-9"}, {"If-Range", m_lastModified}});
    EXPECT_EQ(ifRange.status(), 206);
    EXPECT_EQ(ifRange.body(), m_content.substr(0, 10));
    for (const char* stale : {"Sat, 01 Jan 2000 00:00:00 GMT", "\"v1\""})
    {
      const auto whole = serve({{"Range", "bytes=0-9"}, {"If-Range", stale}});
      EXPECT_EQ(whole.status(), 200) << stale;
      EXPECT_EQ(whole.body(), m_content) << stale;
    }
  }

  TEST_F(DownloadTest, FilesThatCannotBeServed)
  {
    // A path that cannot be opened is answered by the writer itself as plain text, and serveAnswer
    // confirms that no error is returned to the caller.
    const auto missing = serveAnswer(answerFor((m_folder.path() / "missing").string()));
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.body(), "404 page not found\n");
    EXPECT_EQ(missing.fileWrites(), 0);

    const auto folder = serveAnswer(answerFor(m_folder.path().string()));
    EXPECT_EQ(folder.status(), 404);

    // A FIFO without a writer: opening must not wait, and it is no file.
    const std::string fifo = (m_folder.path() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The call runs on another thread so that a blocking open becomes a test failure after 20
    // seconds and not a hang of the whole run.
    auto served = std::async(std::launch::async, [&] { return serveAnswer(answerFor(fifo)); });
    if (served.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    {
      // Release the blocked open before failing.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      // The write end stays open until the reader has returned. This wait is also needed because
      // the future from std::async would block in its destructor when FAIL leaves the test.
      served.wait();
      ::close(writer);
      FAIL() << "opening the FIFO blocked";
    }
    const auto answer = served.get();
    EXPECT_EQ(answer.status(), 404);
    EXPECT_EQ(answer.fileWrites(), 0);
  }

  // In contrast to a missing file, an answer without a path comes back as result.error and is left
  // to the caller to send. An empty, a non-string and an absent "msg" all give the same 404.
  TEST_F(DownloadTest, AnswersWithoutAUsablePath)
  {
    for (const char* answer : {"{\"msg\":\"\"}", "{\"msg\":5}", "{}"})
    {
      routes_test_support::RecordingWriter writer;
      const auto request = routes_test_support::makeRequest("GET", "/x");
      const auto result = writeDownloadAnswer(interop::Answer(std::string(answer)), writer, request);
      ASSERT_TRUE(result.error) << answer;
      EXPECT_EQ(result.error->httpStatus(), 404) << answer;
      EXPECT_EQ(result.error->body, formatAndEscape("Empty file path")) << answer;
    }
    routes_test_support::RecordingWriter writer;
    const auto request = routes_test_support::makeRequest("GET", "/x");
    const auto notJson = writeDownloadAnswer(interop::Answer(std::string("not json")), writer, request);
    ASSERT_TRUE(notJson.error);
    // Text that does not parse is a server-side failure, so it becomes 500, while a status answer
    // keeps its own mapping (3 to 404) and its message.
    EXPECT_EQ(notJson.error->kind, ErrorKind::Other);
    EXPECT_EQ(notJson.error->httpStatus(), 500);
    const auto status = writeDownloadAnswer(interop::Answer(interop::Status{3, "gone"}), writer, request);
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->httpStatus(), 404);
    EXPECT_EQ(status.error->body, formatAndEscape("gone"));
  }

  TEST_F(DownloadTest, ContentTypeIsSniffedWithoutAKnownExtension)
  {
    const std::string png = (m_folder.path() / "0123abcd").string();
    // The explicit length of 16 (8 signature bytes, 4 length bytes, "IHDR") is needed because the
    // literal contains zero bytes.
    routes_test_support::writeFile(png, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    EXPECT_EQ(serveAnswer(answerFor(png)).header("Content-Type"), "image/png");
    // This name does have an extension, but one without a known type, so the content decides here
    // as well.
    const std::string text = (m_folder.path() / "notes.unknown-extension").string();
    routes_test_support::writeFile(text, "plain words");
    EXPECT_EQ(serveAnswer(answerFor(text)).header("Content-Type"), "text/plain; charset=utf-8");
  }

  TEST(DownloadNames, ContentDispositionQuoting)
  {
    // Quotes and backslashes are escaped, and control characters become visible text, so a line
    // break in a name cannot start a new header. In the fallback name each non-ASCII character,
    // not each byte, becomes one underscore: the three bytes of € give a single _. The exact name
    // follows in filename* as percent-encoded UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "attachment"},
      {"a.png", "attachment; filename=\"a.png\""},
      {"say \"hi\".txt", "attachment; filename=\"say \\\"hi\\\".txt\""},
      {"back\\slash", "attachment; filename=\"back\\\\slash\""},
      {"line\r\nSet-Cookie: x", "attachment; filename=\"line\\r\\nSet-Cookie: x\""},
      {std::string("nul\x01", 4), "attachment; filename=\"nul\\x01\""},
      {"Grüße €.pdf", "attachment; filename=\"Gr__e _.pdf\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20%E2%82%AC.pdf"},
    };
    for (const auto& [name, expected] : cases)
      EXPECT_EQ(contentDisposition(name), expected) << name;
  }

  TEST(DownloadNames, HttpDates)
  {
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // All three date forms of HTTP are read, including the two-digit year 94 as 1994, but only the
    // first form is ever expected from formatHttpDate.
    for (const char* text :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
      EXPECT_EQ(parseHttpDate(text), std::optional<int64_t>(784111777)) << text;
    // An unknown month name and text after a complete date are both refused, so a date has to
    // match to its last character.
    for (const char* text : {"", "yesterday", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x"})
      EXPECT_EQ(parseHttpDate(text), std::nullopt) << text;
  }

  // ---- The same single ranges from a private nginx ----

  struct HttpAnswer
  {
    int status = 0;
    // Keys are in lower case, because fetch folds the names; look them up that way. A repeated
    // header keeps its last value.
    std::map<std::string, std::string> headers;
    std::string body;
  };

  // Returns nothing when the connection fails or the response has no complete head, which lets the
  // caller poll with it until the server is up. The request uses HTTP/1.0 so that the server
  // closes the connection after the response, and the end of the stream marks the end of the body.
  std::optional<HttpAnswer> fetch(uint16_t port, const std::string& path, const std::string& range)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
      ::close(fd);
      return std::nullopt;
    }
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!range.empty())
      request += "Range: " + range + "\r\n";
    request += "\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; a SIGPIPE would end
    // the whole test program.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
    {
      ::close(fd);
      return std::nullopt;
    }
    std::string raw;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      raw.append(buffer, size_t(got));
    ::close(fd);
    // The status line needs at least 12 characters: in "HTTP/1.1 206" the three digits sit at
    // positions 9 to 11.
    const size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos || raw.size() < 12)
      return std::nullopt;
    HttpAnswer answer;
    answer.status = std::atoi(raw.substr(9, 3).c_str());
    size_t line = raw.find("\r\n") + 2;
    // The line break of the last header is the start of the blank-line marker, so after that
    // header line becomes headEnd + 2 and the loop ends.
    while (line < headEnd)
    {
      const size_t end = raw.find("\r\n", line);
      const std::string field = raw.substr(line, end - line);
      const size_t colon = field.find(':');
      std::string name = field.substr(0, colon);
      // The cast matters because std::tolower is undefined for negative values, which a plain char
      // may hold.
      for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
      answer.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
      line = end + 2;
    }
    answer.body = raw.substr(headEnd + 4);
    return answer;
  }

  // Owns one nginx process for its lifetime. The constructor returns right after the fork, before
  // the server listens, so users must poll the port and check exited(). Copying is disabled
  // because two objects would stop and reap the same process.
  class PrivateNginx
  {
  public:
    explicit PrivateNginx(const std::filesystem::path& folder) : m_port(TestSupport::freePort())
    {
      const auto www = folder / "www";
      std::filesystem::create_directories(www);
      const std::string base = folder.string();
      // With daemon and master process off, the forked process itself is the server, so m_pid is
      // the right target for the signal. The pid, log and temporary paths all lie in the given
      // folder, so nginx needs no write access to system folders.
      routes_test_support::writeFile(
        folder / "nginx.conf",
        "daemon off;\nmaster_process off;\npid " + base + "/nginx.pid;\nerror_log " + base +
          "/error.log;\nevents { worker_connections 16; }\nhttp {\n  access_log off;\n  client_body_temp_path " + base +
          "/t1;\n  proxy_temp_path " + base + "/t2;\n  fastcgi_temp_path " + base + "/t3;\n  uwsgi_temp_path " + base +
          "/t4;\n  scgi_temp_path " + base + "/t5;\n  types { video/mp4 mp4; }\n  server {\n    listen 127.0.0.1:" +
          std::to_string(m_port) + ";\n    root " + www.string() + ";\n  }\n}\n");
      // If nginx cannot be started, the child leaves through _exit with 127, which skips the exit
      // handlers and buffered output it inherited from the test program.
      m_pid = ::fork();
      if (m_pid == 0)
      {
        const std::string config = base + "/nginx.conf";
        ::execl("/usr/sbin/nginx", "nginx", "-p", base.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
    }
    ~PrivateNginx()
    {
      // The check is essential after a failed fork: kill with -1 would signal every process this
      // user may signal. Waiting afterwards leaves no zombie behind.
      if (m_pid > 0)
      {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
      }
    }
    PrivateNginx(const PrivateNginx&) = delete;
    PrivateNginx& operator=(const PrivateNginx&) = delete;

    [[nodiscard]] uint16_t port() const { return m_port; }
    // waitpid with WNOHANG gives 0 only while the child runs. The first call after its end reaps
    // it and returns the pid, later ones return -1, so the result stays true.
    [[nodiscard]] bool exited() const { return m_pid <= 0 || ::waitpid(m_pid, nullptr, WNOHANG) != 0; }

  private:
    uint16_t m_port;
    pid_t m_pid = -1;
  };

  TEST_F(DownloadTest, SingleRangesEqualNginx)
  {
    if (::access("/usr/sbin/nginx", X_OK) != 0)
      GTEST_SKIP() << "/usr/sbin/nginx is not installed: the comparison with nginx is skipped";
    routes_test_support::TempFolder nginxFolder;
    PrivateNginx nginx(nginxFolder.path());
    routes_test_support::writeFile(nginxFolder.path() / "www" / "clip.mp4", m_content);
    // The wait also ends when nginx dies, so a broken start is noticed at once; the next check
    // tells the two outcomes apart.
    ASSERT_TRUE(
      TestSupport::waitUntil([&] { return nginx.exited() || fetch(nginx.port(), "/clip.mp4", "").has_value(); }))
      << "nginx did not answer";
    ASSERT_FALSE(nginx.exited()) << "nginx ended; see " << (nginxFolder.path() / "error.log");

    // The expected results come from nginx and not from a table. The list covers ends past the
    // file (990-5000), a suffix longer than the file (-5000), one-byte ranges and starts beyond
    // the last byte.
    for (const char* range : {"", "bytes=0-99", "bytes=100-", "bytes=-100", "bytes=990-5000", "bytes=999-999",
                              "bytes=0-0", "bytes=-5000", "bytes=1000-", "bytes=5000-6000"})
    {
      const auto expected = fetch(nginx.port(), "/clip.mp4", range);
      ASSERT_TRUE(expected) << range;
      // The empty string stands for a request without a Range header, on both sides.
      const auto ours = serve(range[0] ? HeaderList{{"Range", range}} : HeaderList{});
      EXPECT_EQ(ours.status(), expected->status) << range;
      const auto contentRange = expected->headers.find("content-range");
      // When nginx sends no Content-Range, the recorded value has to be empty too.
      EXPECT_EQ(ours.header("Content-Range"),
                contentRange == expected->headers.end() ? std::string() : contentRange->second)
        << range;
      // Error bodies are not compared, since nginx sends its own error page there; status and
      // Content-Range must still agree.
      if (expected->status < 300)
      {
        EXPECT_EQ(ours.body(), expected->body) << range;
      }
    }
  }

  // ---- A file the process may not read ----

  constexpr const char* kForbiddenFileVariable = "ROUTES_TEST_FORBIDDEN_FILE";

  // Runs in the child started below, as an unprivileged user.
  TEST(DownloadForbidden, ChildServesUnreadableFile)
  {
    // The variable is set only on the command line that the next test builds, so a normal run of
    // the whole program skips this test.
    const char* path = std::getenv(kForbiddenFileVariable);
    if (!path)
      GTEST_SKIP() << "runs only as the child of DownloadForbidden.UnreadableFileAnswers403";
    const auto writer = serveAnswer(answerFor(path));
    EXPECT_EQ(writer.status(), 403);
    EXPECT_EQ(writer.body(), "403 Forbidden\n");
    EXPECT_EQ(writer.fileWrites(), 0);
  }

  // Permission bits do not stop root, so the way to an unreadable file depends on who runs the
  // test: mode 0 for an ordinary user, otherwise a second run of this program as user 65534, or a
  // forked child if that user cannot execute it.
  TEST(DownloadForbidden, UnreadableFileAnswers403)
  {
    routes_test_support::TempFolder folder;
    const auto file = folder.path() / "secret.bin";
    routes_test_support::writeFile(file, "secret");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    if (::geteuid() != 0)
    {
      // Not root: the file is made unreadable for this process itself.
      ASSERT_EQ(::chmod(file.c_str(), 0), 0);
      const auto writer = serveAnswer(answerFor(file.string()));
      EXPECT_EQ(writer.status(), 403);
      return;
    }
    // Root reads every file: the check runs in a child as nobody, which may
    // enter the folder but not read the file.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    if (::access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "/usr/bin/setpriv is missing: the unprivileged run is skipped";
    // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is held
    // back.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Runs test -x as the unprivileged user, which succeeds only if that user can pass every
    // folder on the way and execute the program. The single quotes keep a path with spaces in one
    // piece.
    const std::string reach =
      "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups test -x '" + std::string(self) + "'";
    if (std::system(reach.c_str()) != 0)
    {
      // The unprivileged user cannot reach this program (a private build
      // folder): a forked child drops its rights and checks instead.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0)
      {
        // The order is fixed: once the user id is dropped, the process may no longer change its
        // groups. Setting the real, effective and saved ids together leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
          ::_exit(2);
        // Test failures recorded in a forked child would not reach the parent, so the outcome
        // travels as the exit code: 0 for the right answer, 1 for a wrong one, 2 if dropping the
        // rights failed.
        routes_test_support::RecordingWriter writer;
        const auto request = routes_test_support::makeRequest("GET", "/x");
        writeDownloadAnswer(interop::Answer(answerFor(file.string())), writer, request);
        ::_exit(writer.status() == 403 && writer.body() == "403 Forbidden\n" ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
      return;
    }
    // The filter restricts the second run to the child test, which finds the file through the
    // variable. Error output is merged into the pipe so that it appears in the failure message.
    const std::string command = "env " + std::string(kForbiddenFileVariable) + "='" + file.string() +
                                "' /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups '" + self +
                                "' --gtest_filter=DownloadForbidden.ChildServesUnreadableFile 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[1024];
    // The pipe is read to its end before pclose, otherwise a child with much output could be cut
    // off while still writing.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, child)) > 0;)
      output.append(buffer, got);
    const int status = ::pclose(child);
    // Exit code 0 alone proves little, because a skipped test or a filter that matches nothing
    // also ends with 0. The output must therefore report one passed test and no skipped one.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
  }
}
