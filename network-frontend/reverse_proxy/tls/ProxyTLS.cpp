// reverse_proxy/tls/ProxyTLS.cpp - the TLS configuration and the TLS stage of a
// public-port connection.
#include <reverse_proxy/tls/ProxyTLS.hpp>

#include <reverse_proxy/admission/Classify.hpp>
#include <reverse_proxy/admission/EpisodeLog.hpp>
#include <reverse_proxy/core/ProxyTCP.hpp>
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/core/Settings.hpp>

#include <tlsutils/tlsutils.hpp>

#include <reverse_proxy/core/TlsStream.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>

namespace reverse_proxy
{
  namespace asio = boost::asio;

  struct HandshakeBudget::D : std::enable_shared_from_this<HandshakeBudget::D>
  {
    D(asio::any_io_executor executor, double cpuPerSecond_, std::chrono::milliseconds burst)
      : timer(executor),
        cpuPerSecond(cpuPerSecond_),
        capacity(std::chrono::duration<double>(burst).count()),
        tokens(capacity)
    {
    }

    struct Waiter
    {
      PassPtr pass;
      std::shared_ptr<std::atomic<bool>> abandoned;
      std::function<void()> start;
    };

    static constexpr size_t knownLimit = 65536;
    static constexpr auto knownFor = std::chrono::hours(24);

    asio::steady_timer timer;
    const double cpuPerSecond;
    const double capacity;
    mutable std::mutex mutex;
    // Processor seconds left; below zero while handshakes overdrew it.
    double tokens;
    Clock::time_point refilled = Clock::now();
    // What one full handshake costs, as measured lately.
    double estimate = 0.002;
    bool timerArmed = false;
    uint64_t startedCount = 0;
    size_t queued = 0;
    // The waiters of each address, and the addresses in turn.
    std::unordered_map<std::string, std::deque<Waiter>> waiters;
    std::deque<std::string> turns;
    // Addresses that completed a handshake, the latest last.
    std::list<std::pair<std::string, Clock::time_point>> knownOrder;
    std::unordered_map<std::string, std::list<std::pair<std::string, Clock::time_point>>::iterator> known;

    void refillLocked(Clock::time_point now)
    {
      tokens = std::min(capacity, tokens + std::chrono::duration<double>(now - refilled).count() * cpuPerSecond);
      refilled = now;
    }

    bool isKnownLocked(const std::string& address, Clock::time_point now)
    {
      const auto found = known.find(address);
      if (found == known.end())
        return false;
      if (now - found->second->second > knownFor)
      {
        knownOrder.erase(found->second);
        known.erase(found);
        return false;
      }
      return true;
    }

    // The next waiter in turn that still waits, charged; none when nobody
    // waits.
    std::optional<Waiter> nextLocked()
    {
      while (!turns.empty())
      {
        const std::string address = std::move(turns.front());
        turns.pop_front();
        auto found = waiters.find(address);
        if (found == waiters.end())
          continue;
        Waiter waiter = std::move(found->second.front());
        found->second.pop_front();
        --queued;
        if (found->second.empty())
          waiters.erase(found);
        else
          turns.push_back(address);
        if (waiter.abandoned && waiter.abandoned->load())
          continue;
        return waiter;
      }
      return std::nullopt;
    }

    // Starts waiters while the budget has room; arms the timer for the
    // rest.
    void drain()
    {
      std::vector<std::function<void()>> starts;
      {
        std::lock_guard lock(mutex);
        refillLocked(Clock::now());
        while (tokens > 0)
        {
          auto waiter = nextLocked();
          if (!waiter)
            break;
          charge(*waiter->pass);
          starts.push_back(std::move(waiter->start));
        }
        armLocked();
      }
      for (auto& start : starts)
        start();
    }

    void charge(Pass& pass)
    {
      pass.charged = std::chrono::nanoseconds(int64_t(estimate * 1e9));
      tokens -= estimate;
      ++startedCount;
    }

