// Helpers of the auth gateway's tests: a stand-in of the REST API on
// 127.0.0.1 that records every request and signs in and out like the REST
// API does (tokens issued and revoked), a proxy run serving a web-client
// folder of the test's own, and a browser (curl) with a cookie jar.
#pragma once

#include "reverse_proxy/HttpTestSupport.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace GatewayTest
{
  /// One request as the stand-in REST API received it.
  struct RestRequest
  {
    std::string method;
    std::string target;
    /// Header names in lower case; the last value of a repeated one.
    std::map<std::string, std::string> headers;
    /// How often each header name (lower case) came.
    std::map<std::string, int> headerCounts;
    std::string body;
    [[nodiscard]] std::string header(const std::string& lowerName) const;
  };

  struct RestReply
  {
    unsigned status = 200;
    std::string body;
    /// More header lines, each ended by CRLF.
    std::string headers = {};
  };

  /// The stand-in REST API. By default: POST /api/v1/users/login signs in
  /// "ada@example.com" with "secret" (user 7) and any token it issued, each
  /// time with a new token; POST /api/v1/users/logout revokes its
  /// "Private-Token"; every other request is answered 200 {"path": target}.
  /// `override` answers instead when set.
  class StandInRest
  {
  public:
    StandInRest();
    ~StandInRest();
    [[nodiscard]] uint16_t port() const { return m_port; }
    [[nodiscard]] std::vector<RestRequest> requests() const;
    /// Requests whose target begins with `prefix`.
    [[nodiscard]] std::vector<RestRequest> requestsTo(const std::string& prefix) const;
    [[nodiscard]] bool tokenValid(const std::string& token) const;
    void answerWith(std::function<std::optional<RestReply>(const RestRequest&)> handler);

  private:
    void serve(int fd);
    RestReply reply(const RestRequest& request);

    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::vector<int> m_open;
    std::vector<RestRequest> m_requests;
    std::set<std::string> m_tokens;
    int m_issued = 0;
    std::function<std::optional<RestReply>(const RestRequest&)> m_override;
  };

  /// A proxy run serving a folder with "index.html", with the gateway's
  /// REST base address at `restPort`; `extra` is more of the settings JSON
  /// object (members with a leading ",").
  class GatewaySite
  {
  public:
    explicit GatewaySite(uint16_t restPort, const std::string& extra = {});
    [[nodiscard]] std::string base() const { return m_run->base(); }
    [[nodiscard]] uint16_t port() const { return m_run->port(); }
    ProxyHttpTest::ProxyRun& run() { return *m_run; }

  private:
    ProxyHttpTest::TempFolder m_folder;
    std::unique_ptr<ProxyHttpTest::ProxyRun> m_run;
  };

  struct BrowserAnswer
  {
    int status = 0;
    std::string body;
    std::string headers;
    /// Every "Set-Cookie" value of the answer.
    std::vector<std::string> setCookies;
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
    /// The "Set-Cookie" value of cookie `name`.
    [[nodiscard]] std::optional<std::string> setCookie(const std::string& name) const;
  };

  /// A browser of the site: keeps the cookies it is given (a Max-Age of 0
  /// removes one), sends them, sends "Origin" of the site (unless another
  /// is set) and connects from `localAddress`.
  class Browser
  {
  public:
    Browser(std::string siteBase, std::string localAddress = "127.0.0.2");
    /// The request; `headers` are more "Name: value" lines.
    BrowserAnswer request(const std::string& method, const std::string& path, const std::string& body = {},
                          const std::vector<std::string>& headers = {});
    /// A state-changing request with the CSRF cookie echoed (fetched by a
    /// GET of "/auth/session" first when the jar has none).
    BrowserAnswer send(const std::string& method, const std::string& path, const std::string& body = {},
                       const std::vector<std::string>& headers = {});
    /// Password sign-in through the gateway.
    BrowserAnswer signIn(const std::string& email = "ada@example.com", const std::string& password = "secret",
                         bool remember = false);
    [[nodiscard]] std::optional<std::string> cookie(const std::string& name) const;
    void setCookie(const std::string& name, const std::string& value) { m_jar[name] = value; }
    void dropCookie(const std::string& name) { m_jar.erase(name); }
    void setOrigin(std::optional<std::string> origin) { m_origin = std::move(origin); }
    [[nodiscard]] const std::string& siteBase() const { return m_base; }

  private:
    std::string m_base;
    std::string m_local;
    std::optional<std::string> m_origin;
    std::map<std::string, std::string> m_jar;
  };
}
