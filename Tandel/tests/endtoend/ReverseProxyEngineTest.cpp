// ReverseProxyEngineTest.cpp - native clients reach a running engine through
// the network front end's reverse proxy, plainly and inside TLS over the
// transport's TLS client, and the engine records the client's own address:
// on its connection and in the audit log's "Login" row.
#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Brisko/TlsSocket.hpp>
#include <Brisko/TlsTools.hpp>
#include <Brisko/TransportManagerSSL.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <TestSupport/FreePort.hpp>

#include <Torvik/executors/BGThread.hpp>

#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>

#include <Async/ScopeGuard.hpp>

#include <interop/NetworkFrontend.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace Tandel;

namespace
{
  // The proxy's log, kept for the process (the proxy may log after its run,
  // and its threads while the process exits): never destroyed.
  std::mutex& gProxyLogMutex = *new std::mutex;
  QStringList& gProxyLog = *new QStringList;

  void recordProxyLine(const char* level, const char* message)
  {
    std::lock_guard lock(gProxyLogMutex);
    gProxyLog << QString::fromUtf8(level) + QStringLiteral(": ") + QString::fromUtf8(message);
  }

  const GoClientLoggerIntf gProxyLogTable{
    [](const char* m) { recordProxyLine("debug", m); },
    [](const char* m) { recordProxyLine("info", m); },
    [](const char* m) { recordProxyLine("error", m); },
    [](const char* m) { recordProxyLine("warning", m); },
  };

  bool proxyLogged(const QString& line)
  {
    std::lock_guard lock(gProxyLogMutex);
    return gProxyLog.contains(line);
  }

  QStringList proxyLines()
  {
    std::lock_guard lock(gProxyLogMutex);
    return gProxyLog;
  }

  // StartReverseProxy on a thread of its own in front of the engine's port.
  class ProxyRun
  {
  public:
    ProxyRun(uint16_t enginePort, const QString& tls = QString()) : m_port(TestSupport::freePort())
    {
      {
        std::lock_guard lock(gProxyLogMutex);
        gProxyLog.clear();
      }
      const std::string settings =
        QStringLiteral("{\"Host\": \"127.0.0.1\", \"Port\": %1, \"TessaryServerPort\": %2%3}")
          .arg(m_port)
          .arg(enginePort)
          .arg(tls)
          .toStdString();
      m_thread = std::thread([settings, this] {
        m_code = StartReverseProxy(const_cast<GoClientLoggerIntf*>(&gProxyLogTable), settings.c_str());
      });
    }

    ~ProxyRun()
    {
      StopReverseProxy();
      m_thread.join();
    }

    [[nodiscard]] bool listening() const
    {
      return ConnTest::waitUntil([] { return proxyLogged(QStringLiteral("debug: Accept loop started")); });
    }

    [[nodiscard]] uint16_t port() const { return m_port; }

  private:
    uint16_t m_port;
    std::thread m_thread;
    int32_t m_code = -1;
  };

  // The newest "Login" row of the audit log.
  std::optional<AuditLogEvent> newestLogin(TandelServer& server)
  {
    const auto page = server.auditLog().select({}, {}).get(std::chrono::seconds(60));
    for (const AuditLogEvent& event : page.events)
      if (event.action == QStringLiteral("Login"))
        return event;
    return std::nullopt;
  }

  // Stream 0 of a transport: every delivery decoded as handshake messages.
  struct HandshakeReceiver : Brisko::TransportReceiver
  {
    QList<RawEngine::Message> messages;
    bool broken = false;

    void receiveData(int stream, const QByteArray& data) override
    {
      if (stream != 0)
        return;
      const auto decoded = RawEngine::decode(0, data);
      if (!decoded)
        broken = true;
      else
        messages += *decoded;
    }

    std::optional<RawEngine::Message> waitFor(uint32_t type)
    {
      std::optional<RawEngine::Message> found;
      ConnTest::waitUntil([&] {
        for (int i = 0; i < messages.size(); ++i)
          if (messages[i].type == type)
          {
            found = messages.takeAt(i);
            return true;
          }
        return broken;
      });
      return found;
    }
  };
}

