// The route tables, parsers and writers behind the real HTTP server over
// loopback sockets: a download with ranges and an upload, end to end.
#include "RoutesTestSupport.hpp"
#include "server/FrontendTestSupport.hpp"

#include <restapi_frontend/HttpServer.hpp>
#include <restapi_frontend/Mux.hpp>
#include <restapi_frontend/Settings.hpp>

#include <interop/ClientIntf.hpp>
#include <interop/ClientLogger.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace restapi_frontend;

namespace routes_e2e
{
  struct Call
  {
    std::string slot;
    int32_t requestId = 0;
    std::string params;
    std::string query;
  };

  // The REST side: records each slot call; the test answers it.
  class RestSide
  {
  public:
    RestSide()
    {
      m_table.callory = this;
      m_table.unsubscribe = [](void*, int32_t) {};
      m_table.get_asset = [](void* c, const GoRequest* r, const GoElementLocator*, const char* query) {
        self(c)->record({"get_asset", r->requestId, {}, query});
      };
      m_table.create_element = [](void* c, const GoRequest* r, const GoDocumentLocator*, GoElementType,
                                  const char* params, const char* query) {
        self(c)->record({"create_element", r->requestId, params, query});
      };
    }

    [[nodiscard]] const GoCalloryIntf* table() const { return &m_table; }

    std::optional<Call> call(size_t index)
    {
      std::optional<Call> found;
      FrontendTest::waitFor([&] {
        std::lock_guard lock(m_mutex);
        if (index < m_calls.size())
          found = m_calls[index];
        return found.has_value();
      });
      return found;
    }

  private:
    static RestSide* self(void* c) { return static_cast<RestSide*>(c); }
    void record(Call call)
    {
      std::lock_guard lock(m_mutex);
      m_calls.push_back(std::move(call));
    }

    GoCalloryIntf m_table{};
    std::mutex m_mutex;
    std::vector<Call> m_calls;
  };

