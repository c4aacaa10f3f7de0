// reverse_proxy/backends/BackendTransport.cpp - the connection pool of the backend
// proxies: outgoing proxies of the environment, dialling, TLS and the idle
// connections.
#include <reverse_proxy/backends/BackendTransport.hpp>

#include <reverse_proxy/backends/ProxyWebClient.hpp>

#include <restapi_frontend/server/InProcessConnect.hpp>

#include <interop/Format.hpp>
#include <reverse_proxy/core/RunContext.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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
    constexpr auto backendTlsHandshakeTimeout = std::chrono::seconds(10);
    constexpr auto backendKeepAlive = std::chrono::seconds(30);
    // The send buffer of the proxy's end of an in-process pair.
    constexpr size_t backendPairSendBuffer = 1024 * 1024;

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

  BackendTransport::BackendTransport(const backendTimeouts& timeouts) : timeouts(timeouts)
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

  const OutgoingProxy* BackendTransport::proxyFor(const BackendTarget& target) const
  {
    const auto& proxy = target.tls ? m_httpsProxy : m_httpProxy;
    if (!proxy || isLoopbackHost(target.host))
      return nullptr;
    for (const auto& entry : m_noProxy)
      if (entry == "*" || noProxyMatches(entry, target))
        return nullptr;
    return &*proxy;
  }

  asio::awaitable<std::shared_ptr<BackendStream>> BackendTransport::connect(const BackendTarget& target,
                                                                            std::string& failure, bool& reused,
                                                                            bool pooled, const OutgoingProxy** viaProxy,
                                                                            BackendAlpn alpn)
  {
    const OutgoingProxy* proxy = proxyFor(target);
    if (viaProxy)
      *viaProxy = target.tls ? nullptr : proxy;
    reused = false;
    auto executor = co_await asio::this_coro::executor;
    if (pooled)
    {
      // A connection of another I/O context would wake that context's
      // thread at each of its operations: only this context's are taken.
      const auto& here = asio::query(executor, asio::execution::context);
      const PoolKey key(target);
      std::lock_guard lock(m_mutex);
      const auto found = m_idle.find(key.text());
      auto& idle = found != m_idle.end() ? found->second : m_idle[std::string(key.text())];
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = idle.size(); i-- > 0;)
      {
        if (&asio::query(idle[i].socket->get_executor(), asio::execution::context) != &here)
          continue;
        auto entry = std::move(idle[i]);
        idle.erase(idle.begin() + long(i));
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
    // The REST front end of this process, where the target is where it
    // listens: an in-process pair in place of a loopback TCP connection.
    if (!target.tls && !proxy)
      if (const int fd = restapi_frontend::connectInProcess(target.host, target.port); fd >= 0)
      {
        BackendStream::local::socket local(executor);
        boost::system::error_code ec;
        local.assign(BackendStream::local(), fd, ec);
        if (!ec)
        {
          // Room for several request body pieces of the proxy in the pair,
          // so that a piece's write completes at once instead of in turns
          // with the front end's reads (the system's limit may cap it).
          boost::system::error_code ignored;
          local.set_option(asio::socket_base::send_buffer_size(int(backendPairSendBuffer)), ignored);
          co_return std::make_shared<BackendStream>(std::move(local));
        }
        ::close(fd);
      }
    const BackendTarget& dialed = proxy ? proxy->address : target;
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

  void BackendTransport::release(const BackendTarget& target, std::shared_ptr<BackendStream> socket)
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

  asio::ssl::context& BackendTransport::tlsContext()
  {
    std::lock_guard lock(m_mutex);
    if (!m_tlsContext)
      m_tlsContext = newBackendTlsContext();
    return *m_tlsContext;
  }

  std::shared_ptr<BackendTransport> newBackendTransport(const backendTimeouts& timeouts)
  {
    return std::make_shared<BackendTransport>(timeouts);
  }
}
