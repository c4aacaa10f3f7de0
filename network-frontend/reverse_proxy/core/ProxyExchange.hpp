// reverse_proxy/core/ProxyExchange.hpp - one HTTP request as the proxy's handlers
// see it, whatever carried it (HTTP/1.x plain or in TLS, cleartext HTTP/2),
// and the context that ends it early.
//
// The connection code fills a ProxyRequest, offers the body through
// RequestBody and takes the answer through ResponseWriter; the handlers
// (router, backend proxies, web client) are coroutines on the connection's
// strand.
#pragma once

// GCC 12 reports Asio's coroutine frames, which it allocates and frees
// through its own matching operators, as mismatched new and delete: a
// known false report of that compiler for every awaitable function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  namespace http = boost::beast::http;

  struct ProxyRequest
  {
    std::string method;
    /// The request URI as received (escaped path and query, or an absolute
    /// target).
    std::string target;
    /// 10, 11 or 20.
    unsigned version = 11;
    http::fields headers;
    /// The peer's address text ("ip:port", IPv6 in brackets), as the
    /// listener marks it, and its address alone.
    std::string remoteAddress;
    std::string remoteIp;
    /// The declared body length; nullopt when none is declared (chunked, or
    /// an HTTP/2 stream with data), which counts as a body.
    std::optional<uint64_t> contentLength;
    /// Came in through TLS.
    bool tls = false;

    /// The target's path and query (for an absolute target, its path).
    [[nodiscard]] std::string_view rawPath() const;
    [[nodiscard]] std::string_view rawQuery() const;
    /// The host of an absolute target ("http://host:port/..."), else empty.
    [[nodiscard]] std::string_view targetHost() const;
    /// Sets `remoteAddress` to the listener's text of the peer and
    /// `remoteIp` to its address without the port (and brackets).
    void setRemote(const std::string& remote);
  };

  /// The request body, read in pieces.
  class RequestBody
  {
  public:
    virtual ~RequestBody() = default;
    /// Fills up to the buffer's size; 0 at the end. Throws
    /// boost::system::system_error when the client's bytes fail.
    virtual boost::asio::awaitable<size_t> read(boost::asio::mutable_buffer buffer) = 0;
    /// Gives the rest of the body up, as when the backend answered before
    /// it took the whole body: a read in progress ends by throwing, later
    /// reads throw. Over HTTP/1 the connection closes after the answer;
    /// over HTTP/2 the stream's window stays shut and what arrives is dropped.
    virtual void abandon() {}
    /// Gives the rest of the body up because its bytes stopped coming (a
    /// wait for them ran out): as abandon, and where nothing was answered
    /// yet the client is answered 408. A read then throws
    /// asio::error::timed_out.
    virtual void stall() { abandon(); }
  };

  /// A two-way byte stream left after a "101 Switching Protocols" answer.
  class RawStream
  {
  public:
    virtual ~RawStream() = default;
    /// 0 at the end; throws on failure.
    virtual boost::asio::awaitable<size_t> readSome(boost::asio::mutable_buffer buffer) = 0;
    virtual boost::asio::awaitable<void> write(boost::asio::const_buffer buffer) = 0;
    virtual void close() = 0;
  };

  /// The answer to one request. The head goes out with writeHead; a
  /// "Content-Length" in it frames the body, else the body is chunked (or
  /// framed by HTTP/2). Every write is sent before it returns (no buffering
  /// beyond the connection's own).
  class ResponseWriter
  {
  public:
    virtual ~ResponseWriter() = default;
    virtual boost::asio::awaitable<void> writeHead(unsigned status, const http::fields& headers) = 0;
    virtual boost::asio::awaitable<void> writeBody(boost::asio::const_buffer bytes) = 0;
    virtual boost::asio::awaitable<void> finish() = 0;
    [[nodiscard]] virtual bool headWritten() const = 0;
    /// A write to the client failed: the client is gone.
    [[nodiscard]] virtual bool clientGone() const = 0;
    /// After a 101 head: the connection's bytes for a tunnel, or null when
    /// this connection cannot be taken over (HTTP/2).
    virtual std::unique_ptr<RawStream> takeOver() { return nullptr; }
    /// Closes the connection after this answer.
    virtual void closeAfter() = 0;
    /// Asks to learn of the client leaving while the request is in
    /// progress: `hook` then runs on the connection's strand.
    virtual void onClientGone(std::function<void()> hook) = 0;
  };

  /// A transfer buffer whose bytes are not zeroed first.
  class Block
  {
  public:
    explicit Block(size_t size) : m_data(std::make_unique_for_overwrite<char[]>(size)), m_size(size) {}
    [[nodiscard]] char* data() { return m_data.get(); }
    [[nodiscard]] size_t size() const { return m_size; }

  private:
    std::unique_ptr<char[]> m_data;
    size_t m_size;
  };

  /// A whole answer in one go: status, Content-Type, body.
  boost::asio::awaitable<void> writeSimple(ResponseWriter& writer, unsigned status, std::string_view contentType,
                                           std::string_view body, const http::fields* extra = nullptr);

  /// Ends a request early: its deadline, the end of the run, or the client
  /// leaving. The first reason wins; it runs the hook the current backend
  /// exchange set (which closes that exchange's sockets on their strand).
  class RequestContext
  {
  public:
    enum class End
    {
      None,
      Deadline,
      Shutdown,
      ClientGone
    };

    void end(End why)
    {
      std::function<void()> hook;
      {
        std::lock_guard lock(m_mutex);
        if (m_end != End::None)
          return;
        m_end = why;
        hook = m_hook;
      }
      if (hook)
        hook();
    }

    [[nodiscard]] End ended() const
    {
      std::lock_guard lock(m_mutex);
      return m_end;
    }

    /// Sets the hook; when the request already ended it runs at once.
    void setHook(std::function<void()> hook)
    {
      {
        std::lock_guard lock(m_mutex);
        m_hook = hook;
        if (m_end == End::None)
          return;
      }
      if (hook)
        hook();
    }
    void clearHook()
    {
      std::lock_guard lock(m_mutex);
      m_hook = nullptr;
    }

  private:
    mutable std::mutex m_mutex;
    End m_end = End::None;
    std::function<void()> m_hook;

    // The list of the requests in progress that the router keeps
    // (reverseProxyHandler), guarded by its lock.
    friend class reverseProxyHandler;
    RequestContext* m_previousActive = nullptr;
    RequestContext* m_nextActive = nullptr;
    bool m_active = false;
  };

  /// A request's way through the handlers.
  struct Exchange
  {
    ProxyRequest& request;
    RequestBody& body;
    ResponseWriter& writer;
    std::shared_ptr<RequestContext> context;
    /// The request's deadline; none for streams and bodies.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    /// A stream (isStreamingRequest): its answer may stay open.
    bool streaming = false;
  };
}
