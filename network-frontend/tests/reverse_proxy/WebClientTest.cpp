// The web-client folder: what a path resolves to (canonical paths, so no
// link leads out of the folder), the refusals of a folder that cannot
// serve, and the answers through the proxy's HTTP server.
#include "reverse_proxy/HttpTestSupport.hpp"

#include <reverse_proxy/backends/ProxyWebClient.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace proxy_web_client_test
{
  using namespace ProxyHttpTest;
  using reverse_proxy::spaHandler;
  using Kind = spaHandler::Resolved::Kind;

  namespace
  {
    // Each test gets two fresh folders: one to be served and one that stands for the rest of the
    // disk. The links made in SetUp are the only tie between them, so a test that reaches
    // secret.txt has followed a link out of the served folder.
    class WebClient : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        outside.write("secret.txt", "outside the folder");
        site.write("index.html", "<html>app</html>");
        site.write("app.js", "console.log(1);");
        // The length is given because the text starts with a NUL byte: built from the bare
        // literal, the string would be empty. The same eight bytes are expected back in
        // answersThroughTheServer.
        site.write("module.wasm", std::string("\0asm\1\0\0\0", 8));
        site.write("assets/style.css", "body{}");
        // Two links lead out, one to a file and one to a whole folder, and the third stays inside.
        // So a link as such is no reason for refusal; what counts is where it ends.
        std::filesystem::create_symlink(outside.path() / "secret.txt", site.path() / "leak.txt");
        std::filesystem::create_symlink(outside.path(), site.path() / "elsewhere");
        std::filesystem::create_symlink(site.path() / "app.js", site.path() / "alias.js");
        auto made = spaHandler::create(site.path().string());
        // A fatal failure here returns before the result is dereferenced, and GoogleTest then
        // skips the test body, so no test runs with a null handler.
        ASSERT_TRUE(made) << made.error();
        handler = *made;
      }

      TempFolder outside;
      TempFolder site;
      std::shared_ptr<spaHandler> handler;
    };
  }

  TEST_F(WebClient, pathsResolveInsideTheFolderOnly)
  {
    // resolve() answers with canonical paths, so the expected ones start from the canonical root
    // too; otherwise a temporary folder reached through a link would fail every row that names a
    // file.
    const auto root = std::filesystem::canonical(site.path());
    struct Row
    {
      const char* path;
      Kind kind;
      // Left empty where the path resolves to no file; the loop then checks the kind alone.
      std::filesystem::path file;
    };
    // A path that names no file gets the index page if it has no extension or ends in .html in any
    // case, so "/canvases/42" opens the application, while "/missing.js" is not found. Escapes are
    // decoded before the folder check: "/%2E%2E%2Fsecret.txt" becomes "/../secret.txt" and is
    // forbidden. "/elsewhere/none.js" is forbidden although its target does not exist, so leaving
    // the folder outranks a missing file.
    const Row rows[] = {
      {"/", Kind::Index, root / "index.html"},
      {"/canvases/42", Kind::Index, root / "index.html"},
      {"/assets", Kind::Index, root / "index.html"},
      {"/missing.html", Kind::Index, root / "index.html"},
      {"/Missing.HTML", Kind::Index, root / "index.html"},
      {"/app.js", Kind::File, root / "app.js"},
      {"/assets/style.css", Kind::File, root / "assets/style.css"},
      {"/assets/../app.js", Kind::File, root / "app.js"},
      {"/alias.js", Kind::File, root / "app.js"},
      {"/missing.js", Kind::NotFound, {}},
      {"/assets/missing.CSS", Kind::NotFound, {}},
      {"/../secret.txt", Kind::Forbidden, {}},
      {"/assets/../../secret.txt", Kind::Forbidden, {}},
      {"/%2e%2e/secret.txt", Kind::Forbidden, {}},
      {"/%2E%2E%2Fsecret.txt", Kind::Forbidden, {}},
      {"/..%2f..%2fetc%2fpasswd", Kind::Forbidden, {}},
      {"/leak.txt", Kind::Forbidden, {}},
      {"/elsewhere/secret.txt", Kind::Forbidden, {}},
      {"/elsewhere/none.js", Kind::Forbidden, {}},
      {"/bad%zzescape", Kind::BadRequest, {}},
      {"/nul%00.js", Kind::BadRequest, {}},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.path);
      const auto resolved = handler->resolve(row.path);
      // Compared as int so that a failure prints the two kinds as numbers.
      EXPECT_EQ(int(resolved.kind), int(row.kind));
      if (!row.file.empty())
      {
        EXPECT_EQ(resolved.file, row.file);
      }
    }
  }

  TEST_F(WebClient, unusableFoldersAreRefused)
  {
    const auto missing = spaHandler::create((site.path() / "nope").string());
    ASSERT_FALSE(missing);
    // Only the start is compared, since the system's own reason follows the colon. The "not a
    // directory" message below has no such tail and is compared whole.
    EXPECT_TRUE(missing.error().starts_with("stat static root \"" + (site.path() / "nope").string() + "\": "))
      << missing.error();
    const auto file = spaHandler::create((site.path() / "app.js").string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "static root \"" + (site.path() / "app.js").string() + "\" is not a directory");
    // SetUp puts only style.css into "assets", so this is a real folder that lacks just the index
    // page.
    const auto noIndex = spaHandler::create((site.path() / "assets").string());
    ASSERT_FALSE(noIndex);
    EXPECT_TRUE(
      noIndex.error().starts_with("static root \"" + (site.path() / "assets").string() + "\" missing index.html: "))
      << noIndex.error();
  }

  TEST_F(WebClient, answersThroughTheServer)
  {
    ProxyLog log;
    // The path goes into the JSON unescaped, so it must hold no quote or backslash. The log is
    // declared before the run and therefore outlives it.
    ProxyRun run(R"({"StaticPath": ")" + site.path().string() + R"(", "RestapiPort": )" + std::to_string(closedPort()) +
                 "}");
    struct Row
    {
      const char* path;
      int status;
      const char* type;
      std::string body;
    };
    const Row rows[] = {
      {"/", 200, "text/html; charset=utf-8", "<html>app</html>"},
      {"/canvases/42?tab=1", 200, "text/html; charset=utf-8", "<html>app</html>"},
      {"/app.js", 200, "text/javascript", "console.log(1);"},
      {"/module.wasm", 200, "application/wasm", std::string("\0asm\1\0\0\0", 8)},
      {"/assets/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/leak.txt", 403, "text/plain; charset=utf-8", "forbidden\n"},
      {"/%2e%2e/secret.txt", 403, "text/plain; charset=utf-8", "forbidden\n"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.path);
      const auto got = curl({run.base() + row.path});
      EXPECT_EQ(got.status, row.status);
      EXPECT_EQ(got.header("Content-Type"), row.type);
      EXPECT_EQ(got.body, row.body);
    }
    // A plain ".." that curl would tidy away, sent as it stands.
    FrontendTest::Client client(run.port());
    client.send("GET /assets/../../secret.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    // The request does not ask for the connection to be closed, so the end of the answer is
    // recognised by its body.
    const std::string raw = client.readUntil([](const std::string& r) { return r.ends_with("forbidden\n"); });
    EXPECT_EQ(FrontendTest::responseStatus(raw), 403) << raw;
    // The sign-in paths belong to the auth gateway and its dashboard bridge
    // (here without a REST API behind them), never to the application page.
    const Row gatewayRows[] = {
      {"/auth/login", 405, "application/json", "{\"msg\":\"method not allowed\"}\n"},
      {"/auth/nothing-here", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/users/login/saml/other", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api/dashboard/x", 502, "application/json", "{\"msg\":\"Proxy error\"}\n"},
    };
    // None of these paths has an extension, so the folder's rules would answer each with 200 and
    // the index page; the other statuses show that they are routed elsewhere first.
    for (const auto& row : gatewayRows)
    {
      SCOPED_TRACE(row.path);
      const auto got = curl({run.base() + row.path});
      EXPECT_EQ(got.status, row.status);
      EXPECT_EQ(got.header("Content-Type"), row.type);
      EXPECT_EQ(got.body, row.body);
    }
    // A range of a file.
    const auto part = curl({"-r", "2-5", run.base() + "/app.js"});
    // Both ends of the range count: bytes 2 to 5 of the 15 in "console.log(1);" are the four
    // letters "nsol".
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "nsol");
    EXPECT_EQ(part.header("Content-Range"), "bytes 2-5/15");
  }

  // A folder that cannot serve leaves the run without HTTP: the reason is
  // logged and every HTTP connection is closed unanswered.
  TEST_F(WebClient, unusableFolderClosesHttpConnections)
  {
    ProxyLog log;
    const std::string missing = (site.path() / "nope").string();
    ProxyRun run(R"({"StaticPath": ")" + missing + "\"}");
    // The logged reason is the message of spaHandler::create with a prefix, again matched only up
    // to the system's text.
    ASSERT_TRUE(FrontendTest::waitFor(
      [&] { return log.hasLineContaining("error: static handler: stat static root \"" + missing + "\": "); }));
    FrontendTest::Client client(run.port());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.readAll(), "");
    // An empty answer alone could also come from a server that stays silent, so the close is
    // checked separately.
    EXPECT_TRUE(client.peerClosed());
  }
}
