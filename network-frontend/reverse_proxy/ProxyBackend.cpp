// reverse_proxy/ProxyBackend.cpp - the backend proxies and their shared
// connection pool.
#include <reverse_proxy/ProxyBackend.hpp>

#include <reverse_proxy/BackendHttp2.hpp>
#include <reverse_proxy/BackendTls.hpp>

#include <interop/ProxyCredential.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <reverse_proxy/ProxyWebClient.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace reverse_proxy
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using asio::use_awaitable;

  namespace
  {
    constexpr auto backendDialTimeout = std::chrono::seconds(10);
    constexpr auto backendIdleTimeout = std::chrono::seconds(90);
    constexpr size_t backendMaxIdle = 256;
    constexpr size_t backendMaxIdlePerHost = 64;
    constexpr size_t backendBlock = 64 * 1024;
    constexpr uint32_t backendHeaderLimit = 1024 * 1024;
    // How long a body announced with "Expect: 100-continue" waits for the
    // backend's "100 Continue" before it is sent anyway.
    constexpr auto backendContinueWait = std::chrono::seconds(1);
    constexpr auto backendTlsHandshakeTimeout = std::chrono::seconds(10);
    constexpr auto backendKeepAlive = std::chrono::seconds(30);

    // Hop-by-hop headers, never passed on in either direction.
    constexpr std::array<http::field, 8> hopByHop = {http::field::connection,
                                                     http::field::proxy_connection,
                                                     http::field::keep_alive,
                                                     http::field::proxy_authenticate,
                                                     http::field::proxy_authorization,
                                                     http::field::te,
                                                     http::field::trailer,
                                                     http::field::transfer_encoding};

    // The headers of `in` without the hop-by-hop ones (and those the
    // Connection header names).
    http::fields endToEnd(const http::fields& in)
    {
      http::fields out;
      std::vector<std::string> named;
      for (auto it = in.find(http::field::connection); it != in.end() && it->name() == http::field::connection; ++it)
      {
        std::string_view value(it->value().data(), it->value().size());
        while (!value.empty())
        {
          const size_t comma = value.find(',');
          std::string_view token = value.substr(0, comma);
          while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
          while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
            token.remove_suffix(1);
          if (!token.empty())
            named.emplace_back(token);
          if (comma == std::string_view::npos)
            break;
          value.remove_prefix(comma + 1);
        }
      }
      for (const auto& field : in)
      {
        if (std::find(hopByHop.begin(), hopByHop.end(), field.name()) != hopByHop.end() ||
            field.name() == http::field::upgrade)
          continue;
        const std::string_view name(field.name_string().data(), field.name_string().size());
        const bool isNamed = std::any_of(named.begin(), named.end(), [&](const std::string& n) {
          return n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                 });
        });
        if (!isNamed)
          out.insert(field.name_string(), field.value());
      }
      return out;
    }

    // The bytes of `fields` as head lines, and their count.
    size_t headTextSize(const http::fields& fields)
    {
      size_t size = 0;
      for (const auto& field : fields)
        size += field.name_string().size() + field.value().size() + 4;
      return size;
    }

    void appendHeadText(std::string& out, const http::fields& fields)
    {
      for (const auto& field : fields)
      {
        out.append(field.name_string().data(), field.name_string().size());
        out += ": ";
        out.append(field.value().data(), field.value().size());
        out += "\r\n";
      }
    }

    std::string headText(const http::fields& fields)
    {
      std::string out;
      out.reserve(headTextSize(fields));
      appendHeadText(out, fields);
      return out;
    }

    // The backend closed the connection (before any byte of an answer).
    bool closedByPeer(const boost::system::error_code& ec)
    {
      return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
             ec == asio::error::broken_pipe;
    }
  }

  namespace
  {
    // The connection to a backend's tunnel or answer, as RawStream.
    class BackendRawStream : public RawStream
    {
    public:
      BackendRawStream(std::shared_ptr<BackendStream> socket, std::string pending)
        : m_socket(std::move(socket)), m_pending(std::move(pending))
      {
      }
      asio::awaitable<size_t> readSome(asio::mutable_buffer buffer) override
      {
        if (!m_pending.empty())
        {
          const size_t n = std::min(buffer.size(), m_pending.size());
          std::memcpy(buffer.data(), m_pending.data(), n);
          m_pending.erase(0, n);
          co_return n;
        }
        boost::system::error_code ec;
        const size_t n = co_await m_socket->async_read_some(buffer, asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          co_return 0;
        if (ec)
          throw boost::system::system_error(ec);
        co_return n;
      }
      asio::awaitable<void> write(asio::const_buffer buffer) override
      {
        co_await asio::async_write(*m_socket, buffer, use_awaitable);
      }
      void close() override
      {
        boost::system::error_code ignored;
        m_socket->close(ignored);
      }

    private:
      std::shared_ptr<BackendStream> m_socket;
      std::string m_pending;
    };

    // Copies one direction of a tunnel until its end, then closes both.
    asio::awaitable<void> pump(RawStream& from, RawStream& to)
    {
      // Not zeroed: every byte is written before it is read.
      Block block(backendBlock);
      try
      {
        while (true)
        {
          const size_t n = co_await from.readSome(asio::buffer(block.data(), block.size()));
          if (n == 0)
            break;
          co_await to.write(asio::buffer(block.data(), n));
        }
      }
      catch (const std::exception&)
      {
      }
      from.close();
      to.close();
    }

    std::string lowerText(std::string_view text)
    {
      std::string out(text);
      std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      return out;
    }

    std::string environmentValue(const char* upper, const char* lower)
    {
      if (const char* value = std::getenv(upper); value && *value)
        return value;
      if (const char* value = std::getenv(lower); value && *value)
        return value;
      return {};
    }

    bool isLoopbackHost(std::string_view host)
    {
      if (lowerText(host) == "localhost")
        return true;
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(std::string(host), ec);
      return !ec && address.is_loopback();
    }

    std::string base64(std::string_view bytes)
    {
      static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string out;
      size_t i = 0;
      for (; i + 2 < bytes.size(); i += 3)
      {
        const uint32_t n =
          uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
      }
      if (i + 1 == bytes.size())
      {
        const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], '=', '='};
      }
      else if (i + 2 == bytes.size())
      {
        const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
      }
      return out;
    }

    // An outgoing proxy from the environment: where to dial, and the
    // "Proxy-Authorization" value of its address's user part.
    struct OutgoingProxy
    {
      BackendTarget address;
      std::string authorization;
    };

    // "http://[user:password@]host[:port]" (the scheme may be left out).
    std::optional<OutgoingProxy> parseProxyURL(std::string text)
    {
      if (text.empty())
        return std::nullopt;
      if (text.find("://") == std::string::npos)
        text = "http://" + text;
      std::string authorization;
      const size_t authority = text.find("://") + 3;
      const size_t hostEnd = text.find_first_of("/?#", authority);
      if (const size_t at = text.rfind('@', hostEnd); at != std::string::npos && at >= authority)
      {
        authorization = "Basic " + base64(percentDecodePath(std::string_view(text).substr(authority, at - authority))
                                            .value_or(text.substr(authority, at - authority)));
        text.erase(authority, at + 1 - authority);
      }
      auto parsed = parseBackendURL(text);
      if (!parsed)
      {
        proxyLogger().error("BackendTransport::proxies # ignored an outgoing proxy address that is no plain "
                            "\"http\" address");
        return std::nullopt;
      }
      return OutgoingProxy{std::move(*parsed), std::move(authorization)};
    }

    // One entry of NO_PROXY: a host or a domain (".example.org" or
    // "*.example.org" its subdomains, "example.org" also itself), an
    // address, each with an optional port; "*" alone matches every host.
    bool noProxyMatches(std::string_view entry, const BackendTarget& target)
    {
      std::string host = lowerText(entry);
      std::optional<uint16_t> port;
      if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon)
      {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(host.data() + colon + 1, host.data() + host.size(), value);
        if (error == std::errc() && end == host.data() + host.size() && value <= 65535)
          port = uint16_t(value);
        host.resize(colon);
      }
      if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
      if (port && *port != target.port)
        return false;
      const std::string name = lowerText(target.host);
      if (host.starts_with("*."))
        host.erase(0, 1);
      if (host.starts_with('.'))
        return name.ends_with(host);
      return name == host || name.ends_with("." + host);
    }
  }

  namespace
  {
    // The pool's key of a target, "scheme://host:port", made on the stack
    // (every request looks its backend's idle connections up by it); a key
    // too long for the room is made on the heap.
    class PoolKey
    {
    public:
      explicit PoolKey(const BackendTarget& target)
      {
        const std::string_view scheme = target.tls ? "https://" : "http://";
        char port[8];
        const size_t portSize = size_t(std::to_chars(port, port + sizeof port, target.port).ptr - port);
        const size_t size = scheme.size() + target.host.size() + 1 + portSize;
        char* out = m_room.data();
        if (size > m_room.size())
        {
          m_long.resize(size);
          out = m_long.data();
        }
        std::memcpy(out, scheme.data(), scheme.size());
        std::memcpy(out + scheme.size(), target.host.data(), target.host.size());
        out[scheme.size() + target.host.size()] = ':';
        std::memcpy(out + scheme.size() + target.host.size() + 1, port, portSize);
        m_text = std::string_view(out, size);
      }
      PoolKey(const PoolKey&) = delete;
      PoolKey& operator=(const PoolKey&) = delete;

      [[nodiscard]] std::string_view text() const { return m_text; }

    private:
      std::array<char, 128> m_room;
      std::string m_long;
      std::string_view m_text;
    };
  }

  class BackendTransport
  {
  public:
    explicit BackendTransport(const backendTimeouts& timeouts) : timeouts(timeouts)
    {
      // Read once, as the run starts, like every client of these variables.
      m_httpProxy = parseProxyURL(environmentValue("HTTP_PROXY", "http_proxy"));
      m_httpsProxy = parseProxyURL(environmentValue("HTTPS_PROXY", "https_proxy"));
      const std::string noProxy = environmentValue("NO_PROXY", "no_proxy");
      std::string_view rest = noProxy;
      while (!rest.empty())
      {
        const size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
          entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
          entry.remove_suffix(1);
        if (!entry.empty())
          m_noProxy.emplace_back(entry);
        if (comma == std::string_view::npos)
          break;
        rest.remove_prefix(comma + 1);
      }
    }

    // The outgoing proxy of `target`, or null to dial it directly: never
    // for a loopback host or one NO_PROXY names.
    [[nodiscard]] const OutgoingProxy* proxyFor(const BackendTarget& target) const
    {
      const auto& proxy = target.tls ? m_httpsProxy : m_httpProxy;
      if (!proxy || isLoopbackHost(target.host))
        return nullptr;
      for (const auto& entry : m_noProxy)
        if (entry == "*" || noProxyMatches(entry, target))
          return nullptr;
      return &*proxy;
    }

    // A pooled connection to `target`, or a new one (nullptr and the reason
    // when it cannot be made). `pooled` false skips the idle connections.
    // A plain target reached through an outgoing proxy takes requests in
    // absolute form with the proxy's authorization (`viaProxy` set).
    asio::awaitable<std::shared_ptr<BackendStream>> connect(const BackendTarget& target, std::string& failure,
                                                            bool& reused, bool pooled = true,
                                                            const OutgoingProxy** viaProxy = nullptr,
                                                            BackendAlpn alpn = BackendAlpn::Http11)
    {
      const OutgoingProxy* proxy = proxyFor(target);
      if (viaProxy)
        *viaProxy = target.tls ? nullptr : proxy;
      reused = false;
      if (pooled)
      {
        const PoolKey key(target);
        std::lock_guard lock(m_mutex);
        const auto found = m_idle.find(key.text());
        auto& idle = found != m_idle.end() ? found->second : m_idle[std::string(key.text())];
        const auto now = std::chrono::steady_clock::now();
        while (!idle.empty())
        {
          auto entry = std::move(idle.back());
          idle.pop_back();
          --m_idleCount;
          if (now - entry.since < backendIdleTimeout && entry.socket->stillUsable())
          {
            reused = true;
            co_return entry.socket;
          }
          boost::system::error_code ignored;
          entry.socket->close(ignored);
        }
      }
      const BackendTarget& dialed = proxy ? proxy->address : target;
      auto executor = co_await asio::this_coro::executor;
      tcp::resolver resolver(executor);
      boost::system::error_code ec;
      const auto endpoints = co_await resolver.async_resolve(dialed.host, std::to_string(dialed.port),
                                                             asio::redirect_error(use_awaitable, ec));
      if (ec)
      {
        failure = interop::format("dial tcp %v:%v: %v", dialed.host, dialed.port, ec.message());
        co_return nullptr;
      }
      auto socket = std::make_shared<BackendStream>(tcp::socket(executor));
      // One limit for the dial (and a proxy's tunnel), another for the TLS
      // handshake; each closes the socket when it passes.
      asio::steady_timer limit(executor, backendDialTimeout);
      bool timedOut = false;
      auto arm = [&](auto duration) {
        limit.expires_after(duration);
        limit.async_wait([&timedOut, socket](boost::system::error_code waited) {
          if (waited)
            return;
          timedOut = true;
          boost::system::error_code ignored;
          socket->close(ignored);
        });
      };
      arm(backendDialTimeout);
      co_await asio::async_connect(socket->lowest(), endpoints, asio::redirect_error(use_awaitable, ec));
      if (ec)
      {
        limit.cancel();
        failure = interop::format("dial tcp %v:%v: %v", dialed.host, dialed.port,
                                  timedOut ? std::string("i/o timeout") : ec.message());
        co_return nullptr;
      }
      socket->lowest().set_option(tcp::no_delay(true), ec);
      socket->lowest().set_option(asio::socket_base::keep_alive(true), ec);
      const int keepAliveSeconds = int(std::chrono::seconds(backendKeepAlive).count());
      ::setsockopt(socket->lowest().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds,
                   sizeof keepAliveSeconds);
      ::setsockopt(socket->lowest().native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds,
                   sizeof keepAliveSeconds);
      if (proxy && target.tls)
      {
        // A tunnel through the proxy to the TLS backend.
        std::string request = "CONNECT " + target.host + target.portSuffix() + " HTTP/1.1\r\nHost: " + target.host +
                              target.portSuffix() + "\r\n";
        if (!proxy->authorization.empty())
          request += "Proxy-Authorization: " + proxy->authorization + "\r\n";
        request += "\r\n";
        co_await asio::async_write(socket->lowest(), asio::buffer(request), asio::redirect_error(use_awaitable, ec));
        boost::beast::flat_buffer buffer;
        http::response_parser<http::empty_body> answer;
        answer.skip(true);
        if (!ec)
          co_await http::async_read_header(socket->lowest(), buffer, answer, asio::redirect_error(use_awaitable, ec));
        if (ec || answer.get().result_int() != 200 || buffer.size() > 0)
        {
          limit.cancel();
          failure = interop::format("proxyconnect tcp: %v", timedOut ? std::string("i/o timeout")
                                                            : ec     ? ec.message()
                                                                     : std::string(answer.get().reason()));
          co_return nullptr;
        }
      }
      limit.cancel();
      if (target.tls)
      {
        auto& tls = socket->startTls(tlsContext());
        if (!prepareBackendTls(tls.native_handle(), target.host, alpn))
        {
          failure = interop::format("tls handshake with %v:%v: bad host name", target.host, target.port);
          co_return nullptr;
        }
        timedOut = false;
        arm(backendTlsHandshakeTimeout);
        co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
        limit.cancel();
        if (ec)
        {
          failure = interop::format("tls handshake with %v:%v: %v", target.host, target.port,
                                    timedOut ? std::string("i/o timeout") : ec.message());
          co_return nullptr;
        }
      }
      co_return socket;
    }

    void release(const BackendTarget& target, std::shared_ptr<BackendStream> socket)
    {
      const PoolKey key(target);
      std::lock_guard lock(m_mutex);
      const auto found = m_idle.find(key.text());
      auto& idle = found != m_idle.end() ? found->second : m_idle[std::string(key.text())];
      if (m_idleCount >= backendMaxIdle || idle.size() >= backendMaxIdlePerHost)
      {
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
      }
      idle.push_back({std::move(socket), std::chrono::steady_clock::now()});
      ++m_idleCount;
    }

    const backendTimeouts timeouts;

  private:
    // Backends' certificates are checked against the system's trusted
    // roots, or the file and folder the standard SSL_CERT_FILE and
    // SSL_CERT_DIR name; made at the first TLS backend.
    asio::ssl::context& tlsContext()
    {
      std::lock_guard lock(m_mutex);
      if (!m_tlsContext)
        m_tlsContext = newBackendTlsContext();
      return *m_tlsContext;
    }

    struct Idle
    {
      std::shared_ptr<BackendStream> socket;
      std::chrono::steady_clock::time_point since;
    };
    std::mutex m_mutex;
    // Keyed by PoolKey's text, found by a view of it.
    std::map<std::string, std::deque<Idle>, std::less<>> m_idle;
    size_t m_idleCount = 0;
    std::unique_ptr<asio::ssl::context> m_tlsContext;
    std::optional<OutgoingProxy> m_httpProxy;
    std::optional<OutgoingProxy> m_httpsProxy;
    std::vector<std::string> m_noProxy;
  };

  std::shared_ptr<BackendTransport> newBackendTransport(const backendTimeouts& timeouts)
  {
    return std::make_shared<BackendTransport>(timeouts);
  }

  BackendProxy::BackendProxy(std::string name, BackendTarget target, std::shared_ptr<RunContext> ctx,
                             std::shared_ptr<BackendTransport> transport)
    : m_name(std::move(name)), m_target(std::move(target)), m_ctx(std::move(ctx)), m_transport(std::move(transport))
  {
  }

  asio::awaitable<void> BackendProxy::serve(Exchange& exchange) const
  {
    ProxyRequest& request = exchange.request;
    auto& context = *exchange.context;
    auto executor = co_await asio::this_coro::executor;

    // The request as the error lines name it, made only for a failure.
    auto logTarget = [&request] { return request.method + " " + request.target; };
    std::optional<BackendError> failure;
    // The failure as the error handler sees it: an early end of the request
    // wins over the socket error it caused.
    auto failed = [&](BackendError::Kind kind, std::string text) {
      switch (context.ended())
      {
      case RequestContext::End::Deadline:
        failure = BackendError{BackendError::Kind::Deadline, "context deadline exceeded"};
        return;
      case RequestContext::End::Shutdown:
      case RequestContext::End::ClientGone:
        failure = BackendError{BackendError::Kind::Cancelled, "context canceled"};
        return;
      case RequestContext::End::None:
        break;
      }
      failure = BackendError{kind, std::move(text)};
    };

    // The request for the backend.
    const bool upgrade = !request.headers[http::field::upgrade].empty() &&
                         headerHasToken(request.headers, "Connection", "upgrade") && request.version != 20;
    http::fields headers = endToEnd(request.headers);
    headers.erase(http::field::content_length);
    headers.erase("X-Forwarded-For");
    headers.erase(interop::kProxyCredentialHeader);
    headers.erase(interop::kGatewayCredentialHeader);
    if (!request.remoteIp.empty())
      headers.set("X-Forwarded-For", request.remoteIp);
    // The REST front end takes the address above only from this proxy; no
    // other backend is given the credential.
    if (m_name == kRestApiProxyName || m_name == kDashboardApiProxyName)
      headers.set(interop::kProxyCredentialHeader, interop::proxyCredential());
    if (headers[http::field::host].empty())
      headers.set(http::field::host, m_target.host + m_target.portSuffix());
    if (upgrade)
    {
      headers.set(http::field::connection, "Upgrade");
      headers.set(http::field::upgrade, request.headers[http::field::upgrade]);
    }
    const bool hasBody = !request.contentLength || *request.contentLength > 0;
    const bool chunkedBody = hasBody && !request.contentLength;
    if (request.contentLength && (*request.contentLength > 0 || request.headers.count(http::field::content_length)))
      headers.set(http::field::content_length, std::to_string(*request.contentLength));
    if (chunkedBody)
      headers.set(http::field::transfer_encoding, "chunked");
    const std::string backendPath = joinBackendTarget(m_target, request.rawPath(), request.rawQuery());
    // Through an outgoing proxy a plain backend is named in full, with the
    // proxy's authorization.
    auto headFor = [&](const OutgoingProxy* viaProxy) {
      if (!viaProxy)
      {
        // One allocation for the whole head.
        std::string head;
        head.reserve(request.method.size() + backendPath.size() + 16 + headTextSize(headers));
        head.append(request.method).append(" ").append(backendPath).append(" HTTP/1.1\r\n");
        appendHeadText(head, headers);
        head.append("\r\n");
        return head;
      }
      std::string extra;
      if (!viaProxy->authorization.empty())
        extra = "Proxy-Authorization: " + viaProxy->authorization + "\r\n";
      return request.method + " http://" + m_target.host + m_target.portSuffix() + backendPath + " HTTP/1.1\r\n" +
             headText(headers) + extra + "\r\n";
    };

    std::shared_ptr<BackendStream> socket;
    bool reused = false;
    bool headTimedOut = false;
    bool keep = false;
    asio::steady_timer deadline(executor);
    asio::steady_timer headTimer(executor);
    try
    {
      std::string dialFailure;
      const OutgoingProxy* viaProxy = nullptr;
      // HTTP/2 is offered to a TLS backend, except for upgrades (which
      // tunnel over HTTP/1.1).
      const BackendAlpn alpn = upgrade ? BackendAlpn::Http11 : BackendAlpn::Http2OrHttp11;
      socket = co_await m_transport->connect(m_target, dialFailure, reused, true, &viaProxy, alpn);
      if (!socket)
        failed(BackendError::Kind::Other, dialFailure);
      else if (socket->http2())
      {
        if (exchange.deadline)
        {
          deadline.expires_at(*exchange.deadline);
          deadline.async_wait([ctx = exchange.context](boost::system::error_code waited) {
            if (!waited)
              ctx->end(RequestContext::End::Deadline);
          });
        }
        BackendHttp2Request h2;
        h2.method = request.method;
        h2.authority = headers[http::field::host];
        h2.path = backendPath;
        h2.headers = headers;
        h2.headers.erase(http::field::host);
        h2.headers.erase(http::field::transfer_encoding);
        h2.hasBody = hasBody;
        h2.expectContinue = hasBody && headerHasToken(request.headers, "Expect", "100-continue");
        h2.responseHeader = m_transport->timeouts.responseHeader;
        // A stream the backend refused unprocessed (GOAWAY, REFUSED_STREAM)
        // is sent once more on a new connection when the request may be
        // seen twice.
        const bool replayable =
          !hasBody && (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS" ||
                       request.method == "TRACE" || request.headers.count("Idempotency-Key") > 0 ||
                       request.headers.count("X-Idempotency-Key") > 0);
        BackendHttp2Result result;
        for (bool retried = false;; retried = true)
        {
          result = co_await exchangeHttp2(socket, h2, exchange);
          if (!result.refused || retried || !replayable || context.ended() != RequestContext::End::None)
            break;
          auto again = co_await m_transport->connect(m_target, dialFailure, reused, false, &viaProxy, alpn);
          if (!again)
          {
            result.failure = dialFailure;
            break;
          }
          socket = again;
          if (!socket->http2())
            break;
        }
        // An HTTP/2 connection ends by itself (after its drain); a
        // connection of the retry that chose HTTP/1.1 is closed below.
        if (socket->http2())
          socket.reset();
        if (result.bodyFailed)
          context.end(RequestContext::End::ClientGone);
        if (result.early)
          exchange.writer.closeAfter();
        if (!result.failure.empty())
          failed(result.headTimedOut ? BackendError::Kind::Timeout : BackendError::Kind::Other, result.failure);
      }
      else
      {
        // An early end of the request closes the backend connection on
        // this strand, which fails whatever waits on it.
        context.setHook([socket, executor] {
          asio::post(executor, [socket] {
            boost::system::error_code ignored;
            socket->close(ignored);
          });
        });
        if (exchange.deadline)
        {
          deadline.expires_at(*exchange.deadline);
          deadline.async_wait([ctx = exchange.context](boost::system::error_code waited) {
            if (!waited)
              ctx->end(RequestContext::End::Deadline);
          });
        }
        boost::beast::flat_buffer buffer;
        std::optional<http::response_parser<http::buffer_body>> parser;
        auto freshParser = [&] {
          parser.emplace();
          parser->header_limit(backendHeaderLimit);
          parser->body_limit(boost::none);
          if (request.method == "HEAD")
            parser->skip(true);
        };
        auto armHeadTimer = [&] {
          if (!m_transport->timeouts.responseHeader)
            return;
          headTimer.expires_after(*m_transport->timeouts.responseHeader);
          headTimer.async_wait([&headTimedOut, socket](boost::system::error_code waited) {
            if (waited)
              return;
            headTimedOut = true;
            boost::system::error_code ignored;
            socket->close(ignored);
          });
        };
        boost::system::error_code ec;
        // The answer head is read while the body is sent, so that an
        // answer the backend gives before it took the whole body (413,
        // 401, 404) reaches the client at once; the rest of the body is
        // then given up and the client's connection closed after the
        // answer.
        bool headRead = false;
        bool bodySent = !hasBody;
        bool early = false;
        bool stopBody = false;
        bool bodyFailed = false;
        boost::system::error_code bodyWriteFailure;
        asio::steady_timer continueWait(executor);
        const bool expectContinue = hasBody && headerHasToken(request.headers, "Expect", "100-continue");
        auto readHead = [&]() -> asio::awaitable<void> {
          // Interim answers (100 Continue and the like) are skipped, except
          // the 101 of an upgrade; each one lets the body go.
          while (true)
          {
            freshParser();
            co_await http::async_read_header(*socket, buffer, *parser, asio::redirect_error(use_awaitable, ec));
            continueWait.cancel();
            if (ec)
              break;
            const unsigned status = parser->get().result_int();
            if (status >= 200 || status == 101)
              break;
          }
          headRead = true;
          // The exchange ended, or answered for good, before the body was
          // all sent: the rest of the body is given up (the client's read
          // and a write the backend no longer takes end now).
          if (!bodySent && (ec || parser->get().result_int() >= 300))
          {
            stopBody = true;
            early = !ec;
            exchange.body.abandon();
            boost::system::error_code ignored;
            socket->cancel(ignored);
          }
        };
        auto sendBody = [&]() -> asio::awaitable<void> {
          if (expectContinue)
          {
            // The client's body waits for the backend's 100 Continue, or a
            // second at most.
            continueWait.expires_after(backendContinueWait);
            boost::system::error_code ignored;
            co_await continueWait.async_wait(asio::redirect_error(use_awaitable, ignored));
          }
          // Not zeroed: every byte is written before it is read.
          Block block(backendBlock);
          while (!stopBody)
          {
            size_t n = 0;
            try
            {
              n = co_await exchange.body.read(asio::buffer(block.data(), block.size()));
            }
            catch (const boost::system::system_error&)
            {
              if (stopBody)
                break;
              // The client's body failed: the client is gone (or sent a
              // body the server refuses); the backend exchange ends.
              bodyFailed = true;
              context.end(RequestContext::End::ClientGone);
              co_return;
            }
            if (n == 0)
              break;
            if (chunkedBody)
            {
              char size[32];
              const auto end = std::to_chars(size, size + sizeof size, n, 16).ptr;
              std::string frame(size, end);
              frame += "\r\n";
              const std::array<asio::const_buffer, 3> parts = {asio::buffer(frame), asio::buffer(block.data(), n),
                                                               asio::buffer("\r\n", 2)};
              co_await asio::async_write(*socket, parts, asio::redirect_error(use_awaitable, bodyWriteFailure));
            }
            else
              co_await asio::async_write(*socket, asio::buffer(block.data(), n),
                                         asio::redirect_error(use_awaitable, bodyWriteFailure));
            // A backend that stopped taking the body may still answer.
            if (bodyWriteFailure)
              co_return;
          }
          if (stopBody)
            co_return;
          if (chunkedBody)
          {
            co_await asio::async_write(*socket, asio::buffer("0\r\n\r\n", 5),
                                       asio::redirect_error(use_awaitable, bodyWriteFailure));
            if (bodyWriteFailure)
              co_return;
          }
          bodySent = true;
          if (!headRead)
            armHeadTimer();
        };
        // Sent again, once, on a new connection: a request without body
        // that the backend may see twice (GET, HEAD, OPTIONS, TRACE or one
        // with an idempotency key), when a pooled connection the backend
        // closed in the instant after its check fails before any byte of
        // an answer.
        const bool replayable = !hasBody && !upgrade &&
                                (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS" ||
                                 request.method == "TRACE" || request.headers.count("Idempotency-Key") > 0 ||
                                 request.headers.count("X-Idempotency-Key") > 0);
        for (bool retried = false;; retried = true)
        {
          boost::system::error_code wrote;
          const std::string head = headFor(viaProxy);
          co_await asio::async_write(*socket, asio::buffer(head), asio::redirect_error(use_awaitable, wrote));
          if (wrote)
            ec = wrote;
          else if (hasBody)
          {
            using namespace asio::experimental::awaitable_operators;
            co_await (readHead() && sendBody());
          }
          else
          {
            armHeadTimer();
            co_await readHead();
          }
          if (!ec || retried || !reused || !replayable || buffer.size() > 0 || headTimedOut ||
              context.ended() != RequestContext::End::None || !closedByPeer(ec))
            break;
          headTimer.cancel();
          boost::system::error_code ignored;
          socket->close(ignored);
          ec = {};
          headRead = false;
          socket = co_await m_transport->connect(m_target, dialFailure, reused, false, &viaProxy);
          if (!socket)
            throw std::runtime_error(dialFailure);
          context.setHook([socket, executor] {
            asio::post(executor, [socket] {
              boost::system::error_code ignored;
              socket->close(ignored);
            });
          });
        }
        if (bodyFailed)
          throw boost::system::system_error(asio::error::connection_aborted);
        if (early)
          exchange.writer.closeAfter();
        headTimer.cancel();
        if (ec)
        {
          if (headTimedOut)
            failed(BackendError::Kind::Timeout, "timeout awaiting response headers");
          else if (ec == asio::error::eof || ec == http::error::end_of_stream)
            failed(BackendError::Kind::Other, "EOF");
          else
            failed(BackendError::Kind::Other, ec.message());
        }
        else
        {
          const auto& response = parser->get();
          http::fields answer = endToEnd(response.base());
          const unsigned status = response.result_int();
          if (status == 101 && upgrade)
          {
            answer.set(http::field::connection, "Upgrade");
            answer.set(http::field::upgrade, response.base()[http::field::upgrade]);
            // The tunnel has no deadline; the end of the run still closes
            // it through the hook (the backend side, then both).
            deadline.cancel();
            co_await exchange.writer.writeHead(101, answer);
            auto client = exchange.writer.takeOver();
            if (!client)
            {
              context.clearHook();
              boost::system::error_code ignored;
              socket->close(ignored);
              co_return;
            }
            const auto bytes = buffer.data();
            BackendRawStream backend(socket, std::string(static_cast<const char*>(bytes.data()), bytes.size()));
            // Both directions at once; each ends the tunnel when its side
            // closes.
            using namespace asio::experimental::awaitable_operators;
            co_await (pump(*client, backend) && pump(backend, *client));
            context.clearHook();
            co_return;
          }
          if (const auto length = response.base()[http::field::content_length]; !length.empty())
            answer.set(http::field::content_length, length);
          const bool bodyless = request.method == "HEAD" || status == 204 || status == 304;
          co_await exchange.writer.writeHead(status, answer);
          if (!bodyless)
          {
            // Not zeroed: every byte is written before it is read. An
            // answer of declared length takes a block of its own size up
            // to the piece size, so that a short answer (most of them)
            // costs no 64 KiB buffers.
            const auto declared = parser->content_length();
            const size_t piece =
              declared ? size_t(std::clamp<uint64_t>(*declared, 1, uint64_t(backendBlock))) : backendBlock;
            Block block(piece);
            // Room for a whole piece: the parser reads into `buffer` only
            // as far as its room goes.
            buffer.reserve(piece);
            while (!parser->is_done() && !ec)
            {
              // A piece is filled from what the backend has sent so far,
              // up to the block: large answers cross in 64 KiB pieces,
              // while a stream's event leaves as soon as it came (bytes
              // left in `buffer` may be the start of a line whose rest is
              // not sent yet: only bytes in the socket count).
              size_t n = 0;
              while (!parser->is_done() && n < block.size())
              {
                if (n > 0 && !socket->readableNow())
                  break;
                parser->get().body().data = block.data() + n;
                parser->get().body().size = block.size() - n;
                co_await http::async_read_some(*socket, buffer, *parser, asio::redirect_error(use_awaitable, ec));
                if (ec == http::error::need_buffer)
                  ec = {};
                n = block.size() - parser->get().body().size;
                if (ec)
                  break;
              }
              if (n > 0 && !ec)
                co_await exchange.writer.writeBody(asio::buffer(block.data(), n));
            }
            if (ec)
              failed(BackendError::Kind::Other, ec.message());
          }
          if (!failure)
          {
            co_await exchange.writer.finish();
            keep = parser->keep_alive() && parser->is_done() && !early;
          }
        }
      }
    }
    catch (const boost::system::system_error& error)
    {
      if (exchange.writer.clientGone())
        context.end(RequestContext::End::ClientGone);
      failed(BackendError::Kind::Other, error.code().message());
    }
    catch (const std::exception& error)
    {
      failed(BackendError::Kind::Other, error.what());
    }
    deadline.cancel();
    headTimer.cancel();
    context.clearHook();
    if (socket)
    {
      if (keep && !failure && context.ended() == RequestContext::End::None)
        m_transport->release(m_target, socket);
      else
      {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    }
    if (!failure)
      co_return;
    if (exchange.writer.headWritten())
    {
      // Too late for an error answer: the client sees the connection end.
      (void)backendErrorAnswer(m_name, logTarget(), *failure, m_ctx->cancelled());
      exchange.writer.closeAfter();
      co_return;
    }
    const auto answer = backendErrorAnswer(m_name, logTarget(), *failure, m_ctx->cancelled());
    if (answer.status == 0)
    {
      exchange.writer.closeAfter();
      co_return;
    }
    try
    {
      co_await writeSimple(exchange.writer, unsigned(answer.status), "application/json", answer.body);
    }
    catch (const std::exception&)
    {
      exchange.writer.closeAfter();
    }
  }
}
