// ScriptedRestPeer.cpp - request parsing and answers of the scripted peer.
#include "support/ScriptedRestPeer.hpp"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QProcess>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

namespace CommandsTest
{
  class ScriptedRestPeer::Server : public QTcpServer
  {
  public:
    bool tls = false;
    bool silent = false;
    QSslCertificate certificate;
    QSslKey key;
    std::function<Answer(const RecordedRequest&)> handler = [](const RecordedRequest&) { return Answer{200, "{}"}; };
    QList<RecordedRequest> requests;
    QHash<QSslSocket*, QByteArray> buffers;

    ~Server() override
    {
      // The sockets go before the members their handlers use.
      for (QSslSocket* socket : findChildren<QSslSocket*>())
      {
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        delete socket;
      }
    }

  protected:
    void incomingConnection(qintptr descriptor) override
    {
      auto* socket = new QSslSocket(this);
      if (!socket->setSocketDescriptor(descriptor))
      {
        delete socket;
        return;
      }
      QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket] { readFrom(socket); });
      QObject::connect(socket, &QSslSocket::disconnected, socket, [this, socket] {
        buffers.remove(socket);
        socket->deleteLater();
      });
      if (tls)
      {
        socket->setProtocol(QSsl::TlsV1_2OrLater);
        socket->setLocalCertificate(certificate);
        socket->setPrivateKey(key);
        // The client may refuse the certificate; that ends the connection.
        QObject::connect(socket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), socket,
                         [socket](const QList<QSslError>&) { socket->ignoreSslErrors(); });
        socket->startServerEncryption();
      }
    }

  private:
    void readFrom(QSslSocket* socket)
    {
      QByteArray& buffer = buffers[socket];
      buffer += socket->readAll();
      const int headerEnd = buffer.indexOf("\r\n\r\n");
      if (headerEnd < 0)
        return;
      const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
      RecordedRequest request;
      const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
      request.method = first.value(0);
      request.path = first.value(1);
      for (int i = 1; i < lines.size(); ++i)
      {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
          request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
      }
      const int length = request.headers.value("content-length", "0").toInt();
      if (buffer.size() < headerEnd + 4 + length)
        return;
      request.body = buffer.mid(headerEnd + 4, length);
      buffer.remove(0, headerEnd + 4 + length);
      requests << request;
      if (silent)
        return;
      const Answer answer = handler(request);
      QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + " Scripted\r\n";
      response += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(answer.body.size()) +
                  "\r\nConnection: close\r\n\r\n" + answer.body;
      socket->write(response);
      socket->disconnectFromHost();
    }
  };

  ScriptedRestPeer::ScriptedRestPeer() : m_server(std::make_unique<Server>())
  {
    if (!m_server->listen(QHostAddress::LocalHost, 0))
      ADD_FAILURE() << "the scripted peer cannot listen on 127.0.0.1: " << m_server->errorString().toStdString();
  }

  ScriptedRestPeer::~ScriptedRestPeer() = default;

  void ScriptedRestPeer::useTls(const QSslCertificate& certificate, const QSslKey& key)
  {
    m_server->tls = true;
    m_server->certificate = certificate;
    m_server->key = key;
  }

  void ScriptedRestPeer::setSilent(bool silent) { m_server->silent = silent; }

  void ScriptedRestPeer::setHandler(std::function<Answer(const RecordedRequest&)> handler)
  {
    m_server->handler = std::move(handler);
  }

  uint16_t ScriptedRestPeer::port() const { return m_server->serverPort(); }

  QList<RecordedRequest> ScriptedRestPeer::requests() const { return m_server->requests; }

  CertificatePair makeCertificate(const QString& folder, const QString& name, const QString& commonName)
  {
    CertificatePair pair;
    pair.certificateFile = folder + QLatin1Char('/') + name + QStringLiteral(".cert.pem");
    pair.keyFile = folder + QLatin1Char('/') + name + QStringLiteral(".key.pem");
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=") + (commonName.isEmpty() ? name : commonName),
                   QStringLiteral("-keyout"), pair.keyFile, QStringLiteral("-out"), pair.certificateFile});
    EXPECT_TRUE(openssl.waitForFinished(60000));
    EXPECT_EQ(openssl.exitCode(), 0) << "openssl could not make a certificate: "
                                     << openssl.readAllStandardError().toStdString();
    QFile certificate(pair.certificateFile);
    if (certificate.open(QIODevice::ReadOnly))
      pair.certificate = QSslCertificate(certificate.readAll(), QSsl::Pem);
    QFile key(pair.keyFile);
    if (key.open(QIODevice::ReadOnly))
      pair.key = QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem);
    return pair;
  }
} // namespace CommandsTest
