// reverse_proxy/tls/BackendTls.cpp - the client side of TLS towards backends.
#include <reverse_proxy/tls/BackendTls.hpp>

#include <reverse_proxy/core/RunContext.hpp>

#include <openssl/x509v3.h>

#include <cerrno>

#include <sys/socket.h>

namespace reverse_proxy
{
  namespace asio = boost::asio;

  std::unique_ptr<asio::ssl::context> newBackendTlsContext()
  {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (ec)
      proxyLogger().error("newBackendTlsContext # no trusted certificates: " + ec.message());
    context->set_verify_mode(asio::ssl::verify_peer);
    ::SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    return context;
  }

  bool prepareBackendTls(SSL* tls, const std::string& host, BackendAlpn alpn)
  {
    // Parsing serves only as a test: an error means that `host` is a name.
    boost::system::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    // The name (or address) is checked by the library's own verification,
    // after the chain: a certificate for another host fails the handshake.
    X509_VERIFY_PARAM* check = ::SSL_get0_param(tls);
    ::X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SNI carries host names only, so an address sets just the certificate check.
    if (notAnAddress)
    {
      if (::SSL_set_tlsext_host_name(tls, host.c_str()) != 1 ||
          ::X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0) != 1)
        return false;
    }
    else if (::X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) != 1)
      return false;
    // ALPN's wire form puts a length byte before each name: 8 before "http/1.1", 2 before "h2".
    // The literal's closing zero is not part of it, hence sizeof - 1 below: 9 bytes here, 12 for
    // the longer list.
    static constexpr unsigned char http11[] = "\x08http/1.1";
    static constexpr unsigned char h2OrHttp11[] = "\x02h2\x08http/1.1";
    // Unlike the calls above, this one returns 0 for success.
    if (alpn == BackendAlpn::Http2OrHttp11)
      return ::SSL_set_alpn_protos(tls, h2OrHttp11, sizeof h2OrHttp11 - 1) == 0;
    return ::SSL_set_alpn_protos(tls, http11, sizeof http11 - 1) == 0;
  }

  bool BackendStream::http2()
  {
    if (!m_tls)
      return false;
    const unsigned char* chosen = nullptr;
    unsigned length = 0;
    ::SSL_get0_alpn_selected(m_tls->native_handle(), &chosen, &length);
    // The length is 0 when no protocol was agreed, and is tested before `chosen` is read.
    return length == 2 && chosen[0] == 'h' && chosen[1] == '2';
  }

  bool BackendStream::readableNow()
  {
    // Decrypted bytes have already left the socket, so the kernel's count would miss them.
    if (m_tls && ::SSL_pending(m_tls->native_handle()) > 0)
      return true;
    boost::system::error_code ec;
    if (m_local)
      return m_local->available(ec) > 0 && !ec;
    return lowest().available(ec) > 0 && !ec;
  }

  bool BackendStream::stillUsable()
  {
    if (m_tls && ::SSL_pending(m_tls->native_handle()) > 0)
      return false;
    char probe;
    // An in-process pair has no TCP socket, so lowest() must not be called for it.
    const int fd = m_local ? m_local->native_handle() : lowest().native_handle();
    // Peeks without waiting or consuming. 1 means stray bytes, 0 that the backend closed; only
    // "would block" means open and quiet.
    const ssize_t got = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}
