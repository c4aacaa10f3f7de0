// reverse_proxy/core/TlsStream.hpp - the server side of a TLS session straight
// over a non-blocking TCP socket, as an Asio stream.
//
// OpenSSL reads from and writes to the socket through a small BIO of our
// own: reads go to recv() as OpenSSL asks for bytes, writes gather the
// records of one write_some into one buffer that leaves in as few send()
// calls as the socket takes. That buffer exists only while bytes are in
// flight, and OpenSSL's own buffers are released while the session idles
// (the context sets SSL_MODE_RELEASE_BUFFERS), so an idle session holds no
// read or write buffer at all.
//
// Errors as the HTTP and websocket code expects them: a close_notify from
// the peer is asio::error::eof, a peer that closed the socket without one
// (or amid the handshake) asio::ssl::error::stream_truncated, a socket
// failure its system error, a TLS failure OpenSSL's error in Asio's SSL
// category. Operations complete through the handler's executor, never
// inside the call that starts them. Like every Asio stream it serves one
// read and one write at a time, from one strand.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

struct ssl_st;
struct ssl_ctx_st;

namespace reverse_proxy
{
  class TlsStream
  {
  public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

    /// Plaintext taken by one write_some at most: its records leave
    /// together.
    static constexpr size_t writeGatherLimit = 256 * 1024;

    /// A server session on `socket` with the configuration `context` (the
    /// session holds its own reference to it).
    TlsStream(boost::asio::ip::tcp::socket socket, ssl_ctx_st* context);
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&& other) noexcept;
    ~TlsStream();

    executor_type get_executor() noexcept { return m_socket.get_executor(); }
    next_layer_type& next_layer() noexcept { return m_socket; }
    const next_layer_type& next_layer() const noexcept { return m_socket; }
    lowest_layer_type& lowest_layer() noexcept { return m_socket.lowest_layer(); }

    /// The session's SSL object (for ALPN and similar queries).
    [[nodiscard]] ssl_st* native_handle() const noexcept;

    /// Bytes already taken from the socket wait in the session: decrypted,
    /// or at least part of the next record.
    [[nodiscard]] bool hasPending() const noexcept;

    /// Bytes of this stream's own buffers allocated now (0 while idle).
    [[nodiscard]] size_t bufferedBytes() const noexcept;

    /// True when OpenSSL holds no record bytes for the session either (its
    /// read and write buffers are then freed).
    [[nodiscard]] bool sessionBuffersReleased() noexcept;

    /// Processor time the handshake took so far, on the threads that ran
    /// its steps.
    [[nodiscard]] std::chrono::nanoseconds handshakeCpuTime() const noexcept;
    /// The handshake resumed an earlier session (a session ticket).
    [[nodiscard]] bool resumedSession() const noexcept;

    /// send() calls that carried ciphertext so far.
    [[nodiscard]] size_t socketWrites() const noexcept;

