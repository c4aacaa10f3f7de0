// reverse_proxy/ProxyBackend.cpp - the backend proxies and their shared
// connection pool.
#include <reverse_proxy/ProxyBackend.hpp>

#include <interop/ProxyCredential.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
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

    std::string headText(const http::fields& fields)
    {
      std::string out;
      for (const auto& field : fields)
      {
        out.append(field.name_string().data(), field.name_string().size());
        out += ": ";
        out.append(field.value().data(), field.value().size());
        out += "\r\n";
      }
      return out;
    }

    // The pooled socket still open and without stray bytes.
    bool stillUsable(tcp::socket& socket)
    {
      char probe;
      const ssize_t got = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // The connection to a backend's tunnel or answer, as RawStream.
    class BackendRawStream : public RawStream
    {
    public:
      BackendRawStream(std::shared_ptr<tcp::socket> socket, std::string pending)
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
        if (ec == asio::error::eof)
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
      std::shared_ptr<tcp::socket> m_socket;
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
  }

  class BackendTransport
  {
  public:
    explicit BackendTransport(const backendTimeouts& timeouts) : timeouts(timeouts) {}

    // A pooled connection to `target`, or a new one (nullptr and the reason
    // when it cannot be made).
    asio::awaitable<std::shared_ptr<tcp::socket>> connect(const BackendTarget& target, std::string& failure,
                                                          bool& reused)
    {
      const std::string key = target.host + target.portSuffix();
      reused = false;
      {
        std::lock_guard lock(m_mutex);
        auto& idle = m_idle[key];
        const auto now = std::chrono::steady_clock::now();
        while (!idle.empty())
        {
          auto entry = std::move(idle.back());
          idle.pop_back();
          --m_idleCount;
          if (now - entry.since < backendIdleTimeout && stillUsable(*entry.socket))
          {
            reused = true;
            co_return entry.socket;
          }
          boost::system::error_code ignored;
          entry.socket->close(ignored);
        }
      }
      auto executor = co_await asio::this_coro::executor;
      tcp::resolver resolver(executor);
      boost::system::error_code ec;
      const auto endpoints = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                             asio::redirect_error(use_awaitable, ec));
      if (ec)
      {
        failure = interop::format("dial tcp %v:%v: %v", target.host, target.port, ec.message());
        co_return nullptr;
      }
      auto socket = std::make_shared<tcp::socket>(executor);
      asio::steady_timer dial(executor, backendDialTimeout);
      bool dialTimedOut = false;
      dial.async_wait([&dialTimedOut, socket](boost::system::error_code waited) {
        if (waited)
          return;
        dialTimedOut = true;
        boost::system::error_code ignored;
        socket->close(ignored);
      });
      co_await asio::async_connect(*socket, endpoints, asio::redirect_error(use_awaitable, ec));
      dial.cancel();
      if (ec)
      {
        failure = interop::format("dial tcp %v:%v: %v", target.host, target.port,
                                  dialTimedOut ? std::string("i/o timeout") : ec.message());
        co_return nullptr;
      }
      socket->set_option(tcp::no_delay(true), ec);
      socket->set_option(asio::socket_base::keep_alive(true), ec);
      co_return socket;
    }

    void release(const BackendTarget& target, std::shared_ptr<tcp::socket> socket)
    {
      std::lock_guard lock(m_mutex);
      auto& idle = m_idle[target.host + target.portSuffix()];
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
    struct Idle
    {
      std::shared_ptr<tcp::socket> socket;
      std::chrono::steady_clock::time_point since;
    };
    std::mutex m_mutex;
    std::map<std::string, std::deque<Idle>> m_idle;
    size_t m_idleCount = 0;
  };

  std::shared_ptr<BackendTransport> newBackendTransport(const backendTimeouts& timeouts)
  {
    return std::make_shared<BackendTransport>(timeouts);
  }

  std::expected<BackendTarget, std::string> parseBackendURL(std::string_view url)
  {
    const std::string text(url);
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
      return std::unexpected(interop::format("parse %q: missing protocol scheme", text));
    std::string schemeName(url.substr(0, scheme));
    std::transform(schemeName.begin(), schemeName.end(), schemeName.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (schemeName != "http")
      return std::unexpected(interop::format("parse %q: unsupported protocol scheme %q", text, schemeName));
    std::string_view rest = url.substr(scheme + 3);
    const size_t hostEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, hostEnd);
    rest = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);
    BackendTarget target;
    std::string_view portText;
    if (authority.starts_with('['))
    {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos)
        return std::unexpected(interop::format("parse %q: missing ']' in host", text));
      target.host = std::string(authority.substr(1, close - 1));
      if (close + 1 < authority.size())
      {
        if (authority[close + 1] != ':')
          return std::unexpected(interop::format("parse %q: invalid port", text));
        portText = authority.substr(close + 2);
      }
    }
    else
    {
      const size_t colon = authority.rfind(':');
      target.host = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos)
        portText = authority.substr(colon + 1);
    }
    if (target.host.empty())
      return std::unexpected(interop::format("parse %q: missing host", text));
    if (!portText.empty())
    {
      unsigned port = 0;
      const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
      if (error != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return std::unexpected(interop::format("parse %q: invalid port %q", text, std::string(portText)));
      target.port = uint16_t(port);
    }
    const size_t fragment = rest.find('#');
    rest = rest.substr(0, fragment);
    const size_t question = rest.find('?');
    target.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos)
      target.query = std::string(rest.substr(question + 1));
    return target;
  }

  std::string joinBackendTarget(const BackendTarget& target, std::string_view rawPath, std::string_view rawQuery)
  {
    std::string path;
    if (target.path.empty())
      path = rawPath;
    else if (rawPath.empty())
      path = target.path;
    else
    {
      const bool slashA = target.path.ends_with('/');
      const bool slashB = rawPath.starts_with('/');
      if (slashA && slashB)
        path = target.path + std::string(rawPath.substr(1));
      else if (!slashA && !slashB)
        path = target.path + "/" + std::string(rawPath);
      else
        path = target.path + std::string(rawPath);
    }
    if (path.empty())
      path = "/";
    std::string query;
    if (target.query.empty() || rawQuery.empty())
      query = target.query + std::string(rawQuery);
    else
      query = target.query + "&" + std::string(rawQuery);
    return query.empty() ? path : path + "?" + query;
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

    const std::string logTarget = request.method + " " + request.target;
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
    const std::string head = request.method + " " + joinBackendTarget(m_target, request.rawPath(), request.rawQuery()) +
                             " HTTP/1.1\r\n" + headText(headers) + "\r\n";

    std::shared_ptr<tcp::socket> socket;
    bool reused = false;
    bool headTimedOut = false;
    bool keep = false;
    asio::steady_timer deadline(executor);
    asio::steady_timer headTimer(executor);
    try
    {
      std::string dialFailure;
      socket = co_await m_transport->connect(m_target, dialFailure, reused);
      if (!socket)
        failed(BackendError::Kind::Other, dialFailure);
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
        co_await asio::async_write(*socket, asio::buffer(head), use_awaitable);
        if (hasBody)
        {
          // Not zeroed: every byte is written before it is read.
          Block block(backendBlock);
          while (true)
          {
            size_t n = 0;
            try
            {
              n = co_await exchange.body.read(asio::buffer(block.data(), block.size()));
            }
            catch (const boost::system::system_error&)
            {
              // The client's body failed: the client is gone.
              context.end(RequestContext::End::ClientGone);
              throw;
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
              co_await asio::async_write(*socket, parts, use_awaitable);
            }
            else
              co_await asio::async_write(*socket, asio::buffer(block.data(), n), use_awaitable);
          }
          if (chunkedBody)
            co_await asio::async_write(*socket, asio::buffer("0\r\n\r\n", 5), use_awaitable);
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
        if (m_transport->timeouts.responseHeader)
        {
          headTimer.expires_after(*m_transport->timeouts.responseHeader);
          headTimer.async_wait([&headTimedOut, socket](boost::system::error_code waited) {
            if (waited)
              return;
            headTimedOut = true;
            boost::system::error_code ignored;
            socket->close(ignored);
          });
        }
        boost::system::error_code ec;
        // Interim answers (100 Continue and the like) are skipped, except
        // the 101 of an upgrade.
        while (true)
        {
          freshParser();
          co_await http::async_read_header(*socket, buffer, *parser, asio::redirect_error(use_awaitable, ec));
          if (ec)
            break;
          const unsigned status = parser->get().result_int();
          if (status >= 200 || status == 101)
            break;
        }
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
            // Not zeroed: every byte is written before it is read.
            Block block(backendBlock);
            while (!parser->is_done())
            {
              parser->get().body().data = block.data();
              parser->get().body().size = block.size();
              co_await http::async_read_some(*socket, buffer, *parser, asio::redirect_error(use_awaitable, ec));
              if (ec == http::error::need_buffer)
                ec = {};
              if (ec)
                break;
              const size_t n = block.size() - parser->get().body().size;
              if (n > 0)
                co_await exchange.writer.writeBody(asio::buffer(block.data(), n));
            }
            if (ec)
              failed(BackendError::Kind::Other, ec.message());
          }
          if (!failure)
          {
            co_await exchange.writer.finish();
            keep = parser->keep_alive() && parser->is_done();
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
      (void)backendErrorAnswer(m_name, logTarget, *failure, m_ctx->cancelled());
      exchange.writer.closeAfter();
      co_return;
    }
    const auto answer = backendErrorAnswer(m_name, logTarget, *failure, m_ctx->cancelled());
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
