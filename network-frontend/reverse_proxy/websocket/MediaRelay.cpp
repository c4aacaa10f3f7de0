/*
 * Carries text messages both ways between one browser connection and a media server. connect()
 * runs open() on the strand, then starts one drain() for writing and one readLoop() for reading.
 * send() only queues a payload and starts a new drain when none is running. The coroutines share
 * the state object by shared_ptr, so it lasts as long as the last of them. The relay itself must
 * be owned by a shared_ptr, because readLoop() calls shared_from_this().
 */
#include <reverse_proxy/websocket/MediaRelay.hpp>

#include <reverse_proxy/core/RunContext.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <mutex>

namespace reverse_proxy
{
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = asio::ip::tcp;

  namespace
  {
    /// Largest message read from the media server.
    constexpr size_t kMediaReadLimit = 32768;
    /// Payloads that may wait for the media server before more are dropped.
    constexpr size_t kMediaMaxPending = 1024;

    // The port stays text because the resolver takes it so; the target holds path and query and
    // begins with "/" in each case.
    struct mediaAddress
    {
      std::string host;
      std::string port;
      std::string target;
    };

    std::optional<mediaAddress> mediaParse(std::string_view url)
    {
      if (!url.starts_with("ws://"))
        return std::nullopt;
      url.remove_prefix(5);
      const size_t slash = url.find_first_of("/?");
      std::string_view authority = url.substr(0, slash);
      mediaAddress address;
      address.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
      if (address.target.starts_with('?'))
        address.target.insert(0, "/");
      // The last colon starts a port only if no "]" follows it: "[::1]" keeps its colons and gets
      // port 80, while "[::1]:9000" splits into "[::1]" and "9000".
      const size_t colon = authority.rfind(':');
      if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos)
      {
        address.port = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
      }
      else
        address.port = "80";
      if (authority.starts_with('[') && authority.ends_with(']'))
        authority = authority.substr(1, authority.size() - 2);
      if (authority.empty())
        return std::nullopt;
      address.host = std::string(authority);
      return address;
    }
  }

  std::string buildMediaURL(std::string_view base, std::string_view peerID)
  {
    std::string url(base);
    url += base.find('?') == std::string_view::npos ? '?' : '&';
    url += "peerId=";
    static constexpr char hex[] = "0123456789ABCDEF";
    // Bytes are read as unsigned so that those from 0x80 up give valid indexes into the hex table.
    // The id "a b/1" becomes "a+b%2F1", since "/" is 0x2F.
    for (unsigned char c : peerID)
    {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~')
        url += char(c);
      else if (c == ' ')
        url += '+';
      else
      {
        url += '%';
        url += hex[c >> 4];
        url += hex[c & 15];
      }
    }
    return url;
  }

  /// The connection and its state, touched only on the relay's strand
  /// except `closed`, `open` and `pending`, which send() and close() reach
  /// from the browser's task under `mutex`.
  class mediaRelay::D
  {
  public:
    D() : strand(asio::make_strand(proxyIo())), ws(strand) {}
    // Declared before the websocket, which is constructed from it; members are initialised in
    // declaration order.
    asio::strand<asio::io_context::executor_type> strand;
    websocket::stream<tcp::socket> ws;
    std::mutex mutex;
    std::deque<std::string> pending;
    bool open = false;
    bool closed = false;
    // True while a drain() is running. It is changed under `mutex` as well, and it keeps writes
    // single, since Beast allows only one outstanding async_write on a stream.
    bool writing = false;
  };

  mediaRelay::mediaRelay(std::string url, std::string peerID, std::function<void(std::string)> onDownstream,
                         std::function<void()> onUpstreamClose)
    : m_url(std::move(url)),
      m_peerID(std::move(peerID)),
      m_onDownstream(std::move(onDownstream)),
      m_onUpstreamClose(std::move(onUpstreamClose)),
      m_d(std::make_shared<D>())
  {
  }

  mediaRelay::~mediaRelay() = default;

  asio::awaitable<std::optional<std::string>> mediaRelay::connect()
  {
    auto failed = co_await asio::co_spawn(m_d->strand, open(m_d), asio::use_awaitable);
    if (failed)
      co_return failed;
    {
      // The first drain takes what waited; send() starts later ones.
      std::lock_guard lock(m_d->mutex);
      m_d->open = true;
      // Set under the same lock as `open`: a send() that saw `open` without `writing` would start
      // a second drain and overlap two writes.
      m_d->writing = true;
    }
    asio::co_spawn(m_d->strand, drain(m_d), asio::detached);
    asio::co_spawn(m_d->strand, readLoop(m_d), asio::detached);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> mediaRelay::open(std::shared_ptr<D> d)
  {
    const auto address = mediaParse(m_url);
    if (!address)
      co_return "unsupported media server address (only ws://host[:port]/path is served)";
    // redirect_error puts each step's failure in this code instead of throwing, so every failure
    // leaves as a returned text.
    boost::system::error_code error;
    tcp::resolver resolver(d->strand);
    const auto endpoints =
      co_await resolver.async_resolve(address->host, address->port, asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return "dial " + address->host + ": " + error.message();
    co_await asio::async_connect(d->ws.next_layer(), endpoints, asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return "dial " + address->host + ": " + error.message();
    // A longer message makes async_read fail, which ends readLoop() and with it the relay's
    // reading.
    d->ws.read_message_max(kMediaReadLimit);
    co_await d->ws.async_handshake(address->host + ":" + address->port, address->target,
                                   asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return "websocket handshake: " + error.message();
    d->ws.text(true);
    co_return std::nullopt;
  }

  // Never waits and reports nothing back: a payload is dropped when the relay is closed or 1024
  // already wait. The one being written no longer counts, as drain() takes it off the queue first.
  void mediaRelay::send(std::string payload)
  {
    bool start = false;
    {
      std::lock_guard lock(m_d->mutex);
      if (m_d->closed || m_d->pending.size() >= kMediaMaxPending)
        return;
      m_d->pending.push_back(std::move(payload));
      if (m_d->open && !m_d->writing)
        start = m_d->writing = true;
    }
    if (start)
      asio::co_spawn(m_d->strand, drain(m_d), asio::detached);
  }

  // Finding the queue empty and clearing `writing` happen under one lock. A concurrent send() thus
  // either adds its payload in time for this loop or sees `writing` false and starts a new drain,
  // so no payload is left lying.
  asio::awaitable<void> mediaRelay::drain(std::shared_ptr<D> d)
  {
    for (;;)
    {
      std::string payload;
      {
        std::lock_guard lock(d->mutex);
        if (d->pending.empty() || d->closed)
        {
          d->writing = false;
          co_return;
        }
        // Moved to a local because the buffer must stay valid until async_write completes, and
        // because the lock must not be held across co_await.
        payload = std::move(d->pending.front());
        d->pending.pop_front();
      }
      boost::system::error_code ignored;
      co_await d->ws.async_write(asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  asio::awaitable<void> mediaRelay::readLoop(std::shared_ptr<D> d)
  {
    // Keeps the relay alive while the loop uses its callbacks; drain() needs no such hold, as it
    // touches only the shared state.
    auto self = shared_from_this();
    for (;;)
    {
      beast::flat_buffer buffer;
      boost::system::error_code error;
      co_await d->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
      if (error)
        break;
      if (m_onDownstream)
        m_onDownstream(beast::buffers_to_string(buffer.data()));
    }
    // The flag is copied so that the callback runs without the mutex; a callback that called
    // send() or close() would otherwise lock it twice.
    bool closedHere = false;
    {
      std::lock_guard lock(d->mutex);
      closedHere = d->closed;
    }
    if (!closedHere && m_onUpstreamClose)
      m_onUpstreamClose();
  }

  // Marks the relay closed before anything else, so a running drain stops at its next turn and
  // readLoop() ends without reporting. If the handshake has not completed there is no websocket to
  // close, and only the flag is set.
  void mediaRelay::close()
  {
    bool wasOpen = false;
    {
      std::lock_guard lock(m_d->mutex);
      m_d->closed = true;
      m_d->pending.clear();
      wasOpen = m_d->open;
    }
    if (!wasOpen)
      return;
    // The state is a parameter, which the coroutine frame keeps; a capture would die with the
    // temporary lambda. Spawning on the strand keeps the close from racing with reads and writes
    // on the stream.
    asio::co_spawn(
      m_d->strand,
      [](std::shared_ptr<D> d) -> asio::awaitable<void> {
        boost::system::error_code ignored;
        co_await d->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ignored));
      }(m_d),
      asio::detached);
  }
}
