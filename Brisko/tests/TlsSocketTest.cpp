// The TLS client socket against Debian's `openssl s_server` on loopback:
// certificate errors refused by default and accepted only by the handler,
// host and IP mismatches, expired extra CAs, the close notification with
// unread bytes, flow control of the read ring, plain-text refusals and a
// second connectToHost.
#include "TlsTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/TcpOverlappedSocket.hpp>
#include <Brisko/TlsSocket.hpp>
#include <Brisko/TlsTools.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QTimer>
#include <QtNetwork/QHostInfo>
#include <QtNetwork/QSslError>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Brisko;
using BriskoTest::SServer;
using TestSupport::LogCapture;
using TestSupport::waitUntil;

namespace
{
  /// A TLS socket with a record of what it reported.
  struct Client
  {
    TlsSocket socket;
    std::vector<QAbstractSocket::SocketError> errors;
    int connectedCount = 0;
    int handlerCalls = 0;
    QList<QSslError> handedErrors;

    Client()
    {
      BriskoTest::ensureBackgroundWorkers();
      socket.setTcpSocket(new TcpOverlappedSocket(nullptr));
      QObject::connect(&socket, &QAbstractSocket::errorOccurred,
                       [this](QAbstractSocket::SocketError error) { errors.push_back(error); });
      QObject::connect(&socket, &QAbstractSocket::connected, [this]() { ++connectedCount; });
    }

    /// Installs a handler that records the errors and answers with `decide`.
    void setHandler(std::function<void(const QList<QSslError>&, std::function<void(bool)>)> answer)
    {
      socket.setTlsErrorHandler([this, answer](QList<QSslError> list, std::function<void(bool)> decide) {
        ++handlerCalls;
        handedErrors = list;
        answer(list, std::move(decide));
      });
    }

    void connect(const QString& host, int port) { socket.connectToHost(host, quint16(port)); }

    bool hasErrorKind(QSslError::SslError kind) const
    {
      for (const QSslError& error : handedErrors)
      {
        if (error.error() == kind)
          return true;
      }
      return false;
    }
  };

  QByteArray fingerprint(const QSslCertificate& certificate) { return certificate.digest(QCryptographicHash::Sha256); }

  struct TlsSocketTest : ::testing::Test
  {
    QTemporaryDir dir;
    QString keyFile() const { return dir.path() + "/server.key"; }
    QString certFile() const { return dir.path() + "/server.pem"; }

    /// The server's own self-signed certificate, as the server makes it.
    void makeSelfSigned(const QString& host = QStringLiteral("127.0.0.1"))
    {
      ASSERT_TRUE(TlsTools::createSelfSignedCert(keyFile(), certFile(), host));
    }
  };
}

// A self-signed server certificate without a handler: the connection fails
// with the certificate error's text and nothing written reaches the server.
TEST_F(TlsSocketTest, SelfSignedRefusedByDefault)
{
  makeSelfSigned();
  SServer server;
  ASSERT_TRUE(server.start(certFile(), keyFile()));
  LogCapture log;
  Client client;
  QObject::connect(&client.socket, &QAbstractSocket::connected, [&]() { client.socket.write("never-sent\n"); });
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(waitUntil([&] { return !client.errors.empty(); }));
  EXPECT_EQ(client.errors.front(), QAbstractSocket::SslInternalError);
  EXPECT_EQ(client.socket.errorString(), QSslError(QSslError::SelfSignedCertificate).errorString());
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "SSL error: " + client.socket.errorString()));
  EXPECT_FALSE(client.socket.isOpen());
  // Time is what this checks: the bytes do not reach the server within the window.
  BriskoTest::spin(200);
  EXPECT_FALSE(server.output().contains("never-sent"));
}

