// reverse_proxy/backends/BackendInProcess.cpp - the REST API's proxy handing a
// request straight to the REST front end of this process: the head it
// would write over the connection and the body go in, the answer the front
// end's writers left comes back, and the client gets it as it gets an
// answer read from the connection (the same header filter, framing and
// failures). Requests the front end does not take so go over a connection.
#include <reverse_proxy/backends/BackendTransport.hpp>
#include <reverse_proxy/backends/ProxyBackend.hpp>

#include <restapi_frontend/server/InProcessExchange.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unistd.h>

namespace reverse_proxy
{
  namespace asio = boost::asio;
  using asio::use_awaitable;

  namespace
  {
    constexpr size_t inProcessBlock = 64 * 1024;
    /// An upload's pieces are read into a block of this size (as much as
    /// the client's connection holds at once), each taken by the server
    /// before the next read.
    constexpr size_t inProcessUploadBlock = 1024 * 1024;

    // Wakes the request's coroutine on its strand, from any thread: the
    // front end's answer, the request's end, the head time-out.
    class Signal : public std::enable_shared_from_this<Signal>
    {
    public:
      explicit Signal(const asio::any_io_executor& executor) : m_timer(executor) {}

      void raise()
      {
        asio::post(m_timer.get_executor(), [self = shared_from_this()] {
          self->m_raised = true;
          self->m_timer.cancel();
          if (self->duringRead)
            self->duringRead();
        });
      }

      asio::awaitable<void> wait()
      {
        if (!m_raised)
        {
          m_timer.expires_at(asio::steady_timer::time_point::max());
          boost::system::error_code ignored;
          co_await m_timer.async_wait(asio::redirect_error(use_awaitable, ignored));
        }
        m_raised = false;
      }

      /// The answer's head did not come in time (set on the strand).
      bool timedOut = false;
      /// Runs on the strand with each raise while the coroutine waits on
      /// the client's body rather than on the signal.
      std::function<void()> duringRead;

    private:
      asio::steady_timer m_timer;
      bool m_raised = false;
    };
  }

  namespace
  {
    // The server's wait for each piece of an upload's body: a read of the
    // client's body that lasts longer gives the body up as stalled (the read
    // ends by throwing, the client is answered 408) and marks the watch
    // expired. One timer wait watches all the
    // reads: each read only notes when it started, and the wait, when it
    // ends, waits again for the rest of the open read's time.
    class PieceWatch : public std::enable_shared_from_this<PieceWatch>
    {
    public:
      PieceWatch(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit)
        : m_timer(executor), m_limit(limit)
      {
      }

      void starts(RequestBody& body)
      {
        m_body = &body;
        m_since = std::chrono::steady_clock::now();
        m_reading = true;
        if (!m_pending)
          wait(m_since + m_limit);
      }
      void stops() { m_reading = false; }
      /// Gives the body up during a read: the request ended, or the server
      /// stopped under it.
      void interrupt()
      {
        if (!m_reading || !m_body)
          return;
        m_interrupted = true;
        m_reading = false;
        m_body->abandon();
      }
      [[nodiscard]] bool interrupted() const { return m_interrupted; }
      /// No read is watched any more; the body may go.
      void end()
      {
        m_reading = false;
        m_body = nullptr;
        m_timer.cancel();
      }
      [[nodiscard]] bool expired() const { return m_expired; }

    private:
      void wait(std::chrono::steady_clock::time_point at)
      {
        m_pending = true;
        m_timer.expires_at(at);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code) {
          self->m_pending = false;
          if (!self->m_reading || !self->m_body)
            return;
          const auto due = self->m_since + self->m_limit;
          if (std::chrono::steady_clock::now() < due)
            return self->wait(due);
          self->m_expired = true;
          self->m_reading = false;
          self->m_body->stall();
        });
      }

