/*
 * Holds one long GET request open against the REST API and turns its body into decoded JSON values
 * for the callbacks. connect() checks its inputs, lets open() dial, send the request and read the
 * response head, and then starts consume() for the body. Socket work runs on a strand, while
 * m_mutex guards the closed flag and the connection pointer that close() needs from other tasks.
 * Callbacks run without that mutex held. The bridge must be owned by a shared_ptr before connect()
 * is called.
 */
#include <reverse_proxy/websocket/NdjsonBridge.hpp>

#include <reverse_proxy/tls/BackendTls.hpp>

#include <reverse_proxy/backends/ProxyBackend.hpp>
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/websocket/NdjsonParser.hpp>

#include <restapi_frontend/base/JsonText.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>

namespace reverse_proxy
{
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  using tcp = asio::ip::tcp;

  namespace
  {
    /// Largest response head of the REST API that the stream accepts.
    constexpr uint32_t kNdjsonHeadLimit = 64 * 1024;

    bool ndjsonUnreserved(unsigned char c)
    {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_' || c == '~';
    }

    /// A header value must not end the header: a token holding a control
    /// character would add headers of its own to the request.
    bool ndjsonHeaderSafe(const std::string& value)
    {
      // Tab passes, being legal inside a header value; bytes from 0x80 up pass too, since they are
      // read as unsigned.
      for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
          return false;
      return true;
    }
  }

  /// The request's connection, on a strand of the proxy's I/O context, so
  /// that close() from a browser's task reaches the socket on its strand.
  class ndjsonBridge::D
  {
  public:
    D() : strand(asio::make_strand(proxyIo())), socket(tcp::socket(strand)) {}
    asio::strand<asio::io_context::executor_type> strand;
    /// Made for an "https" REST base address; outlives the socket.
    std::unique_ptr<asio::ssl::context> tlsContext;
    BackendStream socket;
    // Reading the response head may already pull in the start of the body, so consume() must go on
    // with this same buffer or lose those bytes.
    beast::flat_buffer buffer;
    // Empty until open() has sent the request; from then on it carries the parse state from the
    // head into the body.
    std::optional<beast::http::response_parser<beast::http::buffer_body>> parser;
  };

  ndjsonBridge::ndjsonBridge(std::string url, std::string canvasID, std::string token, ndjsonBridgeEvents events)
    : m_url(std::move(url)), m_canvasID(std::move(canvasID)), m_token(std::move(token)), m_events(std::move(events))
  {
  }

  ndjsonBridge::~ndjsonBridge() = default;

  std::string ndjsonBridge::subscriptionTarget(const std::string& basePath, const std::string& canvasID)
  {
    std::string target = basePath;
    // Trailing slashes go so that a base path "/" or "/api/" does not produce a double slash.
    while (!target.empty() && target.back() == '/')
      target.pop_back();
    target += "/api/v1/canvases/";
    static constexpr char hex[] = "0123456789ABCDEF";
    // Escaping "/" and "?" keeps an id from changing the path or query: "a/b" becomes "a%2Fb".
    for (unsigned char c : canvasID)
    {
      if (ndjsonUnreserved(c))
        target += char(c);
      else
      {
        target += '%';
        target += hex[c >> 4];
        target += hex[c & 15];
      }
    }
    target += "/widgets?subscribe=true&annotations=1";
    return target;
  }

