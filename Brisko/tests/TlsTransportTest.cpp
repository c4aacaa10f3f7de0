// The TLS transport end to end against a TLS server end made in the test
// (the engine's server end speaks plain TCP; a TLS front end terminates TLS
// before it): trusted CA, pinned fingerprint, refusal by default, a handler
// that never answers, URL checks, and the send-backlog probe beneath a TLS socket.
#include "TlsTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/LoopbackListener.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/SendBacklogProbe.hpp>
#include <Brisko/TcpOverlappedSocket.hpp>
#include <Brisko/TlsSocket.hpp>
#include <Brisko/TlsTools.hpp>
#include <Brisko/TransportManagerSSL.hpp>
#include <Brisko/TransportManagerTCP.hpp>

#include <Async/ScopeGuard.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QUrl>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <vector>

using namespace Brisko;
using BriskoTest::RecordingReceiver;
using TestSupport::LogCapture;
using TestSupport::waitUntil;

namespace
{
  /// Accepts TLS connections with the given certificate and key.
  class TlsListener : public QTcpServer
  {
  public:
    TlsListener(const QString& certFile, const QString& keyFile)
    {
      m_certificate = QSslCertificate::fromPath(certFile).value(0);
      QFile file(keyFile);
      if (file.open(QIODevice::ReadOnly))
        m_key = QSslKey(file.readAll(), QSsl::Ec);
      // A failed listen throws, so the test stops instead of dialling port 0.
      TestSupport::LoopbackListener::listen(*this);
    }

    std::unique_ptr<QTcpSocket> accept()
    {
      if (!waitUntil([&] { return hasPendingConnections(); }))
        return nullptr;
      std::unique_ptr<QTcpSocket> socket(nextPendingConnection());
      socket->setParent(nullptr);
      return socket;
    }

    QUrl url() const { return QUrl(QStringLiteral("ssl://127.0.0.1:%1").arg(serverPort())); }

  protected:
    void incomingConnection(qintptr descriptor) override
    {
      auto* socket = new QSslSocket(this);
      socket->setSocketDescriptor(descriptor);
      socket->setLocalCertificate(m_certificate);
      socket->setPrivateKey(m_key);
      socket->setProtocol(QSsl::TlsV1_2OrLater);
      socket->startServerEncryption();
      addPendingConnection(socket);
    }

  private:
    QSslCertificate m_certificate;
    QSslKey m_key;
  };

  struct TlsTransportTest : ::testing::Test
  {
    QTemporaryDir dir;
    QString keyFile;
    QString certFile;

    void SetUp() override
    {
      BriskoTest::ensureBackgroundWorkers();
      keyFile = dir.path() + "/server.key";
      certFile = dir.path() + "/server.pem";
      ASSERT_TRUE(TlsTools::createSelfSignedCert(keyFile, certFile, "127.0.0.1"));
    }
  };
}

// A client over TLS and a plain master behind the TLS end exchange messages
// on every stream in both directions, once with the certificate as trusted CA
// and once with a handler that accepts its pinned fingerprint; the server's
// close ends the client in the closed state.
TEST_F(TlsTransportTest, EndToEnd)
{
  const QByteArray pinned = QSslCertificate::fromPath(certFile).first().digest(QCryptographicHash::Sha256);
  for (const bool useCa : {true, false})
  {
    SCOPED_TRACE(useCa ? "trusted-ca" : "pinned-handler");
    TlsListener listener(certFile, keyFile);
    auto client = std::make_shared<TransportManagerSSL>("tls-client", false);
    auto master = std::make_shared<TransportManagerTCP>("tls-master", true);
    int handlerCalls = 0;
    if (useCa)
    {
      client->setCaCertificates(QSslCertificate::fromPath(certFile));
    }
    else
    {
      client->setTlsErrorHandler([&](QList<QSslError> errors, std::function<void(bool)> decide) {
        ++handlerCalls;
        bool pinnedOnly = true;
        for (const QSslError& error : errors)
          pinnedOnly = pinnedOnly && error.certificate().digest(QCryptographicHash::Sha256) == pinned;
        decide(pinnedOnly);
      });
    }
    RecordingReceiver atMaster, atClient;
    client->setAllReceivers(&atClient);
    master->setAllReceivers(&atMaster);
    client->init(listener.url());
    EXPECT_EQ(client->state(), TransportManager::STATE_CONNECTING);
    auto accepted = listener.accept();
    ASSERT_TRUE(accepted);
    master->init(std::move(accepted));
    ASSERT_TRUE(waitUntil([&] {
      return client->state() == TransportManager::STATE_CONNECTED &&
             master->state() == TransportManager::STATE_CONNECTED;
    }));
    EXPECT_EQ(handlerCalls, useCa ? 0 : 1);

    const QByteArray big(200000, 'S');
    for (int s = 0; s < TransportManager::STREAM_COUNT; ++s)
    {
      client->addDataToWriteStream(s, big + QByteArray::number(s));
      master->addDataToWriteStream(s, QByteArray::number(s) + big);
    }
    ASSERT_TRUE(waitUntil([&] {
      for (int s = 0; s < TransportManager::STREAM_COUNT; ++s)
      {
        if (atMaster.bytesOn(s) != big + QByteArray::number(s) || atClient.bytesOn(s) != QByteArray::number(s) + big)
          return false;
      }
      return true;
    }));

    // The server end closes: the client sees the peer's close, not a failure.
    master->closeConnection();
    ASSERT_TRUE(waitUntil([&] { return client->state() == TransportManager::STATE_CLOSED; }));
  }
}

