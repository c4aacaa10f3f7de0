// reverse_proxy/tls/BackendTls.hpp - the client side of TLS towards backends:
// one connection that is plain TCP or TLS over it, the client context that
// checks a backend's certificate, and the handshake's settings.
//
// Every outgoing connection of the proxy (the backend proxies, the auth
// gateway's calls of the REST API, the canvas rooms' item streams) checks
// the peer's certificate against the trusted roots: the system's, or the
// file and folder the standard SSL_CERT_FILE and SSL_CERT_DIR name. There
// is no way to switch the check off.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  /// A client TLS context: peers verified against the trusted roots, TLS
  /// 1.2 at least. A store that cannot be read is logged once per context
  /// (every handshake then fails the check).
  [[nodiscard]] std::unique_ptr<boost::asio::ssl::context> newBackendTlsContext();

  /// The protocols a client handshake offers by ALPN.
  enum class BackendAlpn
  {
    /// "http/1.1" alone.
    Http11,
    /// "h2", then "http/1.1": HTTP/2 when the backend offers it.
    Http2OrHttp11
  };

  /// Prepares the client handshake of `tls` (the connection's SSL object) with `host`: the certificate
  /// must name `host` (an address is checked against its address entries),
  /// SNI is sent when `host` is a name, and ALPN offers the protocols of
  /// `alpn`.
  /// Failure: false (the handshake must not be made).
  [[nodiscard]] bool prepareBackendTls(SSL* tls, const std::string& host, BackendAlpn alpn = BackendAlpn::Http11);

  /// One connection to a backend: TCP, with TLS over it for an "https"
  /// backend, or the proxy's end of an in-process pair with the REST front
  /// end of this process (restapi_frontend/server/InProcessConnect.hpp). It reads
  /// and writes as the stream it holds does (Beast's readers and Asio's
  /// writers take it as a stream).
  class BackendStream
  {
  public:
    using tcp = boost::asio::ip::tcp;
    using local = boost::asio::local::stream_protocol;
    using executor_type = tcp::socket::executor_type;

    explicit BackendStream(tcp::socket socket) : m_plain(std::move(socket)) {}
    explicit BackendStream(local::socket socket) : m_local(std::move(socket)) {}

    executor_type get_executor() { return m_local ? m_local->get_executor() : lowest().get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
      if (m_tls)
        return m_tls->async_read_some(buffers, std::forward<Token>(token));
      if (m_local)
        return m_local->async_read_some(buffers, std::forward<Token>(token));
      return m_plain->async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
      if (m_tls)
        return m_tls->async_write_some(buffers, std::forward<Token>(token));
      if (m_local)
        return m_local->async_write_some(buffers, std::forward<Token>(token));
      return m_plain->async_write_some(buffers, std::forward<Token>(token));
    }

    /// Puts TLS over the connection (before any byte of it was read);
    /// `context` must outlive the stream.
    boost::asio::ssl::stream<tcp::socket>& startTls(boost::asio::ssl::context& context)
    {
      m_tls.emplace(std::move(*m_plain), context);
      m_plain.reset();
      return *m_tls;
    }

    [[nodiscard]] bool tls() const { return m_tls.has_value(); }
    /// An in-process pair rather than a TCP connection.
    [[nodiscard]] bool inProcess() const { return m_local.has_value(); }
    /// The handshake chose "h2" by ALPN: the connection speaks HTTP/2.
    [[nodiscard]] bool http2();
    /// The TCP connection (not of an in-process pair).
    [[nodiscard]] tcp::socket& lowest() { return m_tls ? m_tls->next_layer() : *m_plain; }
    void close(boost::system::error_code& ec)
    {
      if (m_local)
        m_local->close(ec);
      else
        lowest().close(ec);
    }
    void cancel(boost::system::error_code& ec)
    {
      if (m_local)
        m_local->cancel(ec);
      else
        lowest().cancel(ec);
    }

    /// Bytes are readable without waiting (for TLS, decrypted or not).
    [[nodiscard]] bool readableNow();
    /// Still open and without stray bytes (a pooled connection).
    [[nodiscard]] bool stillUsable();

  private:
    std::optional<tcp::socket> m_plain;
    std::optional<boost::asio::ssl::stream<tcp::socket>> m_tls;
    std::optional<local::socket> m_local;
  };
}
