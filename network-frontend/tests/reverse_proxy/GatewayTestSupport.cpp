/*
 * Plays the REST API on a loopback port, starts a proxy that points at it and talks to that proxy
 * through curl as a browser would. A test builds a StandInRest first, hands its port() to a
 * GatewaySite and the site's base() to a Browser. One thread accepts connections and each
 * connection gets a worker that parses, answers and records requests; m_mutex guards the lists,
 * tokens and handler these threads share with the test. On the browser side request() fills the
 * cookie jar from the answers, and send() takes the CSRF token from it.
 */
#include "reverse_proxy/GatewayTestSupport.hpp"

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace GatewayTest
{
  namespace
  {
    std::string gwLower(std::string text)
    {
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      return text;
    }

    // The trailing CR goes too, because std::getline splits at LF and leaves it: " 12\r" becomes
    // "12".
    std::string gwTrim(std::string_view text)
    {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
      return std::string(text);
    }
  }

  // Finds nothing unless the name is given in lower case, as serve() stores it. A missing header
  // and an empty one both give ""; look in `headers` to tell them apart.
  std::string RestRequest::header(const std::string& lowerName) const
  {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }

  StandInRest::StandInRest()
  {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one, which getsockname() reads back
    // below. Tests can thus run side by side.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 64) != 0)
      throw std::runtime_error("stand-in REST API: cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      while (!m_stopping)
      {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
          return;
        // Descriptor and worker are listed under one lock, and the worker needs the same lock to
        // take its descriptor off the list again.
        std::lock_guard lock(m_mutex);
        m_open.push_back(fd);
        m_workers.emplace_back([this, fd] { serve(fd); });
      }
    });
  }

  StandInRest::~StandInRest()
  {
    // The order matters: shutting down the listening socket wakes the blocked accept4(), and only
    // once the accepting thread is joined can no further connection be added to the lists read
    // below.
    m_stopping = true;
    ::shutdown(m_listen, SHUT_RDWR);
    ::close(m_listen);
    m_thread.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(m_mutex);
      // Wakes workers blocked in read(). The descriptors are not closed here, since each worker
      // closes its own.
      for (const int fd : m_open)
        ::shutdown(fd, SHUT_RDWR);
      workers.swap(m_workers);
    }
    // Joined without the lock, because serve() takes m_mutex before it ends and would otherwise
    // wait forever.
    for (auto& worker : workers)
      worker.join();
  }

  // Serves one connection until the peer closes it, an error occurs or the destructor shuts it
  // down. `text` outlives each round, so bytes read beyond one request begin the next.
  void StandInRest::serve(int fd)
  {
    std::string text;
    char chunk[8192];
    while (!m_stopping)
    {
      // One request: its head, then the body its Content-Length names.
      size_t headEnd;
      while ((headEnd = text.find("\r\n\r\n")) == std::string::npos)
      {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
          goto done;
        text.append(chunk, size_t(n));
      }
      RestRequest request;
      std::istringstream lines(text.substr(0, headEnd));
      std::string line;
      std::getline(lines, line);
      {
        std::istringstream first(line);
        // Splitting at blanks keeps the HTTP version and the CR out; the target stays as sent,
        // query and escapes included.
        first >> request.method >> request.target;
      }
      while (std::getline(lines, line))
      {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
          continue;
        const std::string name = gwLower(line.substr(0, colon));
        request.headers[name] = gwTrim(std::string_view(line).substr(colon + 1));
        ++request.headerCounts[name];
      }
      const size_t length =
        request.headers.contains("content-length") ? size_t(std::stoul(request.headers["content-length"])) : 0;
      while (text.size() < headEnd + 4 + length)
      {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
          goto done;
        text.append(chunk, size_t(n));
      }
      request.body = text.substr(headEnd + 4, length);
      // With a head of 100 bytes and a length of 20, the body starts at 104 and 124 bytes are
      // removed.
      text.erase(0, headEnd + 4 + length);
      // Called without the lock, which reply() takes itself. The request is recorded after this
      // but before the answer is written, so a test that holds the answer also finds the request
      // in requests().
      const RestReply answer = reply(request);
      {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
      }
      const std::string out = "HTTP/1.1 " + std::to_string(answer.status) +
                              " Stand-in\r\nContent-Type: application/json\r\n" + answer.headers +
                              "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
      size_t sent = 0;
      while (sent < out.size())
      {
        // write() may take only part of the data, hence the loop.
        const ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
        if (n <= 0)
          goto done;
        sent += size_t(n);
      }
    }
  done:
    // Unlisting and closing share one lock: once closed, the number can be given to another
    // descriptor, which the destructor must not shut down.
    std::lock_guard lock(m_mutex);
    m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
    ::close(fd);
  }

  RestReply StandInRest::reply(const RestRequest& request)
  {
    std::function<std::optional<RestReply>(const RestRequest&)> handler;
    {
      std::lock_guard lock(m_mutex);
      // Copied so that it runs without the lock; a handler may then call requests() or
      // tokenValid(). If it returns nullopt, the default answers below apply.
      handler = m_override;
    }
    if (handler)
      if (auto answer = handler(request))
        return *answer;
    if (request.method == "POST" && request.target == "/api/v1/users/login")
    {
      // With exceptions off, malformed JSON yields a value that is no object, which ends in the
      // 401.
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      std::lock_guard lock(m_mutex);
      bool accepted = false;
      // The email decides first: a body with both an email and a token is judged by its password
      // alone.
      if (body.is_object() && body.contains("email"))
        accepted = body.value("email", "") == "ada@example.com" && body.value("password", "") == "secret";
      else if (body.is_object() && body.contains("token"))
        accepted = m_tokens.contains(body.value("token", ""));
      if (!accepted)
        return {401, R"({"msg":"401 Unauthorized"})"};
      const std::string token = "issued-token-" + std::to_string(++m_issued);
      // A sign-in by token leaves the old token valid; only a logout removes one.
      m_tokens.insert(token);
      return {200, R"({"token":")" + token +
                     R"(","user":{"id":7,"email":"ada@example.com","name":"Ada","admin":true,"state":"normal"}})"};
    }
    if (request.method == "POST" && request.target == "/api/v1/users/logout")
    {
      std::lock_guard lock(m_mutex);
      m_tokens.erase(request.header("private-token"));
      return {200, R"({"msg":"ok"})"};
    }
    return {200, nlohmann::json{{"path", request.target}}.dump()};
  }

  std::vector<RestRequest> StandInRest::requests() const
  {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

  std::vector<RestRequest> StandInRest::requestsTo(const std::string& prefix) const
  {
    std::vector<RestRequest> out;
    // Works on the copy that requests() makes under the lock. Locking here as well would deadlock,
    // as the mutex is not recursive.
    for (auto& request : requests())
      if (request.target.starts_with(prefix))
        out.push_back(request);
    return out;
  }

  bool StandInRest::tokenValid(const std::string& token) const
  {
    std::lock_guard lock(m_mutex);
    return m_tokens.contains(token);
  }

  void StandInRest::answerWith(std::function<std::optional<RestReply>(const RestRequest&)> handler)
  {
    // Holds from the next request that reaches reply(); an empty function brings the default
    // answers back.
    std::lock_guard lock(m_mutex);
    m_override = std::move(handler);
  }

  GatewaySite::GatewaySite(uint16_t restPort, const std::string& extra)
  {
    m_folder.write("index.html", "<html>app</html>");
    // `extra` follows the port number directly, hence its leading comma: 8080 and `, "A": 1` give
    // `"RestapiPort": 8080, "A": 1}`.
    m_run = std::make_unique<ProxyHttpTest::ProxyRun>(R"({"StaticPath": ")" + m_folder.path().string() +
                                                      R"(", "RestapiHost": "127.0.0.1", "RestapiPort": )" +
                                                      std::to_string(restPort) + extra + "}");
  }

  std::optional<std::string> BrowserAnswer::header(const std::string& name) const
  {
    // The text can hold several heads, such as an interim answer before the final one; the search
    // starts at the last status line.
    const size_t last = headers.rfind("HTTP/");
    return FrontendTest::responseHeader(headers.substr(last == std::string::npos ? 0 : last), name);
  }

  std::optional<std::string> BrowserAnswer::setCookie(const std::string& name) const
  {
    // The "=" keeps a longer name with the same beginning from matching. The result still carries
    // the attributes.
    for (const auto& value : setCookies)
      if (value.starts_with(name + "="))
        return value;
    return std::nullopt;
  }

  Browser::Browser(std::string siteBase, std::string localAddress)
    : m_base(std::move(siteBase)), m_local(std::move(localAddress)), m_origin(m_base)
  {
  }

  BrowserAnswer Browser::request(const std::string& method, const std::string& path, const std::string& body,
                                 const std::vector<std::string>& headers)
  {
    // The local address becomes the source of the connection, so a test can appear as a different
    // client.
    std::vector<std::string> args = {"-X", method, "--interface", m_local};
    if (m_origin)
      args.insert(args.end(), {"-H", "Origin: " + *m_origin});
    if (!m_jar.empty())
    {
      std::string cookies;
      for (const auto& [name, value] : m_jar)
        cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
      args.insert(args.end(), {"-H", "Cookie: " + cookies});
    }
    for (const auto& header : headers)
      args.insert(args.end(), {"-H", header});
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back(m_base + path);
    const auto got = ProxyHttpTest::curl(args);
    BrowserAnswer answer{got.status, got.body, got.headers, {}};
    std::istringstream lines(got.headers);
    std::string line;
    while (std::getline(lines, line))
    {
      if (!gwLower(line).starts_with("set-cookie:"))
        continue;
      // 11 is the length of "set-cookie:".
      const std::string value = gwTrim(std::string_view(line).substr(11));
      answer.setCookies.push_back(value);
      const size_t eq = value.find('=');
      const size_t semi = value.find(';');
      const std::string name = value.substr(0, eq);
      // For "a=1; Path=/" eq is 1 and semi is 3, so one character from position 2 is taken: "1".
      // Path and the other attributes are not kept, so the cookie goes out with every later
      // request.
      const std::string cookieValue =
        value.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
      if (value.find("Max-Age=0") != std::string::npos)
        m_jar.erase(name);
      else
        m_jar[name] = cookieValue;
    }
    return answer;
  }

  BrowserAnswer Browser::send(const std::string& method, const std::string& path, const std::string& body,
                              const std::vector<std::string>& headers)
  {
    if (!m_jar.contains("tessary.csrf"))
      request("GET", "/auth/session");
    std::vector<std::string> all = headers;
    // Read after the GET above, which may just have put the cookie into the jar. request() sends
    // the same value as a cookie, so header and cookie agree.
    all.push_back("X-CSRF-Token: " + m_jar["tessary.csrf"]);
    return request(method, path, body, all);
  }

  BrowserAnswer Browser::signIn(const std::string& email, const std::string& password, bool remember)
  {
    nlohmann::json body{{"email", email}, {"password", password}};
    // Left out rather than sent as false.
    if (remember)
      body["remember"] = true;
    return send("POST", "/auth/login", body.dump());
  }

  std::optional<std::string> Browser::cookie(const std::string& name) const
  {
    const auto it = m_jar.find(name);
    return it == m_jar.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
}