  asio::awaitable<std::optional<std::string>> ndjsonBridge::connect()
  {
    const auto base = parseBackendURL(m_url);
    if (!base)
      co_return base.error();
    if (!ndjsonHeaderSafe(m_token))
      co_return std::string("token holds a control character");

    // Storing the connection and testing the closed flag under one lock leaves no gap: either
    // close() finds the connection and closes its socket, or connect() sees the flag and stops
    // without a request, an error or an onClose.
    auto d = std::make_shared<D>();
    {
      std::lock_guard lock(m_mutex);
      if (m_closed)
        co_return std::nullopt;
      m_d = d;
    }
    // Everything on the socket runs on its strand; the caller's task waits.
    auto sent = co_await asio::co_spawn(d->strand, open(d, *base), asio::use_awaitable);

    if (sent)
    {
      // Posted because this coroutine runs on the caller's executor, not on the strand that owns
      // the socket. The captured pointer keeps the connection alive until then.
      asio::post(d->strand, [d] {
        boost::system::error_code ignored;
        d->socket.close(ignored);
      });
      co_return sent;
    }
    // A refusal such as 401 is not returned as an error text: it goes out through onError, then
    // onClose, and connect() returns nullopt. Only a failure before the head was read comes back
    // as text.
    const unsigned status = d->parser->get().result_int();
    if (status < 200 || status > 299)
    {
      asio::post(d->strand, [d] {
        boost::system::error_code ignored;
        d->socket.close(ignored);
      });
      fireError("Upstream returned non-2xx for canvas " + m_canvasID);
      fireClose();
      co_return std::nullopt;
    }
    // Set before consume() starts, so accepted() is already true when the first value is
    // delivered.
    m_accepted = true;
    asio::co_spawn(d->strand, consume(d), asio::detached);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> ndjsonBridge::open(std::shared_ptr<D> d, BackendTarget base)
  {
    // A member coroutine with its arguments by value: GCC 12 frees the
    // captures of a lambda coroutine twice.
    auto self = shared_from_this();
    boost::system::error_code error;
    tcp::resolver resolver(d->strand);
    const auto endpoints = co_await resolver.async_resolve(base.host, std::to_string(base.port),
                                                           asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return "dial tcp " + base.host + ":" + std::to_string(base.port) + ": " + error.message();
    co_await asio::async_connect(d->socket.lowest(), endpoints, asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return "dial tcp " + base.host + ":" + std::to_string(base.port) + ": " + error.message();
    if (base.tls)
    {
      // The REST API's certificate is checked against the trusted roots
      // for its host before the token is sent.
      d->tlsContext = newBackendTlsContext();
      // TLS starts only on the connected socket, and the request is written after the handshake; a
      // failure in between returns before the token has left.
      auto& tls = d->socket.startTls(*d->tlsContext);
      if (!prepareBackendTls(tls.native_handle(), base.host))
        co_return "tls handshake with " + base.host + ":" + std::to_string(base.port) + ": bad host name";
      co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
      if (error)
        co_return "tls handshake with " + base.host + ":" + std::to_string(base.port) + ": " + error.message();
    }

    beast::http::request<beast::http::empty_body> request(beast::http::verb::get,
                                                          subscriptionTarget(base.path, m_canvasID), 11);
    request.set(beast::http::field::host, base.host + ":" + std::to_string(base.port));
    request.set("Private-Token", m_token);
    request.set(beast::http::field::accept, "application/x-ndjson");
    co_await beast::http::async_write(d->socket, request, asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return "write request: " + error.message();

    d->parser.emplace();
    d->parser->header_limit(kNdjsonHeadLimit);
    // Beast limits a response body by default, which would break off a subscription that runs for
    // long enough; the parser's line bound limits memory instead.
    d->parser->body_limit(boost::none);
    // Reads the head alone; the body may never end, so consume() takes it piece by piece.
    co_await beast::http::async_read_header(d->socket, d->buffer, *d->parser,
                                            asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return "read response: " + error.message();
    co_return std::nullopt;
  }

  asio::awaitable<void> ndjsonBridge::consume(std::shared_ptr<D> d)
  {
    auto self = shared_from_this();
    // Runs inside feed(), on the strand, once for each complete line. A line that does not decode
    // is skipped and the stream goes on.
    ndjsonParser lines([this](std::string_view line) {
      auto value = restapi_frontend::parseJson(line);
      if (!value)
        return;
      if (value->is_object())
      {
        const auto msg = value->find("msg");
        if (msg != value->end() && msg->is_string() && msg->get_ref<const std::string&>() == "Invalid token")
        {
          fireError("Invalid token");
          return;
        }
      }
      {
        // Tested for each line, so after a close() the remaining lines of the same chunk are
        // dropped. The lock ends before onMessage, which may therefore call close() itself.
        std::lock_guard lock(m_mutex);
        if (m_closed)
          return;
      }
      if (m_events.onMessage)
        m_events.onMessage(*value);
    });
    std::array<char, kNdjsonChunkBytes> chunk;
    while (!d->parser->is_done())
    {
      // The size goes in as the room available and comes back as the room left, so it has to be
      // set anew for each read.
      auto& body = d->parser->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      boost::system::error_code error;
      co_await beast::http::async_read_some(d->socket, d->buffer, *d->parser,
                                            asio::redirect_error(asio::use_awaitable, error));
      // need_buffer only says that the chunk is full; treated as a failure it would end a healthy
      // stream.
      if (error == beast::http::error::need_buffer)
        error = {};
      // With 384 bytes of room left, 16384 - 384 = 16000 bytes arrived. They are fed before the
      // error is looked at, so data that came with a failing read still counts.
      const size_t got = chunk.size() - d->parser->get().body().size;
      if (got > 0 && !lines.feed(std::string_view(chunk.data(), got)))
      {
        proxyLogger().logError("ndjsonBridge::consume # a line of the stream of canvas %q exceeds %v bytes; "
                               "the stream ends",
                               m_canvasID, kMaxNdjsonLineBytes);
        break;
      }
      if (error)
        break;
    }
    boost::system::error_code ignored;
    // Already on the strand, so the socket is closed directly. The loop's exits all meet here: end
    // of body, read error, overlong line and a close() from outside.
    d->socket.close(ignored);
    fireClose();
  }

  void ndjsonBridge::fireError(const std::string& error)
  {
    {
      std::lock_guard lock(m_mutex);
      if (m_closed)
        return;
    }
    if (m_events.onError)
      m_events.onError(error);
  }

  void ndjsonBridge::fireClose()
  {
    // fireClose() is public and may be called from several places; the once flag lets one call
    // through. Unlike fireError(), it still reports after close().
    std::call_once(m_closeOnce, [this] {
      if (m_events.onClose)
        m_events.onClose();
    });
  }

  void ndjsonBridge::close()
  {
    std::shared_ptr<D> d;
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
      d = m_d;
    }
    if (!d)
      return;
    // Closing the socket makes its pending operation fail, which is how a waiting open() or
    // consume() gets to its end.
    asio::post(d->strand, [d] {
      boost::system::error_code ignored;
      d->socket.close(ignored);
    });
  }
}
