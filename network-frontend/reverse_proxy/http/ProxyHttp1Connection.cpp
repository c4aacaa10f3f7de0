// reverse_proxy/http/ProxyHttp1Connection.cpp - the HTTP server's HTTP/1.x
// connections: request heads read within their bounds, handed to the
// handler with their bodies, answers written back, websocket upgrades
// handed to the bridge (the body reading and the deadlines are in
// ProxyHttp1Body.cpp).
#include <reverse_proxy/http/ProxyHttp1Connection.hpp>

#include <reverse_proxy/http/ProxyHttp1ConnectionPrivate.hpp>

#include <reverse_proxy/core/ProxyLimits.hpp>
#include <reverse_proxy/core/Settings.hpp>
#include <reverse_proxy/http/ProxyRouter.hpp>
#include <reverse_proxy/websocket/WsBridge.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <type_traits>

#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

namespace reverse_proxy::http1
{
  namespace
  {
    // A request head beyond either bound is answered 431: 64 KiB holds the
    // heads of every browser and client (their cookies included), and 100
    // fields are several times what any of them sends.
    constexpr uint32_t requestHeaderLimit = 64 * 1024;
    constexpr size_t requestFieldLimit = 100;

    // What may be served on a connection: a plain one may open with the
    // HTTP/2 preface (prior knowledge); inside TLS, HTTP/2 is served only
    // where the handshake negotiated "h2", and then nothing else.
    enum class Http2Allowed
    {
      May,
      Must,
      Never
    };
    Http2Allowed http2Allowed(tcp::socket&) { return Http2Allowed::May; }
    Http2Allowed http2Allowed(TlsStream& stream)
    {
      const unsigned char* protocol = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
      const bool h2 = length == 2 && protocol[0] == 'h' && protocol[1] == '2';
      return h2 ? Http2Allowed::Must : Http2Allowed::Never;
    }

    // After an answer that leaves the client's bytes unread, at most this
    // much of them is read and dropped, within this time, before the close.
    constexpr size_t lingerBytes = 8u << 20;
    constexpr auto lingerTime = std::chrono::seconds(2);
  } // namespace