// Without trust and without a handler the self-signed server is refused; a
// handler that never answers is ended by the connection's own time-out.
TEST_F(TlsTransportTest, RefusedAndUnanswered)
{
  for (const bool withHandler : {false, true})
  {
    SCOPED_TRACE(withHandler ? "never-answers" : "refused-by-default");
    TlsListener listener(certFile, keyFile);
    LogCapture log;
    auto client = std::make_shared<TransportManagerSSL>("tls-client", false);
    std::vector<std::function<void(bool)>> kept;
    if (withHandler)
    {
      // The set-up is bounded by the ping timeout.
      client->setPingParameters(0.5, 4.0);
      client->setTlsErrorHandler([&](QList<QSslError>, std::function<void(bool)> decide) { kept.push_back(decide); });
    }
    client->init(listener.url());
    auto accepted = listener.accept();
    ASSERT_TRUE(accepted);
    if (withHandler)
    {
      ASSERT_TRUE(waitUntil([&] { return kept.size() == 1; }));
    }
    ASSERT_TRUE(waitUntil([&] { return client->state() == TransportManager::STATE_FAILED; }));
    if (withHandler)
    {
      EXPECT_EQ(kept.size(), 1u);
      EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "TransportManagerSSL # tls-client # No connection to 127.0.0.1"));
    }
    else
    {
      EXPECT_TRUE(
        log.contains(Torvik::Trace::ERROR, "SSL error: " + QSslError(QSslError::SelfSignedCertificate).errorString()));
    }
  }
}

TEST_F(TlsTransportTest, UrlChecks)
{
  struct Row
  {
    const char* url;
    const char* message;
  };
  const Row rows[] = {
    {"tcp://127.0.0.1:1234", "TransportManagerSSL::init # Scheme is not set to \"ssl\", it is \"tcp\""},
    {"ssl://127.0.0.1:0", "TransportManagerSSL::init # invalid port 0"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.url);
    LogCapture log;
    auto client = std::make_shared<TransportManagerSSL>("tls-client", false);
    client->init(QUrl(QString::fromUtf8(row.url)));
    EXPECT_EQ(client->state(), TransportManager::STATE_FAILED);
    EXPECT_EQ(client->device(), nullptr);
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).contains(QString::fromUtf8(row.message)));
  }
}

namespace
{
  std::vector<int> s_askedPorts;

  int tlsFakeProxy(int port, int* buffered, unsigned* idealBacklog)
  {
    s_askedPorts.push_back(port);
    *buffered = 0;
    *idealBacklog = 65536;
    return 1;
  }
}

// Beneath a TLS socket the probe looks at the TCP socket: its peer port is the
// one the front end is asked about, even before the TLS socket itself knows it.
TEST_F(TlsTransportTest, SendBacklogProbeUsesTheTcpSocket)
{
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  TlsSocket tls;
  auto* tcp = new TcpOverlappedSocket(nullptr);
  tls.setTcpSocket(tcp);
  tcp->connectToHost(QHostAddress::LocalHost, server.serverPort());
  ASSERT_TRUE(waitUntil([&] { return tcp->state() == QAbstractSocket::ConnectedState; }));
  EXPECT_EQ(tls.peerPort(), 0);

  s_askedPorts.clear();
  SendBacklogProbe::setReverseProxyInfoFunction(&tlsFakeProxy);
  auto restore = Async::makeGuard([] { SendBacklogProbe::setReverseProxyInfoFunction(nullptr); });
  SendBacklogProbe probe(&tls);
  probe.update();
  EXPECT_EQ(s_askedPorts, std::vector<int>{int(tcp->peerPort())});
  EXPECT_EQ(probe.idealBacklog(), 65536u);
}