      asio::steady_timer m_timer;
      std::chrono::steady_clock::duration m_limit;
      std::chrono::steady_clock::time_point m_since;
      RequestBody* m_body = nullptr;
      bool m_reading = false;
      bool m_pending = false;
      bool m_expired = false;
      bool m_interrupted = false;
    };

    // Ends a watch however the scope is left.
    struct WatchEnd
    {
      std::shared_ptr<PieceWatch> watch;
      std::shared_ptr<Signal> signal;
      ~WatchEnd()
      {
        signal->duringRead = nullptr;
        watch->end();
      }
    };

    bool equalNoCase(std::string_view a, std::string_view b)
    {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    }

    // The answer's header lines as a backend proxy passes them on (no
    // hop-by-hop ones, none the Connection header names), with the first
    // Content-Length last, as the proxy sets it again after that filter
    // (ProxyBackend.cpp).
    http::fields answerHeaders(const std::vector<std::pair<std::string, std::string>>& lines)
    {
      static constexpr std::array<http::field, 9> hopByHop = {
        http::field::connection, http::field::proxy_connection,   http::field::keep_alive,
        http::field::te,         http::field::proxy_authenticate, http::field::proxy_authorization,
        http::field::trailer,    http::field::transfer_encoding,  http::field::upgrade};
      std::vector<std::string_view> named;
      for (const auto& [name, value] : lines)
      {
        if (http::string_to_field(name) != http::field::connection)
          continue;
        std::string_view rest = value;
        while (!rest.empty())
        {
          const size_t comma = rest.find(',');
          std::string_view token = rest.substr(0, comma);
          while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
          while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
            token.remove_suffix(1);
          if (!token.empty())
            named.push_back(token);
          if (comma == std::string_view::npos)
            break;
          rest.remove_prefix(comma + 1);
        }
      }
      http::fields out;
      const std::string* length = nullptr;
      for (const auto& [name, value] : lines)
      {
        const http::field known = http::string_to_field(name);
        if (known == http::field::content_length)
        {
          if (!length)
            length = &value;
          continue;
        }
        if (std::find(hopByHop.begin(), hopByHop.end(), known) != hopByHop.end() ||
            std::any_of(named.begin(), named.end(), [&](std::string_view n) { return equalNoCase(n, name); }))
          continue;
        out.insert(name, value);
      }
      if (length)
        out.insert(http::field::content_length, *length);
      return out;
    }
  }

  asio::awaitable<bool> BackendProxy::serveInProcess(Exchange& exchange, const http::fields& headers,
                                                     const std::string& backendPath) const
  {
    using Step = restapi_frontend::InProcessExchange::Step;
    auto inProcess = restapi_frontend::InProcessExchange::open(m_target.host, m_target.port);
    if (!inProcess)
      co_return false;
    ProxyRequest& request = exchange.request;
    auto& context = *exchange.context;
    auto executor = co_await asio::this_coro::executor;
    auto signal = std::make_shared<Signal>(executor);

    std::vector<std::pair<std::string, std::string>> lines;
    lines.reserve(size_t(std::distance(headers.begin(), headers.end())));
    for (const auto& field : headers)
      lines.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const uint64_t declared = *request.contentLength;
    Step step =
      inProcess->begin(request.method, backendPath, std::move(lines), declared, [signal] { signal->raise(); });
    if (step == Step::UsePair)
      co_return false;

    std::optional<BackendError> failure;
    auto failed = [&](BackendError::Kind kind, std::string text) {
      failure = requestFailure(context, kind, std::move(text));
    };

    asio::steady_timer deadline(executor);
    asio::steady_timer headTimer(executor);
    // An answer given at once (most) needs no watch of the request's end.
    const bool waits = step != Step::Answered;
    if (waits)
    {
      context.setHook([signal] { signal->raise(); });
      if (exchange.deadline)
      {
        deadline.expires_at(*exchange.deadline);
        deadline.async_wait([ctx = exchange.context](boost::system::error_code waited) {
          if (!waited)
            ctx->end(RequestContext::End::Deadline);
        });
      }
    }
    // The whole body reached the server: an answer before that (a
    // refusal) gives the rest up and closes the client's connection.
    bool bodyTaken = declared == 0;
    // The upload's body stopped coming: the connection answers 408.
    bool stalled = false;
    try
    {
      if (step == Step::Waiting && !bodyTaken)
      {
        // An upload's check before its body, within the server's time for
        // it (then answered by the server).
        auto checkExpired = std::make_shared<bool>(false);
        asio::steady_timer checkTimer(executor);
        checkTimer.expires_after(restapi_frontend::InProcessExchange::transferTimeout());
        checkTimer.async_wait([signal, checkExpired](boost::system::error_code waited) {
          if (waited)
            return;
          *checkExpired = true;
          signal->raise();
        });
        while (step == Step::Waiting)
        {
          co_await signal->wait();
          if (context.ended() != RequestContext::End::None)
          {
            inProcess->cancel();
            step = Step::Gone;
          }
          else
            step = *checkExpired ? inProcess->expire() : inProcess->poll();
        }
        checkTimer.cancel();
      }
      if (step == Step::NeedPieces)
      {
        // The upload is read in pieces, each taken by the server (its file
        // part written) before the next read: the client's connection (its
        // HTTP/2 window, its socket) holds the rest back meanwhile. The
        // body is read to its end (the read that gives 0), as the
        // connection's reader expects, before its last piece goes.
        Block block(size_t(std::min<uint64_t>(declared, inProcessUploadBlock)));
        auto watch = std::make_shared<PieceWatch>(executor, restapi_frontend::InProcessExchange::transferTimeout());
        const WatchEnd watchEnd{watch, signal};
        // The request's end and the server's stop come as raises: the read
        // in progress ends then.
        signal->duringRead = [watch] { watch->interrupt(); };
        uint64_t left = declared;
        while (step == Step::NeedPieces)
        {
          size_t n = 0;
          size_t past = 0;
          bool bodyFailed = false;
          try
          {
            watch->starts(exchange.body);
            n = co_await exchange.body.read(asio::buffer(block.data(), size_t(std::min<uint64_t>(left, block.size()))));
            if (n == left)
            {
              char beyond = 0;
              past = co_await exchange.body.read(asio::buffer(&beyond, 1));
            }
          }
          catch (const boost::system::system_error&)
          {
            bodyFailed = true;
          }
          watch->stops();
          // The server stopped under the upload: it ends without answer.
          if (watch->interrupted() && context.ended() == RequestContext::End::None)
          {
            step = inProcess->poll();
            if (step == Step::NeedPieces)
            {
              inProcess->cancel();
              step = Step::Gone;
            }
            break;
          }
          if (watch->expired())
          {
            stalled = true;
            // The body stopped coming for the server's time: it ends the
            // request as a connection's whose body read ran out.
            step = inProcess->expire();
            break;
          }
          // A body that ends short of, or goes past, its declared length is
          // broken: the client is gone (or sent a body the server refuses).
          if (bodyFailed || n == 0 || past > 0)
          {
            context.end(RequestContext::End::ClientGone);
            inProcess->cancel();
            throw boost::system::system_error(asio::error::connection_aborted);
          }
          left -= n;
          bodyTaken = left == 0;
          step = inProcess->piece(std::string_view(block.data(), n));
        }
        // Ended under its body by the server: the rest of the body is
        // given up, as when the connection to the server closes.
        if (step == Step::Gone && !bodyTaken)
          exchange.body.abandon();
      }
      if (step == Step::NeedBody)
      {
        // The declared length is within the front end's limit; the buffer
        // still grows only as the bytes come. The body is read to its end
        // (the read that gives 0), as the connection's reader expects.
        std::string body;
        body.reserve(size_t(std::min<uint64_t>(declared, inProcessBlock)));
        bool bodyFailed = false;
        while (true)
        {
          const size_t have = body.size();
          char past = 0;
          const size_t piece = size_t(std::min<uint64_t>(declared - have, inProcessBlock));
          body.resize(have + piece);
          size_t n = 0;
          try
          {
            n =
              co_await exchange.body.read(piece > 0 ? asio::buffer(body.data() + have, piece) : asio::buffer(&past, 1));
          }
          catch (const boost::system::system_error&)
          {
            bodyFailed = true;
          }
          body.resize(have + (piece > 0 ? n : 0));
          // A body that ends short of, or goes past, its declared length is
          // broken.
          if (bodyFailed || (n == 0 && have < declared) || (piece == 0 && n > 0))
            bodyFailed = true;
          if (bodyFailed || n == 0)
            break;
        }
        if (bodyFailed)
        {
          // The client's body failed: the client is gone (or sent a body
          // the server refuses); the exchange ends.
          context.end(RequestContext::End::ClientGone);
          inProcess->cancel();
          throw boost::system::system_error(asio::error::connection_aborted);
        }
        step = inProcess->body(std::move(body));
        bodyTaken = true;
      }
      if (step == Step::Waiting)
      {
        if (const auto limit = m_transport->timeouts.responseHeader)
        {
          headTimer.expires_after(*limit);
          headTimer.async_wait([signal](boost::system::error_code waited) {
            if (waited)
              return;
            signal->timedOut = true;
            signal->raise();
          });
        }
        while (step == Step::Waiting)
        {
          co_await signal->wait();
          if (signal->timedOut || context.ended() != RequestContext::End::None)
          {
            inProcess->cancel();
            step = Step::Gone;
            break;
          }
          step = inProcess->poll();
        }
        headTimer.cancel();
      }
      if (step != Step::Answered)
      {
        if (signal->timedOut)
          failed(BackendError::Kind::Timeout, "timeout awaiting response headers");
        else
          failed(BackendError::Kind::Other, "EOF");
      }
      else
      {
        restapi_frontend::InProcessAnswer& answer = inProcess->answer();
        // Answered before its body was taken (a refusal): the rest of the
        // body is given up and the connection closed after the answer.
        if (!bodyTaken)
        {
          exchange.body.abandon();
          exchange.writer.closeAfter();
        }
        http::fields out = answerHeaders(answer.headers);
        const unsigned status = unsigned(answer.status);
        const bool bodyless = request.method == "HEAD" || status == 204 || status == 304;
        co_await exchange.writer.writeHead(status, out);
        if (!bodyless)
        {
          if (!answer.body.empty())
            co_await exchange.writer.writeBody(asio::buffer(answer.body));
          if (answer.file)
          {
            std::optional<Block> block;
            for (const auto& part : answer.parts)
            {
              if (!part.prefix.empty())
                co_await exchange.writer.writeBody(asio::buffer(part.prefix));
              uint64_t offset = part.offset;
              uint64_t left = part.length;
              if (left > 0 && !block)
                block.emplace(size_t(std::min<uint64_t>(left, inProcessBlock)));
              while (left > 0)
              {
                const size_t want = size_t(std::min<uint64_t>(left, block->size()));
                const ssize_t n = ::pread(answer.file->fd(), block->data(), want, off_t(offset));
                if (n < 0 && errno == EINTR)
                  continue;
                if (n <= 0)
                {
                  // The file shrank or failed: the answer's length cannot
                  // be kept.
                  failed(BackendError::Kind::Other,
                         n < 0 ? std::string(std::strerror(errno)) : "the file being sent is shorter than announced");
                  break;
                }
                co_await exchange.writer.writeBody(asio::buffer(block->data(), size_t(n)));
                offset += uint64_t(n);
                left -= uint64_t(n);
              }
              if (failure)
                break;
            }
          }
        }
        if (!failure)
          co_await exchange.writer.finish();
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
    if (waits)
    {
      deadline.cancel();
      headTimer.cancel();
      context.clearHook();
    }
    inProcess.reset();
    if (stalled && !exchange.writer.headWritten())
      exchange.writer.closeAfter();
    else if (failure)
      co_await answerFailure(exchange, *failure, request.method + " " + request.target);
    co_return true;
  }
}
