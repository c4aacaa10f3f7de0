// FrontEndsTest.cpp - the core's REST object and reverse proxy: which of them
// a configuration starts, where they listen, what a settings change sends
// them, the order of the stop, and the collection of REST models.
#include "support/CoreTestSupport.hpp"

#include <ZorvTessaryServerLib/TessaryServerCore.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>

namespace
{
  using CoreTest::ConfigFixture;
  using CoreTest::Storage;

  struct HttpAnswer
  {
    int status = 0;
    QByteArray head;
    QByteArray body;
  };

  /// One HTTP/1.1 request on 127.0.0.1 with "Connection: close", plain or
  /// over TLS (the self-signed certificate of the test is not checked); a
  /// status of 0 when no answer came within the time.
  HttpAnswer httpRequest(uint16_t port, const QByteArray& path, bool tls = false)
  {
    HttpAnswer answer;
    QSslSocket socket;
    if (tls)
    {
      socket.setPeerVerifyMode(QSslSocket::VerifyNone);
      socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
      if (!socket.waitForEncrypted(5000))
        return answer;
    }
    else
    {
      socket.connectToHost(QHostAddress::LocalHost, port);
      if (!socket.waitForConnected(2000))
        return answer;
    }
    const QByteArray host = "127.0.0.1";
    socket.write("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    QByteArray all;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
      all += socket.readAll();
    all += socket.readAll();
    const qsizetype split = all.indexOf("\r\n\r\n");
    if (!all.startsWith("HTTP/1.") || split < 0)
      return answer;
    answer.head = all.left(split);
    answer.body = all.mid(split + 4);
    answer.status = all.mid(9, 3).toInt();
    return answer;
  }

  /// A plain HTTP/1.1 request whose answer is waited for on the event loop,
  /// for requests that the REST object answers on the main thread.
  HttpAnswer httpRequestOnLoop(uint16_t port, const QByteArray& method, const QByteArray& path,
                               const QByteArray& headers, const QByteArray& body = QByteArray())
  {
    HttpAnswer answer;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!TestSupport::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
      return answer;
    socket.write(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                 "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray all;
    TestSupport::waitUntil(
      [&] {
        all += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
      },
      20000);
    all += socket.readAll();
    const qsizetype split = all.indexOf("\r\n\r\n");
    if (!all.startsWith("HTTP/1.") || split < 0)
      return answer;
    answer.head = all.left(split);
    answer.body = all.mid(split + 4);
    answer.status = all.mid(9, 3).toInt();
    return answer;
  }

  /// Waits until `port` answers server information with 200.
  bool servesServerInfo(uint16_t port, bool tls = false)
  {
    return TestSupport::waitUntil([port, tls] { return httpRequest(port, "/api/v1/server-info", tls).status == 200; },
                                  20000);
  }

  /// The status of the first answer `port` gives to server information,
  /// waiting while nothing answers; 0 when nothing answered in time.
  int firstServerInfoStatus(uint16_t port, bool tls)
  {
    int status = 0;
    TestSupport::waitUntil(
      [&] {
        status = httpRequest(port, "/api/v1/server-info", tls).status;
        return status != 0;
      },
      20000);
    return status;
  }

  /// The index of the first recorded text that contains `part`; -1 when none.
  qsizetype firstIndex(const QStringList& texts, const QString& part)
  {
    for (qsizetype i = 0; i < texts.size(); ++i)
      if (texts[i].contains(part))
        return i;
    return -1;
  }

  enum class Mode
  {
    NoFrontEnds,
    RestOnly,
    RestAndProxy,
  };

  /// A core on JSON files with the front ends of `mode`, all on 127.0.0.1:
  /// the REST port is chosen here without the proxy; with the proxy the
  /// public port is, TLS is on with a self-signed certificate, and `init`
  /// picks the engine's and the REST ports.
  class FrontEndCore
  {
  public:
    explicit FrontEndCore(Mode mode) : config(Storage::Files)
    {
      Tandel::Settings& s = core.settings();
      s = config.settings;
      s.setRestApiEnabled(mode != Mode::NoFrontEnds);
      s.setReverseProxyEnabled(mode == Mode::RestAndProxy);
      s.setRestApiAddress(QStringLiteral("127.0.0.1"));
      s.setRestapiPort(TestSupport::freePort());
      s.setReverseProxyAddress(QStringLiteral("127.0.0.1"));
      publicPort = TestSupport::freePort();
      s.setReverseProxyPort(publicPort);
      s.setHttpRedirectEnabled(false);
      const bool tls = mode == Mode::RestAndProxy;
      s.setSslAccessEnabled(tls);
      s.setValue(QStringLiteral("system/external-url"),
                 QStringLiteral("%1://127.0.0.1:%2").arg(tls ? "https" : "http").arg(publicPort));
      if (tls)
        certificateMade = core.generateSelfSignedCertIfNeeded();
      QObject::connect(&core, &TessaryServer::TessaryServerCore::httpFrontendFailure, &core,
                       [this] { ++httpFailures; });
      QObject::connect(
        &core, &TessaryServer::TessaryServerCore::reverseProxyFailure, &core, [this] { ++proxyFailures; },
        Qt::DirectConnection);
      QObject::connect(
        &core, &TessaryServer::TessaryServerCore::reverseProxyConfigurationError, &core, [this] { ++proxyFailures; },
        Qt::DirectConnection);
    }

    ::testing::AssertionResult start()
    {
      if (core.settings().isSslAccessEnabled() && !certificateMade)
        return ::testing::AssertionFailure() << "no certificate:\n" << log.texts().join('\n').toStdString();
      if (!core.init() || !core.start())
        return ::testing::AssertionFailure() << log.texts().join('\n').toStdString();
      return ::testing::AssertionSuccess();
    }

    TestSupport::LogCapture log;
    ConfigFixture config;
    TessaryServer::TessaryServerCore core;
    uint16_t publicPort = 0;
    bool certificateMade = false;
    int httpFailures = 0;
    std::atomic<int> proxyFailures{0};
  };
} // namespace

// Each front-end configuration starts exactly its front ends: the REST
// object exists only with the REST API on, server information is served on
// the REST port without the proxy and on the public port through it, and
// no front end reports a failure while it runs.
TEST(FrontEnds, EachConfigurationStartsItsFrontEnds)
{
  struct Row
  {
    const char* name;
    Mode mode;
    bool restObject;
    const char* lastStartStep;
  };
  const Row rows[] = {
    {"none", Mode::NoFrontEnds, false, "start complete (no reverse proxy configured)"},
    {"REST API", Mode::RestOnly, true, "start complete (no reverse proxy configured)"},
    {"REST API and reverse proxy", Mode::RestAndProxy, true, "reverse proxy started (server ready)"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    FrontEndCore f(row.mode);
    ASSERT_TRUE(f.start());
    EXPECT_EQ(bool(f.core.restApi()), row.restObject);
    EXPECT_TRUE(f.log.contains(QStringLiteral("] ") + row.lastStartStep));
    const Tandel::Settings& s = f.core.settings();
    switch (row.mode)
    {
    case Mode::NoFrontEnds:
      EXPECT_EQ(httpRequest(s.restapiPort(), "/api/v1/server-info").status, 0);
      break;
    case Mode::RestOnly:
      EXPECT_TRUE(servesServerInfo(s.restapiPort())) << f.log.texts().join('\n').toStdString();
      break;
    case Mode::RestAndProxy:
      // The REST front end listens once the start returns, and the public
      // port opens only after it: its very first answer is the server
      // information, never "bad gateway".
      EXPECT_EQ(httpRequest(s.restapiPort(), "/api/v1/server-info").status, 200);
      EXPECT_EQ(firstServerInfoStatus(f.publicPort, true), 200) << f.log.texts().join('\n').toStdString();
      EXPECT_TRUE(f.log.contains(QStringLiteral("] REST front end listening")));
      // The engine and the REST front end moved to loopback ports of their
      // own, which the proxy text names.
      EXPECT_NE(s.tcpPort(), f.publicPort);
      EXPECT_NE(s.restapiPort(), f.publicPort);
      EXPECT_EQ(s.tcpAddress(), QStringLiteral("127.0.0.1"));
      EXPECT_EQ(s.restApiAddress(), QStringLiteral("127.0.0.1"));
      break;
    }
    f.core.stop();
    EXPECT_EQ(f.httpFailures, 0);
    EXPECT_EQ(f.proxyFailures.load(), 0);
    EXPECT_FALSE(f.core.restApi());
    EXPECT_FALSE(f.core.tandelServer());
  }
}

// The engine's and the REST front end's loopback ports are picked free by
// `init`; another process that takes both before the start listens does not
// end the start: each listen takes the next free port instead, the proxy
// forwards to the ports listened on (the server information answers on the
// public port), and no front end reports a failure. The taken ports' failed
// listens are in the log.
TEST(FrontEnds, InternalPortsTakenBeforeTheListenAreReplaced)
{
  FrontEndCore f(Mode::RestAndProxy);
  ASSERT_TRUE(f.certificateMade);
  ASSERT_TRUE(f.core.init());
  const int enginePort = f.core.settings().tcpPort();
  const int restPort = f.core.settings().restapiPort();
  QTcpServer engineTaker;
  QTcpServer restTaker;
  ASSERT_TRUE(engineTaker.listen(QHostAddress::LocalHost, quint16(enginePort)));
  ASSERT_TRUE(restTaker.listen(QHostAddress::LocalHost, quint16(restPort)));
  ASSERT_TRUE(f.core.start()) << f.log.texts().join('\n').toStdString();
  const Tandel::Settings& s = f.core.settings();
  EXPECT_NE(s.tcpPort(), enginePort);
  EXPECT_NE(s.restapiPort(), restPort);
  EXPECT_EQ(int(f.core.tandelServer()->listeningPort()), s.tcpPort());
  EXPECT_EQ(int(f.core.tandelServer()->settings().tcpPort()), s.tcpPort());
  EXPECT_EQ(httpRequest(s.restapiPort(), "/api/v1/server-info").status, 200);
  EXPECT_EQ(firstServerInfoStatus(f.publicPort, true), 200) << f.log.texts().join('\n').toStdString();
  EXPECT_TRUE(TestSupport::waitUntil([&] { return f.core.isServing(); }, 20000));
  EXPECT_TRUE(f.log.contains(
    QStringLiteral("TandelServer::start # Opening TCP server at tcp://127.0.0.1:%1 failed").arg(enginePort)));
  EXPECT_TRUE(f.log.contains(QStringLiteral("Callory::start # the front end could not listen")));
  // A settings change gives the proxy the ports listened on, not the ones
  // picked first.
  const int listenedRest = s.restapiPort();
  f.core.reconfigureReverseProxy();
  EXPECT_EQ(f.core.settings().restapiPort(), listenedRest);
  EXPECT_EQ(firstServerInfoStatus(f.publicPort, true), 200);
  f.core.stop();
  EXPECT_EQ(f.httpFailures, 0);
  EXPECT_EQ(f.proxyFailures.load(), 0);
}

// The stop goes proxy, REST object, drains, engine; without front ends only
// the drains and the engine, whose listener closes last.
TEST(FrontEnds, StopOrder)
{
  struct Row
  {
    const char* name;
    Mode mode;
    QStringList steps;
  };
  const QString proxy = QStringLiteral("TessaryServerCore::stop # reverse proxy stopped");
  const QString rest = QStringLiteral("TessaryServerCore::stop # REST API stopped");
  const QString drains = QStringLiteral("TessaryServerCore::stop # database thread and main-thread executor drained");
  const QString closed = QStringLiteral("TandelServer # Closed TCP server");
  const Row rows[] = {
    {"none", Mode::NoFrontEnds, {drains, closed}},
    {"REST API", Mode::RestOnly, {rest, drains, closed}},
    {"REST API and reverse proxy", Mode::RestAndProxy, {proxy, rest, drains, closed}},
  };
  const QStringList all{proxy, rest, drains, closed};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    FrontEndCore f(row.mode);
    ASSERT_TRUE(f.start());
    if (row.mode == Mode::RestAndProxy)
    {
      ASSERT_TRUE(servesServerInfo(f.publicPort, true));
    }
    f.log.clear();
    f.core.stop();
    const QStringList texts = f.log.texts();
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.first(), QStringLiteral("Shutting down Zorv Tessary server"));
    QStringList seen;
    for (const QString& text : texts)
      if (all.contains(text))
        seen << text;
    EXPECT_EQ(seen, row.steps) << texts.join('\n').toStdString();
    // A second stop stops nothing more.
    f.log.clear();
    f.core.stop();
    EXPECT_EQ(f.log.texts().join('\n').toStdString(), "Shutting down Zorv Tessary server");
  }
}

// Without a REST object the collection is refused with an error, before the
// start, without the REST API and after the stop; with one it runs quietly.
TEST(FrontEnds, CollectionNeedsTheRestObject)
{
  const QString error = QStringLiteral("TessaryServerCore::runGC # no REST API");
  {
    FrontEndCore f(Mode::NoFrontEnds);
    f.core.runGC();
    ASSERT_TRUE(f.start());
    f.log.clear();
    f.core.runGC();
    EXPECT_EQ(f.log.texts(Torvik::Trace::ERROR), QStringList{error});
    f.core.stop();
  }
  {
    FrontEndCore f(Mode::RestOnly);
    ASSERT_TRUE(f.start());
    f.log.clear();
    f.core.runGC();
    EXPECT_EQ(f.log.texts(Torvik::Trace::ERROR), QStringList());
    f.core.stop();
    f.log.clear();
    f.core.runGC();
    EXPECT_EQ(f.log.texts(Torvik::Trace::ERROR), QStringList{error});
  }
}

// A settings change of the running engine is sent to the HTTP front end
// first and then to the proxy, which redirects on the new host; without the
// REST API nothing is sent, and after the stop nothing either.
TEST(FrontEnds, SettingsChangeReachesTheFrontEndsInOrder)
{
  struct Row
  {
    const char* name;
    Mode mode;
    bool restUpdate;
    bool proxyUpdate;
  };
  const Row rows[] = {
    {"none", Mode::NoFrontEnds, false, false},
    {"REST API", Mode::RestOnly, true, false},
    {"REST API and reverse proxy", Mode::RestAndProxy, true, true},
  };
  const QString restUpdate = QStringLiteral("UpdateHttpFrontendSettings");
  const QString proxyUpdate = QStringLiteral("UpdateReverseProxySettings RedirectHost: renamed.example.org");
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    FrontEndCore f(row.mode);
    ASSERT_TRUE(f.start());
    if (row.mode == Mode::RestAndProxy)
    {
      ASSERT_TRUE(servesServerInfo(f.publicPort, true));
    }
    else if (row.mode == Mode::RestOnly)
    {
      ASSERT_TRUE(servesServerInfo(f.core.settings().restapiPort()));
    }
    f.log.clear();
    Tandel::Settings changed = f.core.tandelServer()->settings();
    changed.setValue(QStringLiteral("system/external-url"), QStringLiteral("https://renamed.example.org"));
    ASSERT_TRUE(f.core.tandelServer()->updateSettings(changed).has_value());
    EXPECT_EQ(f.core.settings().externalURL().host(), QStringLiteral("renamed.example.org"));
    const QStringList texts = f.log.texts();
    const qsizetype rest = firstIndex(texts, restUpdate);
    const qsizetype proxy = firstIndex(texts, proxyUpdate);
    EXPECT_EQ(rest >= 0, row.restUpdate) << texts.join('\n').toStdString();
    EXPECT_EQ(proxy >= 0, row.proxyUpdate) << texts.join('\n').toStdString();
    if (row.proxyUpdate)
    {
      EXPECT_LT(rest, proxy);
      // The proxy sends a plain request on its TLS port to the new host.
      const HttpAnswer answer = httpRequest(f.publicPort, "/some/page");
      EXPECT_EQ(answer.status, 308);
      EXPECT_TRUE(answer.head.contains(
        QStringLiteral("\r\nLocation: https://renamed.example.org:%1/some/page").arg(f.publicPort).toLatin1()))
        << answer.head.toStdString();
    }

    f.core.stop();
    f.log.clear();
    f.core.reconfigureHttpFrontend();
    f.core.reconfigureReverseProxy();
    EXPECT_EQ(f.log.texts(Torvik::Trace::ERROR),
              (QStringList{QStringLiteral("TessaryServerCore::reconfigureHttpFrontend # TandelServer is null"),
                           QStringLiteral("TessaryServerCore::reconfigureReverseProxy # TandelServer is null")}));
    EXPECT_EQ(firstIndex(f.log.texts(), restUpdate), -1);
    EXPECT_EQ(firstIndex(f.log.texts(), QStringLiteral("UpdateReverseProxySettings")), -1);
  }
}