  class RoutesEndToEnd : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      const char* old = std::getenv("TMPDIR");
      m_oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv("TMPDIR", m_tmp.path().c_str(), 1);
      replaceSettings(std::make_shared<RestapiFrontendSettings>());
      m_intf = std::make_unique<interop::ClientIntf>(m_log.table(), m_rest.table());
      m_server = std::make_unique<HttpServer>(*m_intf, m_logger, [this](const Request& r) { return m_mux.route(r); });
      ASSERT_TRUE(m_server->listen("127.0.0.1", 0));
      m_server->start([](const std::string&) {});
    }
    void TearDown() override
    {
      m_server->shutdown(std::chrono::seconds(5));
      m_server.reset();
      m_intf->stop();
      if (m_oldTmp)
        ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
      else
        ::unsetenv("TMPDIR");
    }

    std::string exchange(const std::string& request, const std::function<void(const Call&)>& answer)
    {
      FrontendTest::Client client(m_server->port());
      client.send(request);
      const auto call = m_rest.call(m_calls++);
      if (!call)
        return {};
      answer(*call);
      return client.readUntil([](const std::string& raw) {
        const auto length = FrontendTest::responseHeader(raw, "Content-Length");
        const size_t head = raw.find("\r\n\r\n");
        return length && head != std::string::npos && raw.size() >= head + 4 + std::stoul(*length);
      });
    }

    routes_test_support::TempFolder m_tmp;
    routes_test_support::TempFolder m_files;
    std::optional<std::string> m_oldTmp;
    FrontendTest::LogRecorder m_log;
    RestSide m_rest;
    interop::ClientLogger m_logger{m_log.table()};
    Mux m_mux{m_logger};
    std::unique_ptr<interop::ClientIntf> m_intf;
    std::unique_ptr<HttpServer> m_server;
    size_t m_calls = 0;
  };

  TEST_F(RoutesEndToEnd, DownloadWithRanges)
  {
    std::string content(5000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
      content[i] = char(i * 31 + 7);
    const auto path = m_files.path() / "picture";
    routes_test_support::writeFile(path, content);
    const auto answerFile = [&](const Call& call) {
      m_intf->receiveData(call.requestId, "{\"msg\":\"" + path.string() + "\",\"original-filename\":\"p.png\"}");
    };

    const std::string one = exchange("GET /api/v1/canvases/c1/images/w1/download?x=1 HTTP/1.1\r\nHost: h\r\n"
                                     "Range: bytes=100-199\r\n\r\n",
                                     answerFile);
    EXPECT_EQ(FrontendTest::responseStatus(one), 206);
    EXPECT_EQ(FrontendTest::responseHeader(one, "Content-Range"), "bytes 100-199/5000");
    EXPECT_EQ(FrontendTest::responseHeader(one, "Content-Length"), "100");
    EXPECT_EQ(FrontendTest::responseHeader(one, "Content-Disposition"), "attachment; filename=\"p.png\"");
    EXPECT_EQ(FrontendTest::responseHeader(one, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(FrontendTest::responseHeader(one, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(FrontendTest::responseBody(one), content.substr(100, 100));

    const std::string two = exchange("GET /api/v1/canvases/c1/images/w1/download HTTP/1.1\r\nHost: h\r\n"
                                     "Range: bytes=0-1,4990-\r\n\r\n",
                                     answerFile);
    EXPECT_EQ(FrontendTest::responseStatus(two), 206);
    const std::string type = FrontendTest::responseHeader(two, "Content-Type").value_or("");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    const std::string boundary = type.substr(type.find('=') + 1);
    const std::string body = FrontendTest::responseBody(two);
    EXPECT_EQ(body, "--" + boundary +
                      "\r\nContent-Range: bytes 0-1/5000\r\nContent-Type: application/octet-stream\r\n\r\n" +
                      content.substr(0, 2) + "\r\n--" + boundary +
                      "\r\nContent-Range: bytes 4990-4999/5000\r\nContent-Type: application/octet-stream\r\n\r\n" +
                      content.substr(4990) + "\r\n--" + boundary + "--\r\n");
    EXPECT_EQ(FrontendTest::responseHeader(two, "Content-Length"), std::to_string(body.size()));

    const std::string missing =
      exchange("GET /api/v1/canvases/c1/pdfs/w1/download HTTP/1.1\r\nHost: h\r\n\r\n",
               [&](const Call& call) { m_intf->receiveData(call.requestId, "{\"msg\":\"/nonexistent/file\"}"); });
    EXPECT_EQ(FrontendTest::responseStatus(missing), 404);
    EXPECT_EQ(FrontendTest::responseBody(missing), "404 page not found\n");
  }

  TEST_F(RoutesEndToEnd, UploadReachesTheSlotAsAStoredFile)
  {
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = char(i % 251);
    const std::string body = "--bnd\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{\"title\":\"t\"}\r\n"
                             "--bnd\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.bin\"\r\n\r\n" +
                             data + "\r\n--bnd--\r\n";
    const std::string request = "POST /api/v1/canvases/c1/images?q=1 HTTP/1.1\r\nHost: h\r\nPrivate-Token: t\r\n"
                                "Content-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string source;
    const std::string raw = exchange(request, [&](const Call& call) {
      EXPECT_EQ(call.slot, "create_element");
      EXPECT_EQ(call.query, "q=1");
      const auto params = nlohmann::json::parse(call.params);
      EXPECT_EQ(params.at("title"), "t");
      source = params.at("source");
      // The REST side reads the file while the request is open.
      std::ifstream in(source, std::ios::binary);
      std::stringstream stored;
      stored << in.rdbuf();
      EXPECT_TRUE(stored.str() == data) << "stored " << stored.str().size() << " bytes";
      m_intf->receiveData(call.requestId, "{\"id\":\"w9\"}");
    });
    EXPECT_EQ(FrontendTest::responseStatus(raw), 200);
    EXPECT_EQ(FrontendTest::responseBody(raw), "{\"id\":\"w9\"}\n");
    EXPECT_TRUE(source.starts_with(m_tmp.path().string() + "/zorv-restapi-frontend-")) << source;
    EXPECT_TRUE(source.ends_with("/upload")) << source;
  }

  TEST_F(RoutesEndToEnd, RouteErrorsAreAnswered)
  {
    FrontendTest::Client client(m_server->port());
    client.send("GET /api/v1/canvases/c1/images/w1/thumb HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string raw = client.readUntil([](const std::string& r) { return r.ends_with("}\n"); });
    EXPECT_EQ(FrontendTest::responseStatus(raw), 400);
    EXPECT_EQ(FrontendTest::responseBody(raw), "{\"msg\":\"Unknown property thumb Did you mean download?\"}\n");
  }
}