  // The Date of an answer: the text changes once a second, so each
  // thread keeps the one it made last.
  std::string_view nowHttpDate()
  {
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct Made
    {
      time_t second = -1;
      char text[40] = {};
      size_t size = 0;
    };
    thread_local Made made;
    const time_t now = ::time(nullptr);
    if (now != made.second)
    {
      tm parts{};
      gmtime_r(&now, &parts);
      const int n = std::snprintf(made.text, sizeof made.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                  days[size_t(parts.tm_wday) % 7], parts.tm_mday, months[size_t(parts.tm_mon) % 12],
                                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
      made.size = n > 0 ? std::min(size_t(n), sizeof made.text - 1) : 0;
      made.second = now;
    }
    return std::string_view(made.text, made.size);
  }

  template <class Stream>
  void Http1Connection<Stream>::closeNow()
  {
    // A connection the bridge serves ends its websocket: a shutdown of
    // the socket fails the bridge's reads and writes.
    if (m_handedFd >= 0)
      ::shutdown(m_handedFd, SHUT_RDWR);
    if (m_closed)
      return;
    m_closed = true;
    m_timer.cancel();
    stopBodyTimer();
    closeLowest(lowest(*m_stream));
  }

  template <class Stream>
  void Http1Connection<Stream>::markIdle()
  {
    m_idleMark = IdleMark::make([weak = this->weak_from_this(), strand = m_strand] {
      asio::post(strand, [weak] {
        auto self = weak.lock();
        if (self && self->m_idleMark && self->m_idleMark->wasClosed())
          self->closeNow();
      });
    });
  }

  template <class Stream>
  void Http1Connection<Stream>::ended()
  {
    m_idleMark.reset();
    closeNow();
    if (m_handedFd >= 0)
    {
      ::close(m_handedFd);
      m_handedFd = -1;
    }
    m_server->listener().forgotConn(m_remote);
    m_server->removed(this);
  }

  template <class Stream>
  asio::awaitable<void> Http1Connection<Stream>::answerAndClose(unsigned status, std::string_view text)
  {
    disarm();
    m_linger = true;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    const auto reason = http::obsolete_reason(http::int_to_status(status));
    out.append(reason.data(), reason.size());
    const std::string body = std::to_string(status) + " " + std::string(text);
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n";
    out += body;
    boost::system::error_code ignored;
    co_await asio::async_write(*m_stream, asio::buffer(out), asio::redirect_error(use_awaitable, ignored));
  }

  template <class Stream>
  asio::awaitable<void> Http1Connection<Stream>::lingerBeforeClose()
  {
    disarm();
    stopBodyTimer();
    if (m_closed)
      co_return;
    tcp::socket& socket = lowest(*m_stream);
    // The answer is out; the end of our sending side tells the client no
    // more comes, while its bytes are still taken (for TLS, the records are
    // dropped unread).
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer limit(m_strand);
    limit.expires_after(lingerTime);
    limit.async_wait([self = this->shared_from_this()](boost::system::error_code waited) {
      if (!waited)
        self->closeNow();
    });
    auto block = std::make_unique_for_overwrite<char[]>(16384);
    size_t dropped = 0;
    while (!m_closed && dropped < lingerBytes)
    {
      const size_t n =
        co_await socket.async_read_some(asio::buffer(block.get(), 16384), asio::redirect_error(use_awaitable, ec));
      if (ec)
        break;
      dropped += n;
    }
    limit.cancel();
  }

  template <class Stream>
  bool Http1Connection<Stream>::bareLineFeedAhead()
  {
    const auto data = m_buffer.data();
    const std::string_view have(static_cast<const char*>(data.data()), data.size());
    for (size_t i = std::min(m_headScanned, have.size()); i < have.size(); ++i)
      if (have[i] == '\n' && (i == 0 || have[i - 1] != '\r'))
        return true;
    m_headScanned = have.size();
    return false;
  }

  template <class Stream>
  asio::awaitable<void> Http1Connection<Stream>::handToBridge(std::shared_ptr<wsBridge> bridge,
                                                              http::request<http::string_body> request)
  {
    tcp::socket& socket = lowest(*m_stream);
    m_handedFd = ::dup(socket.native_handle());
    // Idle from the server's view: its shutdown closes it at once.
    m_busy = false;
    if (m_closed || m_server->stopping())
      co_return;
    if constexpr (std::is_same_v<Stream, tcp::socket>)
    {
      boost::system::error_code ec;
      const auto protocol = socket.local_endpoint(ec).protocol();
      if (ec)
        co_return;
      const auto handle = socket.release(ec);
      if (ec)
        co_return;
      tcp::socket handed(m_strand, protocol, handle);
      co_await bridge->serveUpgrade(std::move(handed), std::move(request));
    }
    else
    {
      // The TLS session moves to the bridge; it runs on this strand.
      co_await bridge->serveUpgrade(std::move(*m_stream), m_strand, std::move(request));
    }
  }

  // Reads until the buffer holds `bytes` or no longer starts like the
  // HTTP/2 preface; false when the connection ended.
  template <class Stream>
  asio::awaitable<bool> Http1Connection<Stream>::isPrefaceAhead()
  {
    while (true)
    {
      const auto data = m_buffer.data();
      const std::string_view have(static_cast<const char*>(data.data()), data.size());
      const size_t n = std::min(have.size(), http2Preface.size());
      if (have.substr(0, n) != http2Preface.substr(0, n))
        co_return false;
      if (n == http2Preface.size())
        co_return true;
      boost::system::error_code ec;
      const size_t got =
        co_await m_stream->async_read_some(m_buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
      if (ec)
        co_return false;
      m_buffer.commit(got);
    }
  }

  template <class Stream>
  std::string Http1Connection<Stream>::bufferedText()
  {
    const auto data = m_buffer.data();
    std::string out(static_cast<const char*>(data.data()), data.size());
    m_buffer.consume(data.size());
    return out;
  }

  template <class Stream>
  asio::awaitable<void> Http1Connection<Stream>::run()
  {
    bool first = true;
    while (!m_closed && !m_closeAfter && !m_server->stopping())
    {
      // Between requests the connection may idle; the head itself has
      // the read-header limit per read and its total bound from its
      // first byte on.
      if (m_watching)
      {
        // The watch of the last request still reads: it brings the
        // next request's first bytes, or the end.
        arm(m_server->limits().idle);
        if (m_buffer.size() == 0)
          markIdle();
        while (m_watching)
        {
          m_watchSignal.expires_at(asio::steady_timer::time_point::max());
          boost::system::error_code ignored;
          co_await m_watchSignal.async_wait(asio::redirect_error(use_awaitable, ignored));
        }
        m_idleMark.reset();
      }
      if (m_watchFailed)
        break;
      if (m_buffer.size() == 0)
      {
        arm(first ? m_server->limits().readHeader : m_server->limits().idle);
        if (!first)
          markIdle();
        boost::system::error_code ec;
        co_await waitReadable(ec);
        m_idleMark.reset();
        if (ec)
          break;
        const size_t got =
          co_await m_stream->async_read_some(m_buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
        if (ec)
          break;
        m_buffer.commit(got);
        if (!first)
          arm(m_server->limits().readHeader);
      }
      // The head's bytes must keep coming, and the whole head must
      // come within its total bound however steadily they come.
      const auto headEnd = std::chrono::steady_clock::now() + m_server->limits().readHeaderTotal;
      auto armHead = [&] {
        const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(headEnd - std::chrono::steady_clock::now());
        arm(std::max(std::chrono::milliseconds(0), std::min(m_server->limits().readHeader, left)));
      };
      armHead();
      if (first)
      {
        first = false;
        const Http2Allowed http2 = http2Allowed(*m_stream);
        if (http2 != Http2Allowed::Never && co_await isPrefaceAhead())
        {
          disarm();
          co_await serveHttp2(m_server, *m_stream, bufferedText(), std::nullopt, m_tls, m_remote, &m_h2Stop);
          co_return;
        }
        if (m_closed || http2 == Http2Allowed::Must)
          break;
      }

      http::request_parser<http::buffer_body> parser;
      parser.header_limit(requestHeaderLimit);
      parser.body_limit(boost::none);
      boost::system::error_code ec;
      try
      {
        // Parsed from the buffer, read by hand: each read re-arms the
        // deadline.
        m_headScanned = 0;
        while (true)
        {
          if (m_buffer.size() > 0)
          {
            const size_t used = parser.put(m_buffer.data(), ec);
            m_buffer.consume(used);
            if (used > 0)
              m_headScanned = 0;
            if (ec == http::error::need_more)
            {
              ec = {};
              // The parser looks for the head's end as CR LF CR LF: a head
              // whose lines end in a bare LF would wait for it until the
              // time-out. It is malformed (400).
              if (bareLineFeedAhead())
              {
                ec = http::error::bad_line_ending;
                break;
              }
            }
            if (ec || parser.is_header_done())
              break;
          }
          armHead();
          const size_t got =
            co_await m_stream->async_read_some(m_buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
          if (ec == asio::error::eof)
          {
            if (parser.got_some())
              parser.put_eof(ec);
            else
              ec = http::error::end_of_stream;
            break;
          }
          if (ec)
            break;
          m_buffer.commit(got);
        }
      }
      catch (const std::length_error&)
      {
        // A field the parser's fields cannot hold.
        ec = http::error::header_limit;
      }
      catch (const std::exception&)
      {
        ec = http::error::bad_field;
      }
      disarm();
      if (!ec && std::distance(parser.get().begin(), parser.get().end()) > ptrdiff_t(requestFieldLimit))
        ec = http::error::header_limit;
      // A request's transfer codings must end in a single "chunked";
      // any other list leaves its length unknown (400), never read as
      // a request without body whose bytes would follow as the next.
      if (!ec && parser.get().count(http::field::transfer_encoding) > 0 && !parser.chunked())
        ec = http::error::bad_transfer_encoding;
      if (ec)
      {
        if (ec == http::error::header_limit)
          co_await answerAndClose(431, "Request Header Fields Too Large");
        else if (ec != asio::error::eof && ec != http::error::end_of_stream && !m_closed &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                 ec != asio::ssl::error::stream_truncated)
          co_await answerAndClose(400, "Bad Request");
        break;
      }

      ProxyRequest request;
      const auto& head = parser.get();
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      request.version = head.version();
      request.headers = head.base();
      request.setRemote(m_remote);
      request.tls = m_tls;
      if (parser.chunked())
        request.contentLength = std::nullopt;
      else
        request.contentLength = parser.content_length().value_or(0);
      if (!parser.keep_alive())
        m_closeAfter = true;

      if (const auto& bridge = m_server->webSocketBridge();
          bridge && isWsPath(percentDecodePath(request.rawPath()).value_or(std::string())))
      {
        // The bridge answers the upgrade (or refuses a request that is
        // none) on this connection; plain HTTP only where TLS is not
        // required, else the handler redirects as for any request.
        const SettingsPtr current = settingsSnapshot();
        if (m_tls || (current && !current->SSLEnabled))
        {
          co_await handToBridge(bridge, http::request<http::string_body>(head.base()));
          co_return;
        }
      }

      // Cleartext HTTP/2 by upgrade: a request without body asking for
      // "h2c" is answered on stream 1 of the new connection.
      const auto settings = head.base()["HTTP2-Settings"];
      if (!m_tls && request.contentLength == uint64_t(0) && headerHasToken(head.base(), "Upgrade", "h2c") &&
          head.base().count("HTTP2-Settings") == 1 && headerHasToken(head.base(), "Connection", "upgrade") &&
          headerHasToken(head.base(), "Connection", "HTTP2-Settings"))
      {
        H2Upgrade upgrade{request, std::string(settings)};
        upgrade.request.version = 20;
        upgrade.request.headers.erase(http::field::connection);
        upgrade.request.headers.erase(http::field::upgrade);
        upgrade.request.headers.erase("HTTP2-Settings");
        boost::system::error_code wrote;
        static constexpr std::string_view switching =
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
        co_await asio::async_write(*m_stream, asio::buffer(switching), asio::redirect_error(use_awaitable, wrote));
        if (wrote)
          break;
        co_await serveHttp2(m_server, *m_stream, bufferedText(), std::move(upgrade), m_tls, m_remote, &m_h2Stop);
        co_return;
      }

      const bool expectContinue = headerHasToken(head.base(), "Expect", "100-continue") &&
                                  request.contentLength != uint64_t(0) && head.version() >= 11;
      m_bodyStalled = false;
      m_pace.reset();
      if (!parser.is_done())
      {
        BodyPace pace = m_server->limits().bodyPace;
        if (requestCarriesToken(head.base()))
          pace.total.reset();
        m_pace.emplace(pace);
      }
      Body body(*this, parser, expectContinue);
      Writer writer(*this, request.method == "HEAD", head.version());
      m_busy = true;
      m_server->requestStarted();
      // An upgrade's bytes after its head belong to the tunnel.
      m_noWatch = !head.base()[http::field::upgrade].empty();
      m_bodyDone = parser.is_done();
      bool threw = false;
      try
      {
        co_await m_server->handler().serve(request, body, writer);
      }
      catch (const std::exception&)
      {
        threw = true;
        m_closeAfter = true;
      }
      if (!writer.headWritten() && !m_closed && !writer.clientGone())
      {
        // The handler wrote no answer: a broken body is the client's
        // fault (400); a body that stopped, or an answer left out on
        // purpose, ends the connection; anything else is ours (500).
        // Never a 200 the handler did not write.
        if (body.failure() == Body::Failure::Malformed)
          co_await answerAndClose(400, "Bad Request");
        else if (body.failure() == Body::Failure::Stalled)
          co_await answerAndClose(408, "Request Timeout");
        else if (body.failure() == Body::Failure::None && (threw || !writer.closeAsked()))
          co_await answerAndClose(500, "Internal Server Error");
        m_closeAfter = true;
      }
      m_goneHook = nullptr;
      m_server->requestEnded();
      m_busy = false;
      m_pace.reset();
      if (!writer.complete() || !body.complete())
        m_closeAfter = true;
      // An answer given before the whole body came: the client may still
      // be sending it.
      if (!body.complete() && body.failure() != Body::Failure::Transport &&
          body.failure() != Body::Failure::Malformed && !writer.clientGone())
        m_linger = true;
    }
    // (A watch that still reads owns the socket's reads; it ends with the
    // close.)
    if (m_linger && !m_closed && !m_watching)
      co_await lingerBeforeClose();
  }

  // The members defined here, for both streams.
  template void Http1Connection<tcp::socket>::closeNow();
  template void Http1Connection<tcp::socket>::ended();
  template asio::awaitable<void> Http1Connection<tcp::socket>::answerAndClose(unsigned, std::string_view);
  template asio::awaitable<void> Http1Connection<tcp::socket>::lingerBeforeClose();
  template bool Http1Connection<tcp::socket>::bareLineFeedAhead();
  template asio::awaitable<void> Http1Connection<tcp::socket>::handToBridge(std::shared_ptr<wsBridge>,
                                                                            http::request<http::string_body>);
  template asio::awaitable<bool> Http1Connection<tcp::socket>::isPrefaceAhead();
  template std::string Http1Connection<tcp::socket>::bufferedText();
  template asio::awaitable<void> Http1Connection<tcp::socket>::run();
  template void Http1Connection<TlsStream>::closeNow();
  template void Http1Connection<TlsStream>::ended();
  template asio::awaitable<void> Http1Connection<TlsStream>::answerAndClose(unsigned, std::string_view);
  template asio::awaitable<void> Http1Connection<TlsStream>::lingerBeforeClose();
  template bool Http1Connection<TlsStream>::bareLineFeedAhead();
  template asio::awaitable<void> Http1Connection<TlsStream>::handToBridge(std::shared_ptr<wsBridge>,
                                                                          http::request<http::string_body>);
  template asio::awaitable<bool> Http1Connection<TlsStream>::isPrefaceAhead();
  template std::string Http1Connection<TlsStream>::bufferedText();
  template asio::awaitable<void> Http1Connection<TlsStream>::run();
} // namespace reverse_proxy::http1

namespace reverse_proxy
{
  using http1::closeLowest;
  using http1::Http1Connection;
  using tcp = boost::asio::ip::tcp;

  void closeHanded(HandedConnection& connection)
  {
    if (auto* socket = std::get_if<tcp::socket>(&connection.stream))
      closeLowest(*socket);
    else if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&connection.stream); tls && *tls)
      closeLowest((*tls)->next_layer());
  }

  void startHttp1Connection(const std::shared_ptr<ProxyHttpServer>& server, std::unique_ptr<tcp::socket> stream,
                            std::string head, std::string remote)
  {
    auto connection = std::make_shared<Http1Connection<tcp::socket>>(server, std::move(stream), std::move(head),
                                                                     std::move(remote), false);
    server->added(connection);
    connection->start();
  }

  void startHttp1Connection(const std::shared_ptr<ProxyHttpServer>& server, std::unique_ptr<TlsStream> stream,
                            std::string head, std::string remote)
  {
    auto connection =
      std::make_shared<Http1Connection<TlsStream>>(server, std::move(stream), std::move(head), std::move(remote), true);
    server->added(connection);
    connection->start();
  }
} // namespace reverse_proxy