// The handler decides: a pinned fingerprint accepted at once or later lets the
// connection go on (data written before the handshake arrives, in order);
// a refusal later fails it with the first error's text and is not logged.
TEST_F(TlsSocketTest, HandlerDecides)
{
  struct Row
  {
    const char* name;
    bool later;
    bool pinnedMatches;
  };
  const Row rows[] = {
    {"pinned-at-once", false, true},
    {"pinned-later", true, true},
    {"other-fingerprint-later", true, false},
  };
  makeSelfSigned();
  const QByteArray pinned = fingerprint(QSslCertificate::fromPath(certFile()).first());
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    SServer server;
    ASSERT_TRUE(server.start(certFile(), keyFile()));
    LogCapture log;
    Client client;
    const QByteArray expected = row.pinnedMatches ? pinned : QByteArray(32, 'x');
    client.setHandler([&, expected](const QList<QSslError>& list, std::function<void(bool)> decide) {
      bool all = !list.isEmpty();
      for (const QSslError& error : list)
        all = all && fingerprint(error.certificate()) == expected;
      if (row.later)
        QTimer::singleShot(50, [decide, all]() { decide(all); });
      else
        decide(all);
    });
    QObject::connect(&client.socket, &QAbstractSocket::connected, [&]() {
      client.socket.write("first-");
      client.socket.write("second\n");
    });
    client.connect("127.0.0.1", server.port());
    if (row.pinnedMatches)
    {
      ASSERT_TRUE(waitUntil([&] { return server.output().contains("first-second"); }));
      EXPECT_TRUE(client.errors.empty());
      EXPECT_EQ(client.handlerCalls, 1);
      EXPECT_TRUE(client.hasErrorKind(QSslError::SelfSignedCertificate));
      server.send("reply\n");
      ASSERT_TRUE(waitUntil([&] { return client.socket.bytesAvailable() >= 6; }));
      EXPECT_EQ(client.socket.readAll(), QByteArray("reply\n"));
    }
    else
    {
      ASSERT_TRUE(waitUntil([&] { return !client.errors.empty(); }));
      EXPECT_EQ(client.errors.front(), QAbstractSocket::SslInternalError);
      EXPECT_EQ(client.socket.errorString(), client.handedErrors.first().errorString());
      EXPECT_FALSE(log.contains(Torvik::Trace::ERROR, "SSL error"));
      EXPECT_FALSE(server.output().contains("first-second"));
    }
  }
}

// A handler that never answers keeps the socket waiting: nothing is sent, no
// error is raised (the transport's own time-out ends such a connection), and
// the peer's bytes wait in the TCP socket.
TEST_F(TlsSocketTest, HandlerThatNeverAnswersSendsNothing)
{
  makeSelfSigned();
  SServer server;
  ASSERT_TRUE(server.start(certFile(), keyFile()));
  Client client;
  std::function<void(bool)> kept;
  client.setHandler([&](const QList<QSslError>&, std::function<void(bool)> decide) { kept = decide; });
  QObject::connect(&client.socket, &QAbstractSocket::connected, [&]() { client.socket.write("waiting\n"); });
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(waitUntil([&] { return client.handlerCalls == 1; }));
  // Time is what this checks: nothing is sent within the window while the handler keeps its answer.
  BriskoTest::spin(300);
  EXPECT_TRUE(client.errors.empty());
  EXPECT_FALSE(server.output().contains("waiting"));
  EXPECT_GT(client.socket.bytesToWrite(), 0);

  // What the server sends meanwhile is not decrypted, and only a bounded part
  // of it is taken from the TCP socket.
  server.send(QByteArray(400000, 'p'));
  ASSERT_TRUE(waitUntil([&] { return client.socket.tcpSocket()->bytesAvailable() > 200000; }));
  EXPECT_EQ(client.socket.bytesAvailable(), 0);
  EXPECT_TRUE(client.errors.empty());
}

