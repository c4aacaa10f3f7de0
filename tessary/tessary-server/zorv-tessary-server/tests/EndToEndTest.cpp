// EndToEndTest.cpp - the user commands against a running zorv-tessary-server
// and its real REST API, on a fresh PostgreSQL database of the test run's
// cluster: behind the reverse proxy on one TLS port, and without the proxy on
// the REST API's default port 8090 (suite "UserCommandsEndToEndPort8090",
// which ctest runs under RESOURCE_LOCK "port-8090"); and a change of the
// server configuration reaching both front ends.
#include "support/CommandsTestSupport.hpp"

#include <ZorvTessaryServerCommands/AdminClient.hpp>
#include <ZorvTessaryServerCommands/UserCommands.hpp>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QProcess>
#include <QtCore/QSettings>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>

namespace EndToEndTest
{
  using namespace CommandsTest;
  using namespace TessaryConnect;

  enum class Front
  {
    /// REST API and reverse proxy on one TLS port with the self-signed certificate.
    ProxyTls,
    /// REST API on 8090, the engine on the public port, no TLS.
    Rest8090,
  };

  bool portFree(uint16_t port)
  {
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, port);
  }

  /// The server program on an installation, started by the constructor,
  /// stopped by the destructor.
  class RunningInstallation
  {
  public:
    explicit RunningInstallation(Front front, const std::function<void(Tandel::Settings&)>& adjust = {})
      : installation(Storage::Postgres, 8090)
    {
      Tandel::Settings& s = installation.settings;
      const uint16_t port = TestSupport::freePort();
      const bool proxy = front == Front::ProxyTls;
      s.setRestApiEnabled(true);
      s.setReverseProxyEnabled(proxy);
      s.setSslAccessEnabled(proxy);
      s.setHttpRedirectEnabled(false);
      s.setReverseProxyAddress(QStringLiteral("127.0.0.1"));
      s.setReverseProxyPort(port);
      s.setMipmapCacheDir(installation.dir.filePath(QStringLiteral("mipmaps")));
      s.setValue(QStringLiteral("system/log-path"), installation.dir.filePath(QStringLiteral("logs")));
      s.setValue(QStringLiteral("system/external-url"),
                 QStringLiteral("%1://127.0.0.1:%2").arg(proxy ? "https" : "http").arg(port));
      s.setPasswordHashTimeCost(4);
      if (!proxy)
      {
        s.setTcpAddress(QStringLiteral("127.0.0.1"));
        s.setTcpPort(port);
        s.setRestApiAddress(QStringLiteral("127.0.0.1"));
      }
      if (adjust)
        adjust(s);
      config = installation.writeConfig();
      {
        // The configuration checks compare the REST port with the public
        // one: the key stays out (the proxy picks a loopback port, without
        // it the REST API listens on its default, 8090).
        QSettings ini(config, QSettings::IniFormat);
        ini.remove(QStringLiteral("rest-api/port"));
      }
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
      env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), installation.dir.filePath(QStringLiteral("program-data")));
      env.insert(QStringLiteral("ZORV_LOCAL_APP_DATA_DIR"), installation.dir.filePath(QStringLiteral("local-data")));
      server.setProcessEnvironment(env);
      server.setProcessChannelMode(QProcess::MergedChannels);
      if (!proxy && !portFree(8090))
        return;
      server.start(QStringLiteral(ZORV_TESSARY_SERVER_PATH), {QStringLiteral("--server-config"), config});
    }
    ~RunningInstallation()
    {
      if (server.state() == QProcess::NotRunning)
        return;
      ::kill(pid_t(server.processId()), SIGTERM);
      if (!server.waitForFinished(30000))
      {
        server.kill();
        server.waitForFinished();
      }
    }

    /// Waits until an administrative client lists the users.
    ::testing::AssertionResult waitServing()
    {
      if (!installation.settings.isReverseProxyEnabled() && !portFree(8090))
        return ::testing::AssertionFailure() << "port 8090 is held by a process outside this test run";
      QString last;
      bool serving = false;
      TestSupport::waitUntil(
        [&] {
          if (server.state() == QProcess::NotRunning)
            return true;
          try
          {
            AdminClient client(config);
            serving =
              client.request(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), QJsonObject(), 5).isArray();
          }
          catch (const std::exception& error)
          {
            last = QString::fromUtf8(error.what());
          }
          return serving;
        },
        60000);
      if (serving)
        return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "not serving: " << last.toStdString() << "\n" << log().toStdString();
    }

    QString log() const
    {
      QString text;
      const QDir logs(installation.dir.filePath(QStringLiteral("logs")));
      for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files))
      {
        QFile file(logs.filePath(name));
        if (file.open(QIODevice::ReadOnly))
          text += QString::fromUtf8(file.readAll());
      }
      return text;
    }

    Installation installation;
    QString config;
    QProcess server;
  };

  // Create, find, change, block, unblock and delete one user through the
  // running server; each command's token is gone afterwards.
  void userRoundTrip(Front front)
  {
    RunningInstallation running(front);
    ASSERT_TRUE(running.waitServing());
    const QString& config = running.config;
    createUserCommand(config, QStringLiteral("round.trip@example.org"), QStringLiteral("Round-Trip-Pass-1"), false);
    changeNameCommand(config, QStringLiteral("round.trip@example.org"), QStringLiteral("Round Trip"));
    setAdminCommand(config, QStringLiteral("round.trip@example.org"), true);
    setBlockedCommand(config, QStringLiteral("round.trip@example.org"), true);
    setBlockedCommand(config, QStringLiteral("round.trip@example.org"), false);
    {
      AdminClient client(config);
      const int id = client.findUserIdByEmail(QStringLiteral("round.trip@example.org"));
      ASSERT_GT(id, 0);
      const QJsonArray users =
        client.request(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), QJsonObject(), 20).toArray();
      bool found = false;
      for (const QJsonValue& user : users)
      {
        const QJsonObject object = user.toObject();
        if (object.value(QStringLiteral("id")).toInt() != id)
          continue;
        found = true;
        EXPECT_EQ(object.value(QStringLiteral("name")).toString(), QStringLiteral("Round Trip"));
        EXPECT_TRUE(object.value(QStringLiteral("admin")).toBool());
        EXPECT_FALSE(object.value(QStringLiteral("blocked")).toBool());
      }
      EXPECT_TRUE(found);
    }
    deleteUserCommand(config, QStringLiteral("round.trip@example.org"));
    AdminClient client(config);
    EXPECT_EQ(client.findUserIdByEmail(QStringLiteral("round.trip@example.org")), -1);
    EXPECT_EQ(running.installation.sql(
                QStringLiteral("SELECT count(*) FROM access_tokens WHERE description = 'Temporary token'")),
              QStringLiteral("1"));
  }

  // A command that ends while another runs leaves the other's token valid: the
  // second client's next request still succeeds.
  void concurrentCommandKeepsItsToken(Front front)
  {
    RunningInstallation running(front);
    ASSERT_TRUE(running.waitServing());
    AdminClient longer(running.config);
    {
      AdminClient shorter(running.config);
      (void)shorter.request(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), QJsonObject(), 20);
    }
    EXPECT_TRUE(longer.request(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), QJsonObject(), 20).isArray());
  }

  /// A plain HTTP request on 127.0.0.1; the answer's head, empty when none came.
  QByteArray plainRequestHead(uint16_t port, const QByteArray& path)
  {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000))
      return QByteArray();
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
      answer += socket.readAll();
    return answer.left(answer.indexOf("\r\n\r\n"));
  }

  // A configuration change through the administration API that both texts
  // carry (the external URL: the REST text's SAML callback, the proxy's
  // redirect host) reaches the HTTP front end first, then the proxy, which
  // sends plain requests on its TLS port to the new host.
  TEST(FrontEndsEndToEnd, ServerConfigChangeReachesBothFrontEnds)
  {
    RunningInstallation running(Front::ProxyTls);
    ASSERT_TRUE(running.waitServing());
    const uint16_t port = running.installation.settings.reverseProxyPort();
    const QByteArray before = plainRequestHead(port, "/some/page");
    EXPECT_TRUE(before.contains(QStringLiteral("\r\nLocation: https://127.0.0.1:%1/some/page").arg(port).toLatin1()))
      << before.constData();
    const QString renamed = QStringLiteral("https://renamed.example.org:%1").arg(port);
    {
      AdminClient client(running.config);
      (void)client.request(QStringLiteral("PATCH"), QStringLiteral("/api/v1/server-config"),
                           QJsonObject{{QStringLiteral("external_url"), renamed}}, 20);
    }
    const QString proxyUpdate = QStringLiteral("UpdateReverseProxySettings RedirectHost: renamed.example.org");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return running.log().contains(proxyUpdate); }, 20000))
      << running.log().toStdString();
    const QString log = running.log();
    const qsizetype rest = log.lastIndexOf(QStringLiteral("UpdateHttpFrontendSettings"));
    EXPECT_GE(rest, 0) << log.toStdString();
    EXPECT_LT(rest, log.indexOf(proxyUpdate));
    const QByteArray after = plainRequestHead(port, "/some/page");
    EXPECT_TRUE(after.startsWith("HTTP/1.1 308")) << after.constData();
    EXPECT_TRUE(after.contains(("\r\nLocation: " + renamed + QStringLiteral("/some/page")).toLatin1()))
      << after.constData();
  }

  /// curl on the public TLS port of `running` (trusting its self-signed
  /// certificate): the status and the body.
  std::pair<int, QByteArray> curlPublic(RunningInstallation& running, const QStringList& arguments)
  {
    const QString cert =
      running.installation.settings.root() + QStringLiteral("/server/certificates/127.0.0.1.cert.pem");
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               QStringList{QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("60"),
                           QStringLiteral("--cacert"), cert, QStringLiteral("-w"), QStringLiteral("\n%{http_code}")} +
                 arguments);
    if (!curl.waitForFinished(90000))
      return {0, QByteArray()};
    const QByteArray out = curl.readAllStandardOutput();
    const qsizetype end = out.lastIndexOf('\n');
    return {out.mid(end + 1).toInt(), out.left(end)};
  }

  // The two refusals of an upload through the public port: a file over
  // "system/asset-max-size" answers 413, one that the free-space reserve
  // leaves no room for 507, each with the store's reason.
  TEST(FrontEndsEndToEnd, UploadRefusalsThroughThePublicPort)
  {
    struct Row
    {
      const char* name;
      std::function<void(Tandel::Settings&)> adjust;
      int status;
      const char* reason;
    };
    const Row rows[] = {
      {"over the size limit", [](Tandel::Settings& s) { s.setAssetMaxSizeMB(1); }, 413,
       "The upload could not be stored: Asset size 2097152 exceeds the maximum of 1048576 bytes"},
      {"under the reserve", [](Tandel::Settings& s) { s.setAssetFreeSpaceReserveMB(2147483647); }, 507,
       "The upload could not be stored: Not enough free space in the asset store"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      RunningInstallation running(Front::ProxyTls, row.adjust);
      ASSERT_TRUE(running.waitServing());
      createUserCommand(running.config, QStringLiteral("uploader@example.org"), QStringLiteral("Uploader-Pass-1"),
                        false);
      const QString base =
        QStringLiteral("https://127.0.0.1:%1/api/v1").arg(running.installation.settings.reverseProxyPort());
      const auto login = curlPublic(
        running, {QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("-d"),
                  QStringLiteral(R"({"email":"uploader@example.org","password":"Uploader-Pass-1"})"),
                  base + QStringLiteral("/users/login")});
      ASSERT_EQ(login.first, 200) << login.second.constData();
      const QString token = QJsonDocument::fromJson(login.second).object().value(QStringLiteral("token")).toString();
      const auto canvas =
        curlPublic(running, {QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                             QStringLiteral("-H"), QStringLiteral("Private-Token: ") + token, QStringLiteral("-d"),
                             QStringLiteral(R"({"name":"Uploads"})"), base + QStringLiteral("/canvases")});
      ASSERT_EQ(canvas.first, 200) << canvas.second.constData();
      const QString canvasId = QJsonDocument::fromJson(canvas.second).object().value(QStringLiteral("id")).toString();
      ASSERT_FALSE(canvasId.isEmpty()) << canvas.second.constData();
      const QString file = running.installation.dir.filePath(QStringLiteral("upload.bin"));
      {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        QByteArray bytes(2 * 1024 * 1024, 'z');
        bytes.replace(0, 16, "zorv upload test");
        out.write(bytes);
      }
      const auto upload =
        curlPublic(running, {QStringLiteral("-H"), QStringLiteral("Private-Token: ") + token, QStringLiteral("-F"),
                             QStringLiteral("data=@") + file,
                             base + QStringLiteral("/canvases/") + canvasId + QStringLiteral("/uploads-folder")});
      EXPECT_EQ(upload.first, row.status) << upload.second.constData();
      EXPECT_TRUE(QJsonDocument::fromJson(upload.second)
                    .object()
                    .value(QStringLiteral("msg"))
                    .toString()
                    .startsWith(QLatin1String(row.reason)))
        << upload.second.constData();
    }
  }

  // A user command the server refuses ends with 1 and says the server's
  // reason once.
  TEST(UserCommandsEndToEnd, RefusedCommandSaysItsReasonOnce)
  {
    RunningInstallation running(Front::ProxyTls);
    ASSERT_TRUE(running.waitServing());
    QProcess command;
    command.setProcessEnvironment(running.server.processEnvironment());
    command.setProcessChannelMode(QProcess::MergedChannels);
    command.start(QStringLiteral(ZORV_TESSARY_SERVER_PATH),
                  {QStringLiteral("--server-config"), running.config, QStringLiteral("--create-user"),
                   QStringLiteral("bad-address"), QStringLiteral("Bad-Address-Pass-1")});
    ASSERT_TRUE(command.waitForFinished(120000));
    const QString output = QString::fromUtf8(command.readAll());
    EXPECT_EQ(command.exitCode(), 1) << output.toStdString();
    EXPECT_EQ(output.count(QStringLiteral("The server answered 400: ")), 1) << output.toStdString();
    const QString reason =
      output.section(QStringLiteral("The server answered 400: "), 1).section(QLatin1Char('\n'), 0, 0);
    ASSERT_FALSE(reason.isEmpty()) << output.toStdString();
    EXPECT_EQ(output.count(reason), 1) << output.toStdString();
  }

  TEST(UserCommandsEndToEnd, UserRoundTrip) { userRoundTrip(Front::ProxyTls); }

  TEST(UserCommandsEndToEnd, ConcurrentCommandKeepsItsToken) { concurrentCommandKeepsItsToken(Front::ProxyTls); }

  TEST(UserCommandsEndToEndPort8090, UserRoundTrip) { userRoundTrip(Front::Rest8090); }

  TEST(UserCommandsEndToEndPort8090, ConcurrentCommandKeepsItsToken)
  {
    concurrentCommandKeepsItsToken(Front::Rest8090);
  }
} // namespace EndToEndTest
