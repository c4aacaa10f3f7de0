// reverse_proxy/admission/Accept.cpp - listening and accepting with a bounded back-off.
#include <reverse_proxy/admission/Accept.hpp>

#include <reverse_proxy/admission/ConnectionAdmission.hpp>
#include <reverse_proxy/admission/EpisodeLog.hpp>
#include <reverse_proxy/core/ProxyHTTP.hpp>
#include <reverse_proxy/core/ProxyTCP.hpp>

#include <interop/Format.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace reverse_proxy
{
  namespace
  {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;

    std::atomic<uint16_t> gPublicPort{0};
    std::atomic<uint16_t> gRedirectPort{0};

    // Connections or waiters closed because accepting ran out of
    // descriptors.
    EpisodeLog& outOfDescriptorsLog()
    {
      static EpisodeLog* const log =
        new EpisodeLog("Accept::accepted # Out of descriptors while accepting; closing idle connections to make room");
      return *log;
    }

    // New connections closed at once because no descriptor could be freed.
    EpisodeLog& refusedForDescriptorsLog()
    {
      static EpisodeLog* const log = new EpisodeLog(
        "Accept::accepted # Out of descriptors and nothing idle to close; closing new connections at once");
      return *log;
    }

    // New connections closed because what serves them could not be set up
    // (a resource of the process ran out): the loop goes on.
    EpisodeLog& setUpFailedLog()
    {
      static EpisodeLog* const log =
        new EpisodeLog("Accept::accepted # A new connection could not be set up; closing it");
      return *log;
    }

    bool isOutOfDescriptors(const boost::system::error_code& error)
    {
      return error.category() == boost::system::system_category() &&
             (error.value() == EMFILE || error.value() == ENFILE);
    }

    // Idle connections, then waiters, closed to make room: how many.
    int64_t freeDescriptors(int64_t count)
    {
      int64_t freed = IdleMark::closeOldest(count);
      if (freed < count)
        freed += ConnectionAdmission::shedOldestWaiters(count - freed);
      return freed;
    }

    // One listening port. Every handler runs on the loop's strand.
    class AcceptLoopState : public std::enable_shared_from_this<AcceptLoopState>
    {
    public:
      AcceptLoopState(AcceptCallback cb)
        : m_strand(asio::make_strand(proxyIo())), m_acceptor(m_strand), m_timer(m_strand), m_cb(std::move(cb))
      {
      }

      int32_t run(const std::shared_ptr<RunContext>& ctx, const std::string& addr, uint64_t port,
                  const std::function<void(uint16_t)>& listening)
      {
        const interop::ClientLogger& logger = proxyLogger();
        boost::system::error_code error;
        tcp::endpoint endpoint;
        const asio::ip::address address = asio::ip::make_address(addr, error);
        if (!error)
          endpoint = tcp::endpoint(address, uint16_t(port));
        else
        {
          tcp::resolver resolver(proxyIo());
          auto found = resolver.resolve(addr, std::to_string(port), error);
          if (!error && !found.empty())
            endpoint = found.begin()->endpoint();
          else if (!error)
            error = asio::error::host_not_found;
        }
        if (!error && port > 65535)
          error = asio::error::invalid_argument;
        if (!error)
          m_acceptor.open(endpoint.protocol(), error);
        if (!error)
          m_acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error)
          m_acceptor.bind(endpoint, error);
        if (!error)
          m_acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error)
        {
          logger.logError("Listen on %v:%v failed. Error: %v", addr, port, error.message());
          return 3;
        }
        if (listening)
          listening(m_acceptor.local_endpoint().port());
        logger.logDebug("Accept loop started");

        m_ctx = ctx;
        // A descriptor held back for the moment the table is full: given
        // up, it lets one waiting connection be accepted and closed.
        m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        auto result = m_result.get_future();
        ctx->onCancel([self = shared_from_this()] {
          asio::post(self->m_strand, [self] {
            boost::system::error_code ignored;
            self->m_acceptor.close(ignored);
            self->m_timer.cancel();
          });
        });
        asio::post(m_strand, [self = shared_from_this()] { self->accept(); });
        return result.get();
      }

    public:
      ~AcceptLoopState()
      {
        if (m_spare >= 0)
          ::close(m_spare);
      }

    private:
      // An accept that cannot even be started (a resource of the process
      // ran out) is tried again after a while: the loop never ends by it.
      void accept()
      {
        try
        {
          m_acceptor.async_accept(
            asio::make_strand(proxyIo()),
            [self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
              self->accepted(error, std::move(socket));
            });
        }
        catch (const std::exception& failure)
        {
          setUpFailedLog().count(failure.what());
          m_delay = nextAcceptDelay(m_delay);
          retryAfter(m_delay);
        }
      }

      void accepted(const boost::system::error_code& error, tcp::socket socket)
      {
        if (!error)
        {
          m_delay = std::chrono::milliseconds(0);
          // A connection whose set-up fails is closed (its socket goes with
          // the unwinding); the next one is accepted all the same.
          try
          {
            m_cb(std::move(socket));
          }
          catch (const std::exception& failure)
          {
            setUpFailedLog().count(failure.what());
          }
          accept();
          return;
        }
        if (m_ctx->cancelled() || !m_acceptor.is_open())
        {
          m_result.set_value(0);
          return;
        }
        if (isOutOfDescriptors(error))
        {
          outOfDescriptors(error);
          return;
        }
        if (isTemporaryAcceptError(error))
        {
          m_delay = nextAcceptDelay(m_delay);
          proxyLogger().logWarning("Accept error: %v; retrying in %v", error.message(), durationText(m_delay));
          m_timer.expires_after(m_delay);
          m_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
            if (self->m_ctx->cancelled() || !self->m_acceptor.is_open())
              self->m_result.set_value(0);
            else
              self->accept();
          });
          return;
        }
        proxyLogger().logError("Accept error: %v", error.message());
        m_result.set_value(4);
      }

      // The table is full: idle connections and waiters are closed to make
      // room, and accepting goes on once their closes ran. With nothing to
      // close, the spare descriptor takes the oldest pending connection,
      // which is closed at once; accepting waits only when even that fails.
      void outOfDescriptors(const boost::system::error_code& error)
      {
        using namespace std::chrono_literals;
        if (freeDescriptors(16) > 0)
        {
          outOfDescriptorsLog().count(error.message());
          retryAfter(1ms);
          return;
        }
        if (m_spare >= 0)
        {
          ::close(m_spare);
          m_spare = -1;
          const int taken = ::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          const int acceptErrno = taken < 0 ? errno : 0;
          if (taken >= 0)
          {
            const linger reset{1, 0};
            ::setsockopt(taken, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(taken);
            refusedForDescriptorsLog().count(error.message());
          }
          m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (taken >= 0 || acceptErrno == EAGAIN || acceptErrno == EWOULDBLOCK)
          {
            accept();
            return;
          }
        }
        // Not even the spare descriptor is back: wait a while, and take
        // it again then.
        refusedForDescriptorsLog().count(error.message());
        if (m_spare < 0)
          m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        m_delay = nextAcceptDelay(m_delay);
        retryAfter(m_delay);
      }

      void retryAfter(std::chrono::milliseconds delay)
      {
        m_timer.expires_after(delay);
        m_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
          if (self->m_ctx->cancelled() || !self->m_acceptor.is_open())
            self->m_result.set_value(0);
          else
            self->accept();
        });
      }

      asio::strand<asio::io_context::executor_type> m_strand;
      tcp::acceptor m_acceptor;
      asio::steady_timer m_timer;
      AcceptCallback m_cb;
      std::shared_ptr<RunContext> m_ctx;
      std::chrono::milliseconds m_delay{0};
      int m_spare = -1;
      std::promise<int32_t> m_result;
    };
  }

  std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds delay)
  {
    using namespace std::chrono_literals;
    if (delay <= 0ms)
      return 5ms;
    return std::min<std::chrono::milliseconds>(delay * 2, 1s);
  }

  std::string durationText(std::chrono::milliseconds delay)
  {
    if (delay.count() % 1000 == 0 && delay.count() != 0)
      return interop::format("%vs", delay.count() / 1000);
    return interop::format("%vms", delay.count());
  }

  bool isTemporaryAcceptError(const boost::system::error_code& error)
  {
    if (error.category() != boost::system::system_category())
      return false;
    switch (error.value())
    {
    case ECONNABORTED:
    case ECONNRESET:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
    }
  }

  int32_t acceptLoopImpl(const std::shared_ptr<RunContext>& ctx, const std::string& addr, uint64_t port,
                         AcceptCallback cb, std::function<void(uint16_t)> listening)
  {
    auto state = std::make_shared<AcceptLoopState>(std::move(cb));
    return state->run(ctx, addr, port, listening);
  }

  int32_t acceptLoop(const std::shared_ptr<RunContext>& ctx)
  {
    const auto& settings = *ctx->settings();
    const int32_t result = acceptLoopImpl(
      ctx, settings.BindAddress, settings.Port, [ctx](tcp::socket socket) { proxyTCP(ctx, std::move(socket)); },
      [](uint16_t port) { gPublicPort = port; });
    gPublicPort = 0;
    return result;
  }

  int32_t redirectLoop(const std::shared_ptr<RunContext>& ctx)
  {
    const auto& settings = *ctx->settings();
    const int32_t result = acceptLoopImpl(
      ctx, settings.BindAddress, settings.HTTPRedirectPort,
      [](tcp::socket socket) { proxyHTTP(std::move(socket), std::string()); },
      [](uint16_t port) { gRedirectPort = port; });
    gRedirectPort = 0;
    return result;
  }

  uint16_t publicPort() { return gPublicPort; }

  uint16_t redirectPort() { return gRedirectPort; }
}