// Host checks with a trusted certificate: the right name and address pass
// without errors; another name gives HostNameMismatch, an address that the
// certificate does not list gives UnspecifiedError.
TEST_F(TlsSocketTest, HostAndAddressChecks)
{
  struct Row
  {
    const char* name;
    const char* san;
    const char* host;
    QSslError::SslError expected;
  };
  const Row rows[] = {
    {"name-matches", "DNS:localhost", "localhost", QSslError::NoError},
    {"address-matches", "IP:127.0.0.1", "127.0.0.1", QSslError::NoError},
    {"name-mismatch", "DNS:other.example", "localhost", QSslError::HostNameMismatch},
    {"address-mismatch", "IP:127.0.0.2", "127.0.0.1", QSslError::UnspecifiedError},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto cert = BriskoTest::makeCertificate(dir.path(), row.name, "test-server", row.san);
    SServer server;
    ASSERT_TRUE(server.start(cert->certFile, cert->keyFile));
    Client client;
    client.socket.addCaCertificates({cert->qt()});
    client.setHandler([](const QList<QSslError>&, std::function<void(bool)> decide) { decide(false); });
    QObject::connect(&client.socket, &QAbstractSocket::connected, [&]() { client.socket.write("hello\n"); });
    // The name is resolved here first, so that the socket finds it in Qt's
    // lookup cache: Qt's own lookup thread hands its answer to the socket
    // through a lock that the thread checker cannot see.
    QHostInfo::fromName(QString::fromLatin1(row.host));
    client.connect(row.host, server.port());
    if (row.expected == QSslError::NoError)
    {
      ASSERT_TRUE(waitUntil([&] { return server.output().contains("hello"); }));
      EXPECT_EQ(client.handlerCalls, 0);
      EXPECT_TRUE(client.errors.empty());
      continue;
    }
    ASSERT_TRUE(waitUntil([&] { return !client.errors.empty(); }));
    EXPECT_EQ(client.handlerCalls, 1);
    EXPECT_TRUE(client.hasErrorKind(row.expected));
    EXPECT_FALSE(client.hasErrorKind(QSslError::SelfSignedCertificate));
  }
}

