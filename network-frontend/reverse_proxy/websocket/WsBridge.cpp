#include <reverse_proxy/websocket/WsBridge.hpp>

#include <reverse_proxy/admission/EpisodeLog.hpp>
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/websocket/MediaRelay.hpp>

#include <interop/Format.hpp>
#include <restapi_frontend/base/JsonText.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <reverse_proxy/core/TlsStream.hpp>

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <vector>

namespace reverse_proxy
{
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = asio::ip::tcp;

  namespace
  {
    constexpr uint32_t kWsHeadLimit = 64 * 1024;

    /// One message of the browser, as far as the bridge reads it.
    struct wsBrowserMessage
    {
      std::string action;
      std::string canvasId;
      std::string token;
      std::string peerId;
      /// The raw JSON text of "payload"; empty when absent or null.
      std::string payload;
    };

    /// Reads the text members the bridge uses; a member of another type
    /// makes the message malformed, as does a value that is not an object.
    std::optional<wsBrowserMessage> wsDecode(std::string_view text)
    {
      const auto value = restapi_frontend::parseJson(text);
      if (!value || !value->is_object())
        return std::nullopt;
      wsBrowserMessage message;
      const std::pair<const char*, std::string*> members[] = {
        {"action", &message.action}, {"canvasId", &message.canvasId}, {"token", &message.token}};
      for (const auto& [name, field] : members)
      {
        const auto found = value->find(name);
        if (found == value->end() || found->is_null())
          continue;
        if (!found->is_string())
          return std::nullopt;
        *field = found->get<std::string>();
      }
      if (const auto peer = value->find("peerId"); peer != value->end() && !peer->is_null())
      {
        if (!peer->is_string())
          return std::nullopt;
        message.peerId = peer->get<std::string>();
      }
      if (const auto payload = value->find("payload"); payload != value->end() && !payload->is_null())
      {
        auto text = restapi_frontend::encodeJson(*payload);
        if (!text)
          return std::nullopt;
        message.payload = std::move(*text);
      }
      return message;
    }
  }

  nlohmann::json wsErrorMessage(std::string_view text) { return {{"message", std::string(text)}, {"type", "error"}}; }

  namespace
  {
    /// A connection as the server-wide budget sees it.
    class wsQueueHolder
    {
    public:
      virtual ~wsQueueHolder() = default;
      [[nodiscard]] virtual size_t queuedBytes() = 0;
      /// Closes the connection and drops its queue.
      virtual void closeOverBudget() = 0;
    };

    EpisodeLog& wsStuckLog()
    {
      static EpisodeLog* const log = new EpisodeLog("wsConn::send # Closing websockets whose browser does not read");
      return *log;
    }

    EpisodeLog& wsBudgetLog()
    {
      static EpisodeLog* const log = new EpisodeLog(
        "wsConn::send # Closing the websockets that hold the most: the queued websocket output passed its budget");
      return *log;
    }

    /// Every open connection of the bridge, for the budget to find those
    /// that hold the most. Both live as long as the process: a connection
    /// that an I/O thread still ends while the process exits must not find
    /// them destroyed by the exit's destructors.
    std::mutex& gWsHoldersMutex = *new std::mutex;
    std::list<std::weak_ptr<wsQueueHolder>>& gWsHolders = *new std::list<std::weak_ptr<wsQueueHolder>>;

    /// While the shared texts alive pass `budget`, closes the connection
    /// that holds the most, a bounded number of them per call.
    void enforceWsBudget(int64_t budget)
    {
      for (int closed = 0; closed < 256 && wsSharedText::total() > budget; ++closed)
      {
        // Copied first: a connection's last reference may end here, and
        // its destructor takes the registry's lock.
        std::vector<std::weak_ptr<wsQueueHolder>> holders;
        {
          std::lock_guard lock(gWsHoldersMutex);
          holders.assign(gWsHolders.begin(), gWsHolders.end());
        }
        std::shared_ptr<wsQueueHolder> largest;
        size_t most = 0;
        for (const auto& weak : holders)
          if (auto holder = weak.lock())
            if (const size_t bytes = holder->queuedBytes(); bytes > most)
            {
              most = bytes;
              largest = std::move(holder);
            }
        if (!largest)
          return;
        wsBudgetLog().count(interop::format("one held %v bytes, %v queued in all", most, wsSharedText::total()));
        largest->closeOverBudget();
      }
    }
  }

