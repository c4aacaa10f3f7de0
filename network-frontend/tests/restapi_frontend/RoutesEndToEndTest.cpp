// The route tables, parsers and writers behind the real HTTP server over
// loopback sockets: a download with ranges and an upload, end to end.
#include "RoutesTestSupport.hpp"
#include "server/FrontendTestSupport.hpp"

#include <restapi_frontend/base/JsonText.hpp>
#include <restapi_frontend/base/Settings.hpp>
#include <restapi_frontend/routes/Mux.hpp>
#include <restapi_frontend/server/HttpServer.hpp>

#include <interop/ClientIntf.hpp>
#include <interop/ClientLogger.hpp>
#include <interop/ProxyCredential.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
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
    // Recorded by the upload check only.
    std::string token = {};
    std::string docId = {};
    GoElementType elementType = 0;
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
      m_table.login = [](void* c, const GoRequest* r, const char* params) {
        self(c)->record({"login", r->requestId, params, {}});
      };
      m_table.set_document = [](void* c, const GoRequest* r, const GoDocumentLocator*, const char* params,
                                const char* query) {
        const Call call{"set_document", r->requestId, params, query};
        self(c)->record(call);
      };
    }

    [[nodiscard]] const GoCalloryIntf* table() const { return &m_table; }

    /// Fills the upload check's slot (set before the first request).
    void offerUploadCheck()
    {
      m_table.check_upload = [](void* c, const GoRequest* r, const GoDocumentLocator* doc, GoElementType type,
                                const char* query) {
        self(c)->record({"check_upload", r->requestId, {}, query, r->authToken, doc->docId, type});
      };
    }

    [[nodiscard]] size_t callCount()
    {
      std::lock_guard lock(m_mutex);
      return m_calls.size();
    }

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

  // Bodies are bounded by route: a request without a token (sign-in and
  // every other route anyone may call) is read up to a few KiB, one with a
  // token up to the body limit, and a JSON body of more values than the
  // pre-scan allows is refused before anything reads it; each refusal is
  // 413 naming its limit, and no slot is called.
  TEST_F(RoutesEndToEnd, BodyBoundsByRoute)
  {
    const auto post = [](const std::string& method, const std::string& path, const std::string& token,
                         const std::string& body, std::optional<std::string> length = std::nullopt) {
      return method + " " + path + " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n" +
             (token.empty() ? std::string() : "Private-Token: " + token + "\r\n") +
             "Content-Length: " + length.value_or(std::to_string(body.size())) + "\r\n\r\n" + body;
    };
    const std::string padded = "{\"email\":\"a@b\",\"password\":\"" + std::string(16 << 10, 'p') + "\"}";
    std::string manyValues = "{\"name\":[";
    for (size_t i = 0; i < kMaxJsonValues; ++i)
      manyValues += i ? ",0" : "0";
    manyValues += "]}";
    const struct
    {
      const char* name;
      std::string request;
      std::string body;
    } rows[] = {
      {"sign-in past the bound without a token", post("POST", "/api/v1/users/login", {}, padded),
       R"({"msg":"The request body is larger than 16384 bytes"})"},
      {"sign-in announcing a terabyte", post("POST", "/api/v1/users/login", {}, "{}", "1000000000000"),
       R"({"msg":"The request body is larger than 16384 bytes"})"},
      {"more values than the pre-scan takes", post("PATCH", "/api/v1/users/1005", "t", manyValues),
       R"({"msg":"The request body holds more than 100000 JSON values"})"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      FrontendTest::Client client(m_server->port());
      client.send(row.request);
      const std::string raw = client.readUntil([](const std::string& r) { return r.ends_with("}\n"); });
      EXPECT_EQ(FrontendTest::responseStatus(raw), 413);
      EXPECT_EQ(FrontendTest::responseBody(raw), row.body + "\n");
    }
    EXPECT_EQ(m_rest.callCount(), 0u);

    // Within the bounds the bodies reach their slots whole.
    const std::string small = "{\"email\":\"a@b\",\"password\":\"" + std::string(1000, 'p') + "\"}";
    FrontendTest::Client signIn(m_server->port());
    signIn.send(post("POST", "/api/v1/users/login", {}, small));
    const auto login = m_rest.call(0);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->slot, "login");
    EXPECT_EQ(login->params, small);
    const std::string large = "{\"name\":\"" + std::string(1 << 20, 'n') + "\"}";
    FrontendTest::Client patch(m_server->port());
    patch.send(post("PATCH", "/api/v1/users/1005", "t", large));
    const auto changed = m_rest.call(1);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->slot, "set_document");
    EXPECT_EQ(changed->params.size(), large.size());
  }

  // Whatever way an upload ends without the REST side taking it over, it
  // leaves nothing in $TMPDIR: the spooled body has no name from the start,
  // and the stored file of a refused upload goes with the answer. An
  // upload that cannot fit in the free space is refused before a byte is
  // stored.
  TEST_F(RoutesEndToEnd, RefusedUploadsLeaveNothingBehind)
  {
    const auto entries = [this] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(m_tmp.path()))
        names.push_back(entry.path().lexically_relative(m_tmp.path()).string());
      return names;
    };
    const std::string data(1 << 20, 'd');
    const std::string body =
      "--bnd\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.bin\"\r\n\r\n" + data + "\r\n--bnd--\r\n";
    const auto head = [](std::string length) {
      return "POST /api/v1/canvases/c1/images HTTP/1.1\r\nHost: h\r\nPrivate-Token: t\r\n"
             "Content-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " +
             length + "\r\n\r\n";
    };

    // Refused by the REST side: the stored file goes with the answer.
    std::vector<std::string> during;
    const std::string refused = exchange(head(std::to_string(body.size())) + body, [&](const Call& call) {
      during = entries();
      m_intf->receiveStatus(call.requestId, 3, "Failed to find canvas");
    });
    EXPECT_EQ(FrontendTest::responseStatus(refused), 404);
    EXPECT_EQ(FrontendTest::responseBody(refused), "{\"msg\":\"Failed to find canvas\"}\n");
    // While the call runs only the stored file is there: the spool has no
    // name.
    ASSERT_EQ(during.size(), 2u);
    EXPECT_TRUE(during[0].ends_with("/upload") || during[1].ends_with("/upload"));
    EXPECT_TRUE(FrontendTest::waitFor([&] { return entries().empty(); }));

    // Cut off half way through the body.
    {
      FrontendTest::Client client(m_server->port());
      client.send(head(std::to_string(body.size())) + body.substr(0, body.size() / 2));
      client.close();
    }
    // Announcing more than the free space can hold twice.
    RestapiFrontendSettings roomy;
    roomy.MaxUploadBytes = uint64_t(1) << 62;
    replaceSettings(std::make_shared<RestapiFrontendSettings>(roomy));
    FrontendTest::Client huge(m_server->port());
    huge.send(head(std::to_string(uint64_t(1) << 61)));
    const std::string tooBig = huge.readUntil([](const std::string& r) { return r.ends_with("}\n"); });
    EXPECT_EQ(FrontendTest::responseStatus(tooBig), 507);
    EXPECT_NE(FrontendTest::responseBody(tooBig).find("The upload needs 4611686018427387904 bytes of temporary space"),
              std::string::npos)
      << tooBig;
    EXPECT_TRUE(FrontendTest::waitFor([&] { return entries().empty(); }));
    EXPECT_EQ(m_rest.callCount(), 1u);
  }

  // With the REST side's upload check, an upload's head is checked before a
  // byte of its body is read or stored: a refusal is answered with the
  // check's status and text, without "100 Continue", without the creation's
  // call and without anything in $TMPDIR, and the connection closes; a pass
  // lets the body through ("100 Continue" then) and the upload runs as
  // before.
  TEST_F(RoutesEndToEnd, UploadIsCheckedBeforeItsBodyIsRead)
  {
    m_rest.offerUploadCheck();
    const auto head = [](size_t length) {
      return "POST /api/v1/canvases/c1/uploads-folder?x=1 HTTP/1.1\r\nHost: h\r\nPrivate-Token: t\r\n"
             "Expect: 100-continue\r\nContent-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " +
             std::to_string(length) + "\r\n\r\n";
    };
    const struct
    {
      int32_t code;
      const char* text;
      int status;
    } refusals[] = {
      {7, "The request should be authenticated", 401},
      {6, "View-only users cannot create elements", 403},
      {3, "Failed to find canvas c1", 404},
    };
    for (const auto& row : refusals)
    {
      SCOPED_TRACE(row.text);
      FrontendTest::Client client(m_server->port());
      client.send(head(size_t(64) << 20));
      const auto call = m_rest.call(m_calls++);
      ASSERT_TRUE(call);
      EXPECT_EQ(call->slot, "check_upload");
      EXPECT_EQ(call->token, "t");
      EXPECT_EQ(call->docId, "c1");
      EXPECT_EQ(call->elementType, GCI_UPLOAD);
      EXPECT_EQ(call->query, "x=1");
      m_intf->receiveStatus(call->requestId, row.code, row.text);
      const std::string raw = client.readAll();
      EXPECT_TRUE(client.peerClosed());
      EXPECT_EQ(FrontendTest::responseStatus(raw), row.status) << raw;
      EXPECT_EQ(FrontendTest::responseBody(raw), std::string("{\"msg\":\"") + row.text + "\"}\n");
      EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
      EXPECT_TRUE(std::filesystem::is_empty(m_tmp.path()));
    }
    EXPECT_EQ(m_rest.callCount(), m_calls);

    // A pass: the body is asked for, stored and handed to the creation.
    const std::string data(100000, 'p');
    const std::string body =
      "--bnd\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.bin\"\r\n\r\n" + data + "\r\n--bnd--\r\n";
    FrontendTest::Client client(m_server->port());
    client.send(head(body.size()));
    const auto check = m_rest.call(m_calls++);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->slot, "check_upload");
    m_intf->receiveStatus(check->requestId, 0, "");
    const std::string leave =
      client.readUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(leave.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << leave;
    client.send(body);
    const auto create = m_rest.call(m_calls++);
    ASSERT_TRUE(create);
    EXPECT_EQ(create->slot, "create_element");
    const auto params = nlohmann::json::parse(create->params);
    std::ifstream in(params.at("source").get<std::string>(), std::ios::binary);
    std::stringstream stored;
    stored << in.rdbuf();
    EXPECT_TRUE(stored.str() == data) << "stored " << stored.str().size() << " bytes";
    m_intf->receiveData(create->requestId, "{\"id\":\"u1\"}");
    const std::string raw = client.readUntil([](const std::string& r) { return r.ends_with("}\n"); });
    EXPECT_NE(raw.find("HTTP/1.1 200 OK"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("{\"id\":\"u1\"}\n")) << raw;
  }

  // A check the REST side leaves unanswered ends with the request, as when
  // the front end stops: the upload is answered 503 and its body never read.
  TEST_F(RoutesEndToEnd, UploadCheckEndedByTheStopIsAnswered)
  {
    m_rest.offerUploadCheck();
    FrontendTest::Client client(m_server->port());
    client.send("POST /api/v1/canvases/c1/uploads-folder HTTP/1.1\r\nHost: h\r\nPrivate-Token: t\r\n"
                "Content-Type: multipart/form-data; boundary=bnd\r\nContent-Length: 1000000\r\n\r\n");
    ASSERT_TRUE(m_rest.call(m_calls++));
    m_intf->stop();
    const std::string raw = client.readAll();
    EXPECT_EQ(FrontendTest::responseStatus(raw), 503) << raw;
    EXPECT_EQ(FrontendTest::responseBody(raw), "{\"msg\":\"The REST API is not running\"}\n");
    EXPECT_TRUE(std::filesystem::is_empty(m_tmp.path()));
  }

  // The SAML login trusts the request id it is given, so only the gateway
  // is served: a request without the gateway's credential (a local
  // process, or one passed through from the public port, which carries the
  // proxy's credential) is refused before the answer is looked at.
  TEST_F(RoutesEndToEnd, SamlLoginOnlyForTheGateway)
  {
    const std::string body = R"({"inResponseTo":"_never-issued","responseXml":"<r/>","remember":false})";
    const auto post = [&](const std::string& header) {
      return "POST /api/v1/users/login/saml HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n" + header +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string gateway(interop::kGatewayCredentialHeader);
    const std::string proxy(interop::kProxyCredentialHeader);
    const struct
    {
      const char* name;
      std::string header;
      std::string answer;
    } rows[] = {
      {"a local process", "", R"({"msg":"The SAML login is served only to the sign-in gateway"})"},
      {"passed through from the public port", proxy + ": " + interop::proxyCredential() + "\r\n",
       R"({"msg":"The SAML login is served only to the sign-in gateway"})"},
      {"a guessed credential", gateway + ": " + std::string(64, 'a') + "\r\n",
       R"({"msg":"The SAML login is served only to the sign-in gateway"})"},
      // Past the gate, the route's own checks answer (SAML is off here).
      {"the gateway", gateway + ": " + interop::gatewayCredential() + "\r\n",
       R"({"msg":"SAML authentication is disabled"})"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      FrontendTest::Client client(m_server->port());
      client.send(post(row.header));
      const std::string raw = client.readUntil([](const std::string& r) { return r.ends_with("}\n"); });
      EXPECT_EQ(FrontendTest::responseStatus(raw), 403);
      EXPECT_EQ(FrontendTest::responseBody(raw), row.answer + "\n");
    }
    EXPECT_EQ(m_rest.callCount(), 0u);
  }

  // One caller's uploads in progress together stay within the upload
  // limit: of two that would pass it, one is refused 413 naming the limit,
  // while another caller's upload of the same size goes on.
  TEST_F(RoutesEndToEnd, UploadsInProgressAreBoundedPerCaller)
  {
    RestapiFrontendSettings small;
    small.MaxUploadBytes = 1 << 20;
    replaceSettings(std::make_shared<RestapiFrontendSettings>(small));
    const std::string part = "--bnd\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.bin\"\r\n\r\n";
    const std::string body = part + std::string(700 << 10, 'd') + "\r\n--bnd--\r\n";
    const auto head = [&](const std::string& token) {
      return "POST /api/v1/canvases/c1/images HTTP/1.1\r\nHost: h\r\nPrivate-Token: " + token +
             "\r\nContent-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n";
    };
    FrontendTest::Client held(m_server->port());
    held.send(head("caller") + body.substr(0, 600 << 10));
    FrontendTest::Client whole(m_server->port());
    whole.send(head("caller") + body);
    FrontendTest::Client other(m_server->port());
    other.send(head("someone-else") + body);

    const std::string refusal = "{\"msg\":\"The uploads in progress of this caller are larger than 1048576 bytes\"}\n";
    const auto refused = [&](FrontendTest::Client& client) {
      client.readUntil([](const std::string& r) { return r.ends_with("}\n"); }, std::chrono::milliseconds(200));
      return client.received().ends_with(refusal) && FrontendTest::responseStatus(client.received()) == 413;
    };
    bool heldRefused = false;
    bool wholeRefused = false;
    EXPECT_TRUE(FrontendTest::waitFor([&] {
      heldRefused = heldRefused || refused(held);
      wholeRefused = wholeRefused || refused(whole);
      return heldRefused || wholeRefused;
    }));
    EXPECT_NE(heldRefused, wholeRefused);
    // The other caller's upload, and the whole one when it was not refused,
    // reach the REST side; refused there, they leave nothing behind.
    const size_t expected = wholeRefused ? 1 : 2;
    for (size_t i = 0; i < expected; ++i)
    {
      const auto call = m_rest.call(i);
      ASSERT_TRUE(call);
      m_intf->receiveStatus(call->requestId, 3, "Failed to find canvas");
    }
    EXPECT_EQ(m_rest.callCount(), expected);
  }
}
