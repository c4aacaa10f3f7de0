// reverse_proxy/ProxyTLS.cpp - the TLS configuration and the TLS stage of a
// public-port connection.
#include <reverse_proxy/ProxyTLS.hpp>

#include <reverse_proxy/Classify.hpp>
#include <reverse_proxy/EpisodeLog.hpp>
#include <reverse_proxy/ProxyTCP.hpp>
#include <reverse_proxy/Settings.hpp>

#include <tlsutils/tlsutils.hpp>

#include <reverse_proxy/TlsStream.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

namespace reverse_proxy
{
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
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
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
      // The stream is reached on its own strand only: the read-ahead's
      // answer moves it on there.
      ticket->setShed([weak = std::weak_ptr<std::unique_ptr<TlsStream>>(owner), executor = tls.get_executor()] {
        asio::post(executor, [weak] {
          auto held = weak.lock();
          boost::system::error_code ignored;
          if (held && *held)
            (*held)->next_layer().cancel(ignored);
        });
      });
      peekRequest(tls, settings->handshakeTimeout(), settings->peekTimeout(), remote,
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
                  });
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
