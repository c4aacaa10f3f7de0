// Uploads of crash reports: one multipart/form-data POST per report, over
// https with the server's certificate checked, or over plain http to a
// loopback address only.
#include <Torvik/crash/CrashHandlerPrivate.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace Torvik::CrashHandler::detail
{
  namespace
  {
    constexpr int TimeoutSeconds = 30;
    constexpr int MaxResponseBytes = 64 * 1024;

    // 1 for a literal IPv4 or IPv6 address, 0 for a host name.
    bool isAddressLiteral(const QString& host)
    {
      const QByteArray text = host.toUtf8();
      unsigned char buffer[16];
      return ::inet_pton(AF_INET, text.constData(), buffer) == 1 ||
             ::inet_pton(AF_INET6, text.constData(), buffer) == 1;
    }

    bool isLoopbackHost(const QString& host)
    {
      if (host.compare("localhost", Qt::CaseInsensitive) == 0)
        return true;
      const QByteArray text = host.toUtf8();
      in_addr v4{};
      if (::inet_pton(AF_INET, text.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
      in6_addr v6{};
      return ::inet_pton(AF_INET6, text.constData(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }

    int connectTo(const QByteArray& host, int port, QString* error)
    {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const QByteArray service = QByteArray::number(port);
      if (const int rc = ::getaddrinfo(host.constData(), service.constData(), &hints, &found); rc != 0)
      {
        *error = QString("cannot resolve %1: %2").arg(QString::fromUtf8(host), QString::fromUtf8(gai_strerror(rc)));
        return -1;
      }
      int fd = -1;
      for (addrinfo* a = found; a && fd < 0; a = a->ai_next)
      {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
          continue;
        timeval timeout{TimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0)
        {
          *error = QString("cannot connect: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
          ::close(fd);
          fd = -1;
        }
      }
      ::freeaddrinfo(found);
      return fd;
    }

    // One connection, plain or TLS.
    class Channel
    {
    public:
      ~Channel()
      {
        if (m_ssl)
        {
          SSL_shutdown(m_ssl);
          SSL_free(m_ssl);
        }
        if (m_ctx)
          SSL_CTX_free(m_ctx);
        if (m_fd >= 0)
          ::close(m_fd);
      }

      bool open(const QUrl& url, QString* error)
      {
        const bool tls = url.scheme() == "https";
        const QByteArray host = url.host().toUtf8();
        m_fd = connectTo(host, url.port(tls ? 443 : 80), error);
        if (m_fd < 0 || !tls)
          return m_fd >= 0;
        m_ctx = SSL_CTX_new(TLS_client_method());
        if (!m_ctx || SSL_CTX_set_default_verify_paths(m_ctx) != 1)
        {
          *error = "TLS set-up failed";
          return false;
        }
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        m_ssl = SSL_new(m_ctx);
        if (!m_ssl)
          return false;
        SSL_set_tlsext_host_name(m_ssl, host.constData());
        if (!isAddressLiteral(url.host()))
          SSL_set1_host(m_ssl, host.constData());
        else
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host.constData());
        SSL_set_fd(m_ssl, m_fd);
        if (SSL_connect(m_ssl) != 1 || SSL_get_verify_result(m_ssl) != X509_V_OK)
        {
          char text[256];
          ERR_error_string_n(ERR_get_error(), text, sizeof(text));
          *error = QString("TLS handshake or certificate check failed: %1").arg(QString::fromUtf8(text));
          return false;
        }
        return true;
      }

      bool writeAll(const QByteArray& bytes)
      {
        qsizetype done = 0;
        while (done < bytes.size())
        {
          const int chunk = static_cast<int>(std::min<qsizetype>(bytes.size() - done, 1 << 20));
          const ssize_t n = m_ssl ? SSL_write(m_ssl, bytes.constData() + done, chunk)
                                  : ::send(m_fd, bytes.constData() + done, static_cast<size_t>(chunk), MSG_NOSIGNAL);
          if (n < 0 && !m_ssl && errno == EINTR)
            continue;
          if (n <= 0)
            return false;
          done += n;
        }
        return true;
      }

      QByteArray readAll()
      {
        QByteArray response;
        char buffer[4096];
        while (response.size() < MaxResponseBytes)
        {
          const ssize_t n = m_ssl ? SSL_read(m_ssl, buffer, sizeof(buffer)) : ::recv(m_fd, buffer, sizeof(buffer), 0);
          if (n < 0 && !m_ssl && errno == EINTR)
            continue;
          if (n <= 0)
            break;
          response.append(buffer, static_cast<int>(n));
        }
        return response;
      }

    private:
      int m_fd = -1;
      SSL_CTX* m_ctx = nullptr;
      SSL* m_ssl = nullptr;
    };

    QByteArray dechunk(const QByteArray& body)
    {
      QByteArray out;
      int at = 0;
      while (at < body.size())
      {
        const int lineEnd = body.indexOf("\r\n", at);
        if (lineEnd < 0)
          break;
        bool ok = false;
        const int size = body.mid(at, lineEnd - at).split(';').first().trimmed().toInt(&ok, 16);
        if (!ok || size <= 0)
          break;
        out += body.mid(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
      }
      return out;
    }

    QByteArray quoted(QByteArray text)
    {
      text.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
      return text;
    }
  }

  bool uploadReport(const QString& url, const QList<QPair<QByteArray, QByteArray>>& fields, const QString& minidumpPath,
                    const QString& attachmentsFolder, QString* remoteId, QString* error)
  {
    QString ignored;
    if (!error)
      error = &ignored;
    const QUrl target(url);
    const bool tls = target.scheme() == "https";
    if (!target.isValid() || target.host().isEmpty() || (!tls && target.scheme() != "http"))
    {
      *error = "the upload address is not an http(s) address";
      return false;
    }
    if (!tls && !isLoopbackHost(target.host()))
    {
      *error = "plain http uploads go only to a loopback address; use https";
      return false;
    }
    QFile dump(minidumpPath);
    if (!dump.open(QIODevice::ReadOnly))
    {
      *error = "cannot read " + minidumpPath;
      return false;
    }

    unsigned char random[12];
    RAND_bytes(random, sizeof(random));
    const QByteArray boundary = "---------------------------" + QByteArray(reinterpret_cast<char*>(random), 12).toHex();
    QByteArray body;
    auto part = [&](const QByteArray& name, const QByteArray* fileName) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(name) + '"';
      if (fileName)
        body += "; filename=\"" + quoted(*fileName) + "\"\r\nContent-Type: application/octet-stream";
      body += "\r\n\r\n";
    };
    for (const auto& [name, value] : fields)
    {
      part(name, nullptr);
      body += value + "\r\n";
    }
    const QByteArray dumpName = QFileInfo(minidumpPath).fileName().toUtf8();
    part("upload_file_minidump", &dumpName);
    body += dump.readAll() + "\r\n";
    if (!attachmentsFolder.isEmpty())
    {
      for (const QFileInfo& info : QDir(attachmentsFolder).entryInfoList(QDir::Files, QDir::Name))
      {
        QFile attachment(info.filePath());
        if (!attachment.open(QIODevice::ReadOnly))
          continue;
        const QByteArray name = info.fileName().toUtf8();
        part(name, &name);
        body += attachment.readAll() + "\r\n";
      }
    }
    body += "--" + boundary + "--\r\n";

    QByteArray path = target.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty())
      path = "/";
    if (target.hasQuery())
      path += '?' + target.query(QUrl::FullyEncoded).toUtf8();
    QByteArray head = "POST " + path + " HTTP/1.1\r\nHost: " + target.host().toUtf8();
    if (target.port() > 0)
      head += ':' + QByteArray::number(target.port());
    head += "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
            "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";

    Channel channel;
    if (!channel.open(target, error))
      return false;
    if (!channel.writeAll(head) || !channel.writeAll(body))
    {
      *error = "the connection broke while sending";
      return false;
    }
    const QByteArray response = channel.readAll();
    const int headerEnd = response.indexOf("\r\n\r\n");
    const QList<QByteArray> statusLine = response.left(response.indexOf("\r\n")).split(' ');
    const int status = statusLine.size() >= 2 ? statusLine[1].toInt() : 0;
    if (headerEnd < 0 || status < 200 || status > 299)
    {
      *error = QString("the server answered %1").arg(status);
      return false;
    }
    QByteArray answer = response.mid(headerEnd + 4);
    if (response.left(headerEnd).toLower().contains("transfer-encoding: chunked"))
      answer = dechunk(answer);
    if (remoteId)
      *remoteId = QString::fromUtf8(answer.trimmed().left(256));
    return true;
  }
}