  /// One browser connection: the room sink whose writes go out through a
  /// bounded queue drained on the connection's strand, so that rooms (on
  /// their own tasks) never touch the websocket themselves.
  ///
  /// `Next` is the connection's byte stream (plain, or TLS whose handshake
  /// is done); `executor` the connection's strand, where every operation on
  /// the websocket runs.
  template <class Next>
  class wsConnOf : public wsClientSink, public wsQueueHolder, public std::enable_shared_from_this<wsConnOf<Next>>
  {
  public:
    wsConnOf(Next next, asio::any_io_executor executor, int64_t budget)
      : ws(std::move(next)), m_executor(std::move(executor)), m_budget(budget)
    {
    }

    ~wsConnOf() override
    {
      if (!m_registered)
        return;
      std::lock_guard lock(gWsHoldersMutex);
      gWsHolders.erase(m_registration);
    }

    /// Makes the connection known to the server-wide budget.
    void registerHolder()
    {
      std::lock_guard lock(gWsHoldersMutex);
      m_registration = gWsHolders.insert(gWsHolders.end(), this->weak_from_this());
      m_registered = true;
    }

    void send(const nlohmann::json& event) override
    {
      auto text = restapi_frontend::encodeJson(event);
      if (text)
        sendShared(std::make_shared<const wsSharedText>(std::move(*text)));
    }

    void sendShared(const wsSharedTextPtr& text, bool sameBurst = false) override
    {
      // The first message of an idle queue starts the writes on the
      // connection's strand: one plain handler, no task of its own, so a
      // room's event costs each member one hand-over and its writes.
      if (enqueue(text, sameBurst))
        asio::post(m_executor, [self = this->shared_from_this()] { self->writeNext(); });
      if (wsSharedText::total() > m_budget)
        enforceWsBudget(m_budget);
    }

    /// Queues one message; true when a drain is to be started.
    bool enqueue(const wsSharedTextPtr& text, bool sameBurst)
    {
      std::lock_guard lock(m_mutex);
      if (m_dead)
        return false;
      // Stuck: what waited before this event is past the bound. The items
      // of one value are not checked one by one: the burst goes whole.
      if (!sameBurst && m_queuedBytes > kWsMaxQueuedBytes)
      {
        wsStuckLog().count(interop::format("one had %v messages, %v bytes waiting", m_queue.size(), m_queuedBytes));
        dropLocked();
        return false;
      }
      m_queuedBytes += text->text().size() + kWsQueuedMessageCost;
      m_queue.push_back(text);
      if (m_writing)
        return false;
      m_writing = true;
      return true;
    }

    /// Stops writing; what is queued is dropped.
    void end()
    {
      std::lock_guard lock(m_mutex);
      m_dead = true;
      m_queue.clear();
      m_queuedBytes = 0;
    }

    // wsQueueHolder
    size_t queuedBytes() override
    {
      std::lock_guard lock(m_mutex);
      return m_dead ? 0 : m_queuedBytes;
    }

    void closeOverBudget() override
    {
      std::lock_guard lock(m_mutex);
      if (!m_dead)
        dropLocked();
    }

    websocket::stream<Next> ws;

  private:
    // The connection is closed: the queue goes at once (its share of the
    // budget with it), the socket on the connection's strand.
    void dropLocked()
    {
      m_dead = true;
      m_queue.clear();
      m_queuedBytes = 0;
      asio::post(m_executor, [self = this->shared_from_this()] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(self->ws).shutdown(tcp::socket::shutdown_both, ignored);
      });
    }

