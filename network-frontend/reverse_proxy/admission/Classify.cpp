// reverse_proxy/admission/Classify.cpp - the byte tests and the bounded read-ahead.
#include <reverse_proxy/admission/Classify.hpp>

#include <reverse_proxy/core/TlsStream.hpp>

#include <interop/Format.hpp>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <memory>

#include <poll.h>
#include <sys/socket.h>

namespace reverse_proxy
{
  namespace
  {
    namespace asio = boost::asio;

    constexpr std::string_view nativePrefix = "brisko";
    constexpr std::string_view httpMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH"};

    // The peer has shut its sending side down.
    bool peerHasClosed(int fd)
    {
      pollfd entry{fd, POLLRDHUP, 0};
      return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // The end of stream, a reset, or a TLS stream that ended without its
    // closing message: each means the client went away.
    bool isClosedByPeer(const boost::system::error_code& error)
    {
      return error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::broken_pipe ||
             error == asio::ssl::error::stream_truncated;
    }

    // One read-ahead: the buffer, its deadline and its answer, shared by the
    // read's and the timer's handlers.
    struct PeekState : std::enable_shared_from_this<PeekState>
    {
      explicit PeekState(const asio::any_io_executor& executor) : timer(executor) {}

      asio::steady_timer timer;
      std::array<char, peekLength> head{};
      std::string remote;
      PeekHandler handler;
      std::function<void()> cancel;
      bool timedOut = false;
      bool inHandshake = false;
      // Waiting at the handshake's gate: no operation runs to cancel.
      bool gated = false;
      std::shared_ptr<std::atomic<bool>> abandoned;

      void arm(std::chrono::milliseconds deadline)
      {
        timer.expires_after(deadline);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
          if (error || !self->handler)
            return;
          self->timedOut = true;
          self->stop();
        });
      }

      // Ends the read-ahead: its pending operation fails, or, at the gate,
      // it fails now.
      void stop()
      {
        if (gated)
          finish(asio::error::operation_aborted);
        else
          cancel();
      }

      void finish(const boost::system::error_code& error)
      {
        timer.cancel();
        if (abandoned)
          abandoned->store(true);
        if (!handler)
          return;
        PeekHandler answer = std::move(handler);
        handler = nullptr;
        if (!error)
        {
          answer(std::string(head.data(), head.size()));
          return;
        }
        PeekFailure failure;
        failure.closedByClient = !timedOut && isClosedByPeer(error);
        const std::string reason = timedOut ? std::string("i/o timeout") : error.message();
        if (inHandshake)
          failure.text = interop::format("TLS handshake of %v connection failed, error %v", remote, reason);
        else
          failure.text =
            interop::format("Failed to  read %v bytes of %v connection, error %v", peekLength, remote, reason);
        answer(std::unexpected(std::move(failure)));
      }
    };

    // The state of one read-ahead; `cancel` ends its pending operations.
    // The timer's handler holds the state until the timer has fired or
    // was cancelled.
    std::shared_ptr<PeekState> startPeekState(const asio::any_io_executor& executor, std::string remote,
                                              PeekHandler handler, std::function<void()> cancel)
    {
      auto state = std::make_shared<PeekState>(executor);
      state->remote = std::move(remote);
      state->handler = std::move(handler);
      state->cancel = std::move(cancel);
      return state;
    }
  }

  bool looksLikeBrisko(std::string_view head)
  {
    return head.size() >= nativePrefix.size() && head.substr(0, nativePrefix.size()) == nativePrefix;
  }

  bool looksLikeHTTP(std::string_view head)
  {
    std::string upper(head);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    // A cleartext HTTP/2 client with prior knowledge opens with its preface
    // ("PRI * HTTP/2.0..."), which the HTTP server serves.
    return std::any_of(std::begin(httpMethods), std::end(httpMethods),
                       [&](std::string_view method) { return upper.starts_with(method); }) ||
           head.starts_with("PRI * HT");
  }

  bool looksLikeTLS(std::string_view head) { return !looksLikeBrisko(head) && !looksLikeHTTP(head); }

  void peekRequest(asio::ip::tcp::socket& socket, std::chrono::milliseconds deadline, std::string remote,
                   PeekHandler handler)
  {
    // The bytes are only looked at (MSG_PEEK), not taken: a TLS connection
    // hands them to the TLS layer unread. SO_RCVLOWAT makes the socket
    // readable only once all 8 are there (or the peer has closed).
    const int fd = socket.native_handle();
    const int lowWater = int(peekLength);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
    auto state = startPeekState(socket.get_executor(), std::move(remote), std::move(handler), [&socket] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    state->arm(deadline);
    auto wait = std::make_shared<std::function<void()>>();
    *wait = [state, &socket, fd, wait] {
      socket.async_wait(asio::socket_base::wait_read, [state, fd, wait](const boost::system::error_code& error) {
        if (error || !state->handler)
        {
          *wait = nullptr;
          state->finish(error ? error : asio::error::operation_aborted);
          return;
        }
        const ssize_t n = ::recv(fd, state->head.data(), state->head.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n == ssize_t(peekLength) || n < 0 || n == 0 || peerHasClosed(fd))
        {
          const int one = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
          *wait = nullptr;
          if (n == ssize_t(peekLength))
            state->finish({});
          else if (n < 0 && errno != EAGAIN)
            state->finish(boost::system::error_code(errno, boost::system::system_category()));
          else
            state->finish(asio::error::make_error_code(asio::error::misc_errors::eof));
          return;
        }
        (*wait)();
      });
    };
    (*wait)();
  }

  std::function<void()> peekRequest(TlsStream& stream, std::chrono::milliseconds handshakeDeadline,
                                    std::chrono::milliseconds deadline, std::string remote, PeekHandler handler,
                                    HandshakeGate gate)
  {
    auto& socket = stream.next_layer();
    auto state = startPeekState(socket.get_executor(), std::move(remote), std::move(handler), [&socket] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    state->inHandshake = true;
    state->arm(handshakeDeadline);
    auto left = gate.left;
    auto begin = [state, &stream, deadline, left] {
      state->gated = false;
      if (!state->handler)
      {
        // Ended while it waited: the stream may be gone.
        if (left)
          left(false, std::chrono::nanoseconds(0));
        return;
      }
      stream.async_handshake([state, &stream, deadline, left](const boost::system::error_code& error) {
        if (left)
          left(!error, stream.handshakeCpuTime());
        if (error)
        {
          state->finish(error);
          return;
        }
        // The first bytes have a deadline of their own,
        // from the handshake's end.
        state->inHandshake = false;
        state->arm(deadline);
        asio::async_read(stream, asio::buffer(state->head),
                         [state](const boost::system::error_code& error, size_t) { state->finish(error); });
      });
    };
    if (gate.enter)
    {
      state->gated = true;
      state->abandoned = std::make_shared<std::atomic<bool>>(false);
      gate.enter(state->abandoned,
                 [executor = socket.get_executor(), begin = std::move(begin)] { asio::post(executor, begin); });
    }
    else
      begin();
    return [weak = std::weak_ptr<PeekState>(state)] {
      if (auto held = weak.lock(); held && held->handler)
        held->stop();
    };
  }
}
