// reverse_proxy/ProxyTLS.cpp - the TLS configuration and the TLS stage of a
// public-port connection.
#include <reverse_proxy/ProxyTLS.hpp>

#include <reverse_proxy/Classify.hpp>
#include <reverse_proxy/ProxyTCP.hpp>
#include <reverse_proxy/Settings.hpp>

#include <tlsutils/tlsutils.hpp>

#include <boost/asio/ssl/stream.hpp>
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

    std::expected<std::shared_ptr<asio::ssl::context>, std::string> buildTlsConfig(const tlsutils::X509KeyPair& pair)
    {
      auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      SSL_CTX* ctx = context->native_handle();
      if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return std::unexpected(openSslError("minimum protocol version"));
      if (SSL_CTX_set1_groups_list(ctx, "P-521:P-384:P-256") != 1)
        return std::unexpected(openSslError("key-exchange groups"));
      if (SSL_CTX_set_cipher_list(ctx,
                                  "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA") != 1)
        return std::unexpected(openSslError("cipher suites"));
      SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      if (auto installed = tlsutils::installKeyPair(ctx, pair); !installed)
        return std::unexpected(installed.error());
      return context;
    }

    // The TLS stage after the handshake and the first 8 decrypted bytes.
    void proxyTLS(tessaryTCPConn conn, std::unique_ptr<TlsStream> stream, std::string remote)
    {
      const SettingsPtr settings = settingsSnapshot();
      auto& socket = stream->next_layer();
      if (!settings || !PeekWaiting::tryEnter(settings->maxPeekWaiting()))
      {
        if (settings)
          proxyLogger().logWarning("Closing %v: %v connections already wait for their first bytes", remote,
                                   settings->maxPeekWaiting());
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
      }
      TlsStream& tls = *stream;
      auto owner = std::make_shared<std::unique_ptr<TlsStream>>(std::move(stream));
      peekRequest(tls, settings->peekTimeout(), remote, [conn, owner](PeekResult head) mutable {
        PeekWaiting::leave();
        std::unique_ptr<TlsStream> stream = std::move(*owner);
        if (!head)
        {
          proxyLogger().logError("%v", head.error());
          boost::system::error_code ignored;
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
      proxyLogger().logError("Failed to load SSL certificates: %v", config.error());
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

  void decryptTLSAndProxy(tessaryTCPConn conn, tcp::socket socket)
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
    auto stream = std::make_unique<TlsStream>(std::move(socket), *config);
    proxyTLS(std::move(conn), std::move(stream), remote);
  }
}