    /// Sends close_notify if the socket takes it at once (never waits).
    void closeNotifyNow();
    /// Reads what can be decrypted now into `buffer`, inside this call and
    /// without waiting: 0 when no whole record is there yet. The session's
    /// output the read made (a reply to the peer's key update) is sent as
    /// far as the socket takes it; the rest leaves with the next operation.
    /// Not while an async_read_some is in progress.
    size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& error);

    template <class Token>
    auto async_handshake(Token&& token)
    {
      return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        makeOperation<false>(*this, [](TlsStream& s) { return s.handshakeStep(); }), token, m_socket);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
      boost::asio::mutable_buffer first;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      {
        first = boost::asio::mutable_buffer(*it);
        if (first.size() > 0)
          break;
      }
      return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        makeOperation<true>(*this, [first](TlsStream& s) { return s.readStep(first); }), token, m_socket);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
      Pieces pieces;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && pieces.count < pieces.items.size(); ++it)
      {
        const boost::asio::const_buffer piece(*it);
        if (piece.size() > 0)
          pieces.items[pieces.count++] = piece;
      }
      return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        makeOperation<true>(*this, [pieces](TlsStream& s) { return s.writeStep(pieces); }), token, m_socket);
    }

    /// Sends close_notify (it does not wait for the peer's).
    template <class Token>
    auto async_shutdown(Token&& token)
    {
      return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        makeOperation<false>(*this, [](TlsStream& s) { return s.shutdownStep(); }), token, m_socket);
    }

  private:
    class D;

    struct Pieces
    {
      std::array<boost::asio::const_buffer, 16> items;
      size_t count = 0;
    };

    enum class Outcome
    {
      Done,
      WantRead,
      Failed
    };

    struct Step
    {
      Outcome outcome = Outcome::Done;
      size_t bytes = 0;
      boost::system::error_code error;
    };

    enum class Flush
    {
      Drained,
      WouldBlock,
      Failed
    };

    // One call of OpenSSL each; what OpenSSL wrote waits in the stream's
    // output until flush() sends it.
    Step handshakeStep();
    Step readStep(boost::asio::mutable_buffer buffer);
    Step writeStep(const Pieces& pieces);
    Step shutdownStep();
    [[nodiscard]] bool hasOutput() const noexcept;
    Flush flush(boost::system::error_code& error);

    // Runs `step` until it is done or fails, waiting for the socket in
    // between, and sends the session's output before it completes.
    template <bool WithBytes, class Action>
    class Operation
    {
    public:
      Operation(TlsStream& stream, Action action) : m_stream(stream), m_action(std::move(action)) {}

      template <class Self>
      void operator()(Self& self, boost::system::error_code waited = {})
      {
        if (m_posted)
          return complete(self);
        if (waited)
        {
          m_result = Step{Outcome::Failed, 0, waited};
          return finish(self);
        }
        for (;;)
        {
          if (m_stream.hasOutput())
          {
            boost::system::error_code error;
            const Flush flushed = m_stream.flush(error);
            if (flushed == Flush::WouldBlock)
            {
              m_waited = true;
              m_stream.m_socket.async_wait(boost::asio::socket_base::wait_write, std::move(self));
              return;
            }
            if (flushed == Flush::Failed)
            {
              // A failed step's own error (the alert it sent) says more.
              if (!m_haveResult || !m_result.error)
                m_result = Step{Outcome::Failed, 0, error};
              return finish(self);
            }
          }
          if (m_haveResult)
            return finish(self);
          if (m_wantRead)
          {
            // What the step wrote (a handshake's flight) has left first.
            m_wantRead = false;
            m_waited = true;
            m_stream.m_socket.async_wait(boost::asio::socket_base::wait_read, std::move(self));
            return;
          }
          const Step step = m_action(m_stream);
          if (step.outcome == Outcome::WantRead)
          {
            m_wantRead = true;
            continue;
          }
          m_haveResult = true;
          m_result = step;
        }
      }

    private:
      template <class Self>
      void finish(Self& self)
      {
        if (m_waited)
          return complete(self);
        // Never inside the initiating call.
        m_posted = true;
        boost::asio::post(std::move(self));
      }

      template <class Self>
      void complete(Self& self)
      {
        if constexpr (WithBytes)
          self.complete(m_result.error, m_result.bytes);
        else
          self.complete(m_result.error);
      }

      TlsStream& m_stream;
      Action m_action;
      Step m_result;
      bool m_haveResult = false;
      bool m_wantRead = false;
      bool m_waited = false;
      bool m_posted = false;
    };

    template <bool WithBytes, class Action>
    static Operation<WithBytes, Action> makeOperation(TlsStream& stream, Action action)
    {
      return Operation<WithBytes, Action>(stream, std::move(action));
    }

    boost::asio::ip::tcp::socket m_socket;
    std::unique_ptr<D> d;
  };

  /// The websocket close of a TLS connection: close_notify, then the TCP
  /// side's own teardown.
  void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& error);

  template <class TeardownHandler>
  void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler);
}

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace reverse_proxy
{
  template <class TeardownHandler>
  void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler)
  {
    auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
    stream.async_shutdown(boost::asio::bind_executor(
      executor, [role, &stream, handler = std::forward<TeardownHandler>(handler)](boost::system::error_code) mutable {
        boost::beast::websocket::async_teardown(role, stream.next_layer(), std::move(handler));
      }));
  }
}