    /// Writes the message at the front of the queue (on the connection's
    /// strand); its completion takes it off and writes the next, until the
    /// queue is empty or the connection dead. The handler keeps the
    /// connection and the text alive while the write runs.
    void writeNext()
    {
      wsSharedTextPtr text;
      {
        std::lock_guard lock(m_mutex);
        if (m_queue.empty() || m_dead)
        {
          m_writing = false;
          return;
        }
        text = m_queue.front();
      }
      ws.text(true);
      const auto bytes = asio::buffer(text->text());
      ws.async_write(bytes, asio::bind_executor(
                              m_executor, [self = this->shared_from_this(), text = std::move(text)](
                                            boost::system::error_code error, size_t) { self->written(*text, error); }));
    }

    void written(const wsSharedText& text, boost::system::error_code error)
    {
      {
        std::lock_guard lock(m_mutex);
        // Counted until written: the bytes of a slow write still wait.
        if (!m_dead && !m_queue.empty())
        {
          m_queue.pop_front();
          m_queuedBytes -= text.text().size() + kWsQueuedMessageCost;
        }
        if (error)
        {
          m_dead = true;
          m_queue.clear();
          m_queuedBytes = 0;
          m_writing = false;
          return;
        }
      }
      writeNext();
    }

    asio::any_io_executor m_executor;
    int64_t m_budget;
    std::mutex m_mutex;
    std::deque<wsSharedTextPtr> m_queue;
    size_t m_queuedBytes = 0;
    bool m_writing = false;
    bool m_dead = false;
    bool m_registered = false;
    std::list<std::weak_ptr<wsQueueHolder>>::iterator m_registration;
  };

  /// Serves one connection from its upgrade request on: the handshake,
  /// then the browser's messages until reading fails.
  template <class Next>
  asio::awaitable<void> wsServeConnection(std::shared_ptr<wsBridge> self, std::shared_ptr<roomManager> m_rooms,
                                          int64_t m_maxRooms, std::string m_mediaURL,
                                          std::shared_ptr<wsConnOf<Next>> conn,
                                          beast::http::request<beast::http::string_body> request);

  wsBridge::wsBridge(std::shared_ptr<roomManager> rooms, int64_t maxRooms, std::string mediaURL, int64_t queueBudget)
    : m_rooms(std::move(rooms)),
      m_maxRooms(maxRooms > 0 ? maxRooms : 32),
      m_mediaURL(std::move(mediaURL)),
      m_queueBudget(queueBudget > 0 ? queueBudget : kWsQueueBudgetBytes)
  {
  }

  asio::awaitable<void> wsBridge::serve(tcp::socket socket)
  {
    const auto self = shared_from_this();
    beast::flat_buffer buffer;
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(kWsHeadLimit);
    parser.body_limit(0);
    boost::system::error_code error;
    co_await beast::http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return;
    auto request = parser.release();
    const std::string_view target = request.target();
    if (target.substr(0, target.find('?')) != "/ws")
    {
      beast::http::response<beast::http::string_body> notFound(beast::http::status::not_found, request.version());
      notFound.set(beast::http::field::content_type, "text/plain; charset=utf-8");
      notFound.body() = "404 page not found\n";
      notFound.prepare_payload();
      co_await beast::http::async_write(socket, notFound, asio::redirect_error(asio::use_awaitable, error));
      co_return;
    }
    co_await serveUpgrade(std::move(socket), std::move(request));
  }

  asio::awaitable<void> wsBridge::serveUpgrade(tcp::socket socket,
                                               beast::http::request<beast::http::string_body> request)
  {
    auto executor = socket.get_executor();
    co_await wsServeConnection(
      shared_from_this(), m_rooms, m_maxRooms, m_mediaURL,
      std::make_shared<wsConnOf<tcp::socket>>(std::move(socket), std::move(executor), m_queueBudget),
      std::move(request));
  }

  asio::awaitable<void> wsBridge::serveUpgrade(TlsStream stream, asio::any_io_executor executor,
                                               beast::http::request<beast::http::string_body> request)
  {
    co_await wsServeConnection(
      shared_from_this(), m_rooms, m_maxRooms, m_mediaURL,
      std::make_shared<wsConnOf<TlsStream>>(std::move(stream), std::move(executor), m_queueBudget), std::move(request));
  }

  template <class Next>
  asio::awaitable<void> wsServeConnection([[maybe_unused]] std::shared_ptr<wsBridge> self,
                                          std::shared_ptr<roomManager> m_rooms, int64_t m_maxRooms,
                                          std::string m_mediaURL, std::shared_ptr<wsConnOf<Next>> conn,
                                          beast::http::request<beast::http::string_body> request)
  {
    // `self` keeps the bridge alive while the connection runs.
    boost::system::error_code error;
    conn->ws.read_message_max(kWsReadLimit);
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Beast answers a request that is not a valid upgrade with its own 400.
    co_await conn->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return;
    conn->registerHolder();

    // Canvas id to the token of its join; this task's alone.
    std::map<std::string, std::string> joined;
    std::shared_ptr<mediaRelay> relay;
    for (;;)
    {
      beast::flat_buffer message;
      co_await conn->ws.async_read(message, asio::redirect_error(asio::use_awaitable, error));
      if (error)
        break;
      const auto decoded = wsDecode(beast::buffers_to_string(message.data()));
      if (!decoded || decoded->action.empty())
      {
        conn->send(wsErrorMessage("Invalid message format"));
        continue;
      }
      if (decoded->action == "join")
      {
        if (decoded->canvasId.empty())
        {
          conn->send(wsErrorMessage("canvasId required"));
          continue;
        }
        auto previous = joined.find(decoded->canvasId);
        if (previous == joined.end() && int64_t(joined.size()) >= m_maxRooms)
        {
          conn->send(wsErrorMessage("Too many canvases joined"));
          continue;
        }
        if (previous != joined.end() && previous->second != decoded->token)
          m_rooms->leave(previous->first, conn, previous->second);
        joined[decoded->canvasId] = decoded->token;
        const auto failed = co_await m_rooms->join(decoded->canvasId, conn, decoded->token);
        if (failed)
        {
          // A refused join left this connection out of the room.
          if (!m_rooms->holds(decoded->canvasId, decoded->token, conn))
            joined.erase(decoded->canvasId);
          conn->send(wsErrorMessage("Failed to join canvas: " + *failed));
        }
        continue;
      }
      if (decoded->action == "leave")
      {
        if (decoded->canvasId.empty())
          continue;
        if (auto found = joined.find(decoded->canvasId); found != joined.end())
        {
          m_rooms->leave(found->first, conn, found->second);
          joined.erase(found);
        }
        continue;
      }
      if (decoded->action == "signaling")
      {
        if (m_mediaURL.empty() || decoded->peerId.empty() || decoded->payload.empty())
          continue;
        // Only a connection that the REST API let read a canvas may make
        // this server dial the media server.
        const bool admitted = std::any_of(joined.begin(), joined.end(), [&](const auto& entry) {
          return m_rooms->roomAccepted(entry.first, entry.second);
        });
        if (!admitted)
          continue;
        if (!relay)
        {
          std::weak_ptr<wsConnOf<Next>> weak = conn;
          auto made = std::make_shared<mediaRelay>(
            buildMediaURL(m_mediaURL, decoded->peerId), decoded->peerId,
            [weak](std::string text) {
              auto browser = weak.lock();
              auto value = restapi_frontend::parseJson(text);
              if (browser && value)
                browser->send({{"payload", std::move(*value)}, {"type", "signaling"}});
            },
            [weak] {
              if (auto browser = weak.lock())
                browser->send({{"reason", "upstream-closed"}, {"type", "signaling-closed"}});
            });
          if (const auto failed = co_await made->connect())
          {
            proxyLogger().logWarning("wsBridge::serve # media server unreachable: %v", *failed);
            conn->send({{"reason", "upstream-unreachable"}, {"type", "signaling-closed"}});
            continue;
          }
          relay = std::move(made);
        }
        relay->send(decoded->payload);
        continue;
      }
      conn->send(wsErrorMessage("unknown action"));
    }

    for (const auto& [canvas, token] : joined)
      m_rooms->leave(canvas, conn, token);
    if (relay)
      relay->close();
    conn->end();
    if (error != websocket::error::closed && error != websocket::error::message_too_big)
      co_await conn->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, error));
  }
}