// A stop that comes at once after the start, before the proxy and the HTTP
// front end may have begun to listen, still ends both threads; the proxy's
// port is free again afterwards.
TEST(FrontEnds, StopRightAfterStartEnds)
{
  for (int round = 0; round < 3; ++round)
  {
    SCOPED_TRACE(round);
    FrontEndCore f(Mode::RestAndProxy);
    ASSERT_TRUE(f.start());
    f.core.stop();
    EXPECT_TRUE(f.log.contains(QStringLiteral("TessaryServerCore::stop # reverse proxy stopped")));
    EXPECT_TRUE(f.log.contains(QStringLiteral("TessaryServerCore::stop # REST API stopped")));
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress::LocalHost, f.publicPort));
  }
}

// The collection frees the REST models nobody uses: a request's model (with
// its in-process engine connection) stays after the answer until runGC.
TEST(FrontEnds, CollectionFreesAnIdleModel)
{
  FrontEndCore f(Mode::RestOnly);
  ASSERT_TRUE(f.start());
  const uint16_t port = f.core.settings().restapiPort();
  ASSERT_TRUE(servesServerInfo(port));
  {
    // An administrator in the user store of the JSON storage.
    // The cheapest bcrypt cost, so that the test's sign-in is quick.
    const int complexity = Tandel::ServerDocumentPassword::hashComplexity();
    Tandel::ServerDocumentPassword::setHashComplexity(4);
    Tandel::ServerDocumentPassword password;
    password.setPassword(QStringLiteral("Collect-Pass-1"));
    Tandel::ServerDocumentPassword::setHashComplexity(complexity);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("FrontEndsCollection"));
    db.setDatabaseName(f.core.settings().jsonStorageRootDir() + QStringLiteral("/users.db"));
    ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
    QSqlQuery query(db);
    query.prepare(QStringLiteral("INSERT INTO users (id, full_name, email, password_hash, admin, blocked, "
                                 "need_email_confirmation, approved) VALUES (1001, 'Collector', "
                                 "'collector@example.org', ?, 1, 0, 0, 1)"));
    query.addBindValue(password.combined());
    ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
    query.finish();
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("FrontEndsCollection"));
  const HttpAnswer login = httpRequestOnLoop(port, "POST", "/api/v1/users/login", "Content-Type: application/json\r\n",
                                             R"({"email":"collector@example.org","password":"Collect-Pass-1"})");
  ASSERT_EQ(login.status, 200) << login.head.toStdString() << login.body.toStdString();
  const QByteArray token =
    QJsonDocument::fromJson(login.body).object().value(QStringLiteral("token")).toString().toUtf8();
  ASSERT_FALSE(token.isEmpty()) << login.body.toStdString();

  const std::shared_ptr<Tandel::TandelServer> engine = f.core.tandelServer();
  const int before = engine->numberOfConnections();
  const HttpAnswer canvases = httpRequestOnLoop(port, "GET", "/api/v1/canvases", "Private-Token: " + token + "\r\n");
  ASSERT_EQ(canvases.status, 200) << canvases.head.toStdString() << canvases.body.toStdString();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return engine->numberOfConnections() > before; }, 5000));
  const int withModel = engine->numberOfConnections();
  // Unused now, but kept until collected.
  EXPECT_FALSE(TestSupport::waitUntil([&] { return engine->numberOfConnections() < withModel; }, 200));
  f.core.runGC();
  EXPECT_TRUE(TestSupport::waitUntil([&] { return engine->numberOfConnections() < withModel; }, 10000))
    << engine->numberOfConnections() << " connections, " << withModel << " with the model";
  f.core.stop();
}