    void armLocked()
    {
      if (queued == 0 || timerArmed)
        return;
      timerArmed = true;
      const double wait = std::max(0.0, -tokens) / cpuPerSecond + 0.001;
      timer.expires_after(std::chrono::microseconds(int64_t(wait * 1e6)));
      timer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (error || !self)
          return;
        {
          std::lock_guard lock(self->mutex);
          self->timerArmed = false;
        }
        self->drain();
      });
    }
  };

  HandshakeBudget::HandshakeBudget(asio::any_io_executor executor, double cpuPerSecond, std::chrono::milliseconds burst)
    : d(std::make_shared<D>(std::move(executor), std::max(cpuPerSecond, 0.01), burst))
  {
  }

  HandshakeBudget::~HandshakeBudget()
  {
    std::lock_guard lock(d->mutex);
    d->timer.cancel();
  }

  void HandshakeBudget::enter(const PassPtr& pass, std::shared_ptr<std::atomic<bool>> abandoned,
                              std::function<void()> start)
  {
    {
      std::lock_guard lock(d->mutex);
      const Clock::time_point now = Clock::now();
      if (!d->isKnownLocked(pass->address, now))
      {
        d->refillLocked(now);
        if (d->tokens <= 0 || d->queued > 0)
        {
          auto [found, created] = d->waiters.try_emplace(pass->address);
          if (created)
            d->turns.push_back(pass->address);
          found->second.push_back(D::Waiter{pass, std::move(abandoned), std::move(start)});
          ++d->queued;
          d->armLocked();
          return;
        }
        d->charge(*pass);
      }
    }
    start();
  }

  void HandshakeBudget::left(const PassPtr& pass, bool completed, std::chrono::nanoseconds cpu)
  {
    std::lock_guard lock(d->mutex);
    if (pass->charged.count() > 0)
    {
      const double spent = std::chrono::duration<double>(cpu).count();
      d->tokens += std::chrono::duration<double>(pass->charged).count() - spent;
      // A full handshake's cost, not that of one that ended early.
      if (completed || spent > d->estimate / 2)
        d->estimate = std::clamp(0.9 * d->estimate + 0.1 * spent, 0.0002, 0.05);
      pass->charged = std::chrono::nanoseconds(0);
    }
    if (!completed)
      return;
    const Clock::time_point now = Clock::now();
    if (auto found = d->known.find(pass->address); found != d->known.end())
    {
      d->knownOrder.erase(found->second);
      d->known.erase(found);
    }
    if (d->known.size() >= D::knownLimit)
    {
      d->known.erase(d->knownOrder.front().first);
      d->knownOrder.pop_front();
    }
    d->knownOrder.emplace_back(pass->address, now);
    d->known[pass->address] = std::prev(d->knownOrder.end());
  }

  bool HandshakeBudget::isKnown(const std::string& address)
  {
    std::lock_guard lock(d->mutex);
    return d->isKnownLocked(address, Clock::now());
  }

  size_t HandshakeBudget::waiting() const
  {
    std::lock_guard lock(d->mutex);
    return d->queued;
  }

  uint64_t HandshakeBudget::started() const
  {
    std::lock_guard lock(d->mutex);
    return d->startedCount;
  }

  HandshakeBudget& handshakeBudget()
  {
    // Never destroyed: handshakes may end on I/O threads during exit.
    static HandshakeBudget* const budget = [] {
      // The processors this process may run on.
      const double cores = usableCpuCount();
      return new HandshakeBudget(proxyIo().get_executor(), std::clamp(cores / 4, 0.25, 1.0));
    }();
    return *budget;
  }

  namespace
  {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;

    std::mutex gTlsConfigMutex;
    std::shared_ptr<asio::ssl::context> gTlsConfig;

    // The settings lock of LoadTLSConfig: held for the whole load, so that
    // two reloads do not interleave; gTlsConfigMutex is taken inside it.
    std::mutex gTlsLoadMutex;

    std::string openSslError(std::string_view step)
    {
      const unsigned long code = ERR_get_error();
      char text[256] = {};
      if (code)
        ERR_error_string_n(code, text, sizeof text);
      ERR_clear_error();
      return interop::format("%v: %v", step, code ? text : "unknown error");
    }

    // ALPN: "h2" when the client offers it, else "http/1.1"; a client that
    // offers neither (or nothing) goes on without a protocol, which the HTTP
    // server serves as HTTP/1.x and the native classification as before.
    int selectApplicationProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                                  unsigned int inLength, void*)
    {
      static constexpr unsigned char served[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      unsigned char* chosen = nullptr;
      if (SSL_select_next_proto(&chosen, outLength, served, sizeof served, in, inLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
      *out = chosen;
      return SSL_TLSEXT_ERR_OK;
    }

    std::expected<std::shared_ptr<asio::ssl::context>, std::string> buildTlsConfig(const tlsutils::X509KeyPair& pair)
    {
      auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      SSL_CTX* ctx = context->native_handle();
      if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return std::unexpected(openSslError("minimum protocol version"));
      // X25519 first: the cheapest key share, and with server preference
      // (below) the one chosen whenever the client offers it.
      if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") != 1)
        return std::unexpected(openSslError("key-exchange groups"));
      // TLS 1.2 suites for an ECDSA certificate and for an RSA one; the
      // certificate decides which of them can be chosen.
      if (SSL_CTX_set_cipher_list(ctx,
                                  "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                  "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA") != 1)
        return std::unexpected(openSslError("cipher suites"));
      SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
      // Resumption by session tickets alone: the ticket carries the
      // session, so the server keeps nothing per client.
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      // An idle connection keeps no read or write buffer (about 34 KB each
      // otherwise): they are taken from the pool when bytes move.
      SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
      SSL_CTX_set_alpn_select_cb(ctx, selectApplicationProtocol, nullptr);
      if (auto installed = tlsutils::installKeyPair(ctx, pair); !installed)
        return std::unexpected(installed.error());
      return context;
    }

    // TLS connections that failed or stalled before their first decrypted bytes.
    EpisodeLog& handshakeLog()
    {
      static EpisodeLog* const log =
        new EpisodeLog("ProxyTLS::proxyTLS # Closing TLS connections that sent no first bytes");
      return *log;
    }

    // TLS connections that their client closed before their first decrypted
    // bytes, in the handshake or after it: routine, so information.
    EpisodeLog& tlsClosedEarlyLog()
    {
      static EpisodeLog* const log =
        new EpisodeLog("ProxyTLS::proxyTLS # TLS connections closed by their client before their first bytes",
                       EpisodeLog::Level::Info);
      return *log;
    }

    EpisodeLog& tlsShedLog()
    {
      static EpisodeLog* const log = new EpisodeLog(
        "ProxyTLS::proxyTLS # Closing TLS connections that waited longest for their first bytes: the queue is full");
      return *log;
    }

    // The TLS stage: the handshake and the first 8 decrypted bytes, then
    // the hand-over.
    void proxyTLS(tessaryTCPConn conn, std::unique_ptr<TlsStream> stream, std::string remote, PeekTicketPtr ticket)
    {
      const SettingsPtr settings = settingsSnapshot();
      auto& socket = stream->next_layer();
      if (!settings)
      {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
      }
      TlsStream& tls = *stream;
      auto owner = std::make_shared<std::unique_ptr<TlsStream>>(std::move(stream));
      // Ends the read-ahead at once, on the stream's strand.
      auto stopPeek = std::make_shared<std::function<void()>>();
      // The stream is reached on its own strand only: the read-ahead's
      // answer moves it on there.
      ticket->setShed(
        [weak = std::weak_ptr<std::unique_ptr<TlsStream>>(owner), stopPeek, executor = tls.get_executor()] {
          asio::post(executor, [weak, stopPeek] {
            auto held = weak.lock();
            if (held && *held && *stopPeek)
              (*stopPeek)();
          });
        });
      auto pass = std::make_shared<HandshakeBudget::Pass>();
      pass->address = conn.remote.address().to_string();
      HandshakeGate gate;
      gate.enter = [pass](std::shared_ptr<std::atomic<bool>> abandoned, std::function<void()> start) {
        handshakeBudget().enter(pass, std::move(abandoned), std::move(start));
      };
      gate.left = [pass](bool completed, std::chrono::nanoseconds cpu) {
        handshakeBudget().left(pass, completed, cpu);
      };
      *stopPeek = peekRequest(
        tls, settings->handshakeTimeout(), settings->peekTimeout(), remote,
        [conn, owner, remote, ticket](PeekResult head) mutable {
          std::unique_ptr<TlsStream> stream = std::move(*owner);
          const bool shed = ticket->wasShed();
          ticket.reset();
          if (!head)
          {
            if (shed)
              tlsShedLog().count(interop::format("the first from %v", remote));
            else if (head.error().closedByClient)
              tlsClosedEarlyLog().count(head.error().text);
            else
              handshakeLog().count(head.error().text);
            boost::system::error_code ignored;
            stream->next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
            stream->next_layer().close(ignored);
            return;
          }
          if (looksLikeBrisko(*head))
            proxyTessary(std::move(conn), std::move(stream), std::move(*head));
          else
            proxyHTTPS(std::move(stream), std::move(*head));
        },
        std::move(gate));
    }
  }

  bool loadTLSConfigNow()
  {
    std::lock_guard loading(gTlsLoadMutex);
    const SettingsPtr settings = settingsSnapshot();
    if (!settings)
      return false;
    if (!settings->SSLEnabled)
      return true;
    auto pair = tlsutils::loadX509KeyPair(settings->SslCertFile, settings->SslChainFile, settings->SslKeyFile);
    std::expected<std::shared_ptr<asio::ssl::context>, std::string> config =
      pair ? buildTlsConfig(*pair) : std::unexpected(pair.error());
    if (!config)
    {
      // The files named, so that the one line says which file is wrong.
      proxyLogger().logError("Failed to load SSL certificates: %v (certificate file %v, key file %v)", config.error(),
                             settings->SslCertFile, settings->SslKeyFile);
      return false;
    }
    std::lock_guard lock(gTlsConfigMutex);
    if (gTlsConfig)
      proxyLogger().logInfo("Reloaded TLS config");
    gTlsConfig = std::move(*config);
    return true;
  }

  std::shared_ptr<asio::ssl::context> currentTlsConfig()
  {
    std::lock_guard lock(gTlsConfigMutex);
    return gTlsConfig;
  }

  void forgetTlsConfig()
  {
    std::lock_guard lock(gTlsConfigMutex);
    gTlsConfig.reset();
  }

  void decryptTLSAndProxy(tessaryTCPConn conn, tcp::socket socket, PeekTicketPtr ticket)
  {
    const std::string remote = endpointText(conn.remote);
    proxyLogger().logDebug("Decrypting TLS layer for %v", remote);
    const auto config = currentTlsConfig();
    if (!config)
    {
      proxyLogger().logError("Missing TLS config, can't serve TLS connection %v", remote);
      refuseAndClose(std::make_shared<tcp::socket>(std::move(socket)), sslRefusal);
      return;
    }
    // The connection's SSL object holds its own reference to the context,
    // so a reload that swaps gTlsConfig leaves it serving as it began.
    auto stream = std::make_unique<TlsStream>(std::move(socket), config->native_handle());
    proxyTLS(std::move(conn), std::move(stream), remote, std::move(ticket));
  }
}