// A guest from 127.0.0.2 over the proxy's plain port: the engine's
// connection and the audit log name 127.0.0.2, not the proxy's loopback
// address.
TEST(ReverseProxyEngine, plainNativeClientIsRecordedWithItsAddress)
{
  ConnTest::RunningServer running(ConnTest::Storage::Postgres);
  ASSERT_TRUE(running.ok());
  ProxyRun proxy(running.port());
  ASSERT_TRUE(proxy.listening());

  RawEngine::Client client;
  client.setSourceAddress("127.0.0.2");
  ASSERT_TRUE(client.connectTo(proxy.port())) << client.error().toStdString();
  const auto login = client.login();
  ASSERT_TRUE(login);
  ASSERT_EQ(login->credentials.result, 0) << login->credentials.text.toStdString();
  const auto connection = RawEngine::Client::connectionOf(*running.server(), login->connectionId);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->peerAddress(), QByteArray("127.0.0.2"));
  std::optional<AuditLogEvent> row;
  ASSERT_TRUE(ConnTest::waitUntil([&] {
    row = newestLogin(*running.server());
    return row.has_value();
  }));
  EXPECT_EQ(row->ipAddress, QByteArray("127.0.0.2"));

  // The connection's flushes are answered through the proxy too.
  ASSERT_TRUE(client.send(10, RawEngine::flush(5)));
  const auto flushed = client.waitFor(MESSAGE_FLUSH_RESPONSE);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->number, 5u);
}

// The same over TLS, with the transport's own TLS client bound to
// 127.0.0.2: the proxy removes TLS and the engine still learns the address.
TEST(ReverseProxyEngine, nativeClientInsideTlsIsRecordedWithItsAddress)
{
  // The TLS client prepares its trust store on the background workers.
  const std::shared_ptr<Torvik::BGThread> workers = Torvik::BGThread::instance();
  const bool ownWorkers = workers->threads() == 0;
  if (ownWorkers)
    workers->run(2);
  auto stopWorkers = Async::makeGuard([&] {
    if (ownWorkers)
      workers->shutdown();
  });
  // ... and connects from the main thread's work queue, which this program
  // drives only while the test runs.
  QTimer mainThreadDriver;
  QObject::connect(&mainThreadDriver, &QTimer::timeout, [] { Temvo::mainThread()->run(0.005, 0.005); });
  mainThreadDriver.start(2);
  QTemporaryDir dir;
  const QString key = dir.path() + QStringLiteral("/proxy.key");
  const QString cert = dir.path() + QStringLiteral("/proxy.pem");
  ASSERT_TRUE(Brisko::TlsTools::createSelfSignedCert(key, cert, QStringLiteral("127.0.0.1")));
  ConnTest::RunningServer running(ConnTest::Storage::Postgres);
  ASSERT_TRUE(running.ok());
  ProxyRun proxy(
    running.port(),
    QStringLiteral(", \"SSLEnabled\": true, \"SslCertFile\": \"%1\", \"SslKeyFile\": \"%2\"").arg(cert, key));
  ASSERT_TRUE(proxy.listening());

  auto* tcp = new QTcpSocket;
  ASSERT_TRUE(tcp->bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
  auto socket = std::make_unique<Brisko::TlsSocket>();
  socket->setTcpSocket(tcp);
  socket->addCaCertificates(QSslCertificate::fromPath(cert));
  socket->connectToHost(QHostAddress::LocalHost, proxy.port());
  auto transport = std::make_shared<Brisko::TransportManagerSSL>("proxy-tls-client", false);
  HandshakeReceiver receiver;
  transport->setAllReceivers(&receiver);
  transport->init(std::move(socket));
  ASSERT_TRUE(ConnTest::waitUntil([&] { return transport->state() == Brisko::TransportManager::STATE_CONNECTED; }))
    << proxyLines().join(QStringLiteral("\n")).toStdString();

  transport->addDataToWriteStream(0, RawEngine::initKey(RawEngine::sharedInitKey()) +
                                       RawEngine::connect({"3.2.0", "3.1.1", "3.1.0", "3.0.0"}));
  const auto response = receiver.waitFor(MESSAGE_HAND_SHAKE_CONNECT_RESPONSE);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->result, 1);
  const auto id = receiver.waitFor(MESSAGE_HAND_SHAKE_SET_CONNECTION_ID);
  ASSERT_TRUE(id);
  transport->addDataToWriteStream(0, RawEngine::migrationsList({{"fabrel", 1}}) +
                                       RawEngine::credentials(QByteArray(), QByteArray()));
  const auto credentials = receiver.waitFor(MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE);
  ASSERT_TRUE(credentials);
  ASSERT_EQ(credentials->result, 0) << credentials->text.toStdString();

  const auto connection = RawEngine::Client::connectionOf(*running.server(), id->number);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->peerAddress(), QByteArray("127.0.0.2"));
  std::optional<AuditLogEvent> row;
  ASSERT_TRUE(ConnTest::waitUntil([&] {
    row = newestLogin(*running.server());
    return row.has_value();
  }));
  EXPECT_EQ(row->ipAddress, QByteArray("127.0.0.2"));
  transport->setAllReceivers(nullptr);
  transport->closeConnection();
}