// An extra CA that has expired is not trusted; the same chain under a valid CA is.
TEST_F(TlsSocketTest, ExpiredExtraCaIsNotTrusted)
{
  struct Row
  {
    const char* name;
    long caNotAfter;
    bool trusted;
  };
  const Row rows[] = {
    {"valid-ca", 86400, true},
    {"expired-ca", -3600, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto ca = BriskoTest::makeCertificate(dir.path(), QString(row.name) + "-ca", "Test CA", nullptr, nullptr, -86400,
                                          row.caNotAfter, true);
    auto leaf = BriskoTest::makeCertificate(dir.path(), QString(row.name) + "-leaf", "leaf", "IP:127.0.0.1", ca.get());
    SServer server;
    ASSERT_TRUE(server.start(leaf->certFile, leaf->keyFile));
    Client client;
    client.socket.addCaCertificates({ca->qt()});
    QObject::connect(&client.socket, &QAbstractSocket::connected, [&]() { client.socket.write("hello\n"); });
    client.connect("127.0.0.1", server.port());
    if (row.trusted)
    {
      ASSERT_TRUE(waitUntil([&] { return server.output().contains("hello"); }));
      EXPECT_TRUE(client.errors.empty());
    }
    else
    {
      ASSERT_TRUE(waitUntil([&] { return !client.errors.empty(); }));
      EXPECT_EQ(client.errors.front(), QAbstractSocket::SslInternalError);
      EXPECT_EQ(client.socket.errorString(), QSslError(QSslError::UnableToGetLocalIssuerCertificate).errorString());
    }
  }
}

// The server sends its answer and a close notification while the client reads
// nothing: the bytes stay readable, no error is raised, and the read after the
// last byte returns nothing and closes the socket.
TEST_F(TlsSocketTest, CloseNotifyWithUnreadBytes)
{
  makeSelfSigned();
  SServer server;
  ASSERT_TRUE(server.start(certFile(), keyFile(), {"-www"}));
  Client client;
  client.socket.addCaCertificates(QSslCertificate::fromPath(certFile()));
  QObject::connect(&client.socket, &QAbstractSocket::connected,
                   [&]() { client.socket.write("GET / HTTP/1.0\r\n\r\n"); });
  client.connect("127.0.0.1", server.port());
  // The server sends its close notification right after the page (and keeps
  // the TCP connection open): wait until the unread count has settled.
  qint64 settled = -1;
  QElapsedTimer stable;
  ASSERT_TRUE(waitUntil([&] {
    const qint64 now = client.socket.bytesAvailable();
    if (now != settled)
    {
      settled = now;
      stable.start();
    }
    return now > 0 && stable.elapsed() > 1000;
  }));
  EXPECT_TRUE(client.errors.empty());
  EXPECT_TRUE(client.socket.isOpen());
  const QByteArray page = client.socket.read(settled);
  EXPECT_TRUE(client.socket.isOpen());
  EXPECT_TRUE(page.startsWith("HTTP/1.0 200 ok")) << page.left(40).toStdString();
  EXPECT_TRUE(page.contains("</HTML>") || page.contains("</html>"));
  char byte = 0;
  EXPECT_EQ(client.socket.read(&byte, 1), 0);
  EXPECT_TRUE(waitUntil([&] { return !client.socket.isOpen(); }));
  EXPECT_TRUE(client.errors.empty());
}

// More decrypted bytes than the read ring holds: decryption stops at the ring
// size and resumes once reading brought it below half; every byte arrives in order.
TEST_F(TlsSocketTest, ReadRingFlowControl)
{
  makeSelfSigned();
  SServer server;
  ASSERT_TRUE(server.start(certFile(), keyFile()));
  Client client;
  client.socket.addCaCertificates(QSslCertificate::fromPath(certFile()));
  QObject::connect(&client.socket, &QAbstractSocket::connected, [&]() { client.socket.write("ready\n"); });
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(waitUntil([&] { return server.output().contains("ready"); }));

  QByteArray sent;
  for (int i = 0; sent.size() < 300000; ++i)
    sent += QByteArray::number(i) + ',';
  server.send(sent);
  ASSERT_TRUE(waitUntil([&] { return client.socket.bytesAvailable() >= TlsSocket::READ_RING_SIZE; }));
  // Time is what this checks: the ring does not grow past its size within the window.
  BriskoTest::spin(200);
  EXPECT_EQ(client.socket.bytesAvailable(), TlsSocket::READ_RING_SIZE);

  QByteArray received = client.socket.read(80000);
  ASSERT_TRUE(waitUntil([&] {
    received += client.socket.readAll();
    return received.size() >= sent.size();
  }));
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(client.errors.empty());
}

// A peer that answers in plain text "Error:<reason>" instead of TLS fails the
// socket with the reason as its error string.
TEST_F(TlsSocketTest, PlainTextRefusal)
{
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&listener, &QTcpServer::newConnection, [&]() {
    QTcpSocket* accepted = listener.nextPendingConnection();
    accepted->write("Error: server is full");
  });
  Client client;
  client.connect("127.0.0.1", listener.serverPort());
  ASSERT_TRUE(waitUntil([&] { return !client.errors.empty(); }));
  EXPECT_EQ(client.errors.front(), QAbstractSocket::SslInternalError);
  EXPECT_EQ(client.socket.errorString(), QStringLiteral(" server is full"));
}

// A second connectToHost leaves the first connection alone and sets
// SslInternalError without a signal.
TEST_F(TlsSocketTest, SecondConnectToHostIsRefused)
{
  makeSelfSigned();
  SServer server;
  ASSERT_TRUE(server.start(certFile(), keyFile()));
  LogCapture log;
  Client client;
  client.socket.addCaCertificates(QSslCertificate::fromPath(certFile()));
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(waitUntil([&] { return client.connectedCount == 1; }));
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(waitUntil([&] { return client.socket.error() == QAbstractSocket::SslInternalError; }));
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).contains("TlsSocket::connectToHost # Can't call connectToHost twice"));
  client.socket.write("still-works\n");
  ASSERT_TRUE(waitUntil([&] { return server.output().contains("still-works"); }));
  EXPECT_TRUE(client.errors.empty());
  EXPECT_EQ(client.connectedCount, 1);
}
