// AdminClientTest.cpp - the administrative client against a scripted REST
// peer on 127.0.0.1 and the server's real user database: where requests go,
// the temporary token's row and its removal, time-outs, answers, TLS, the
// external-URL hint and the user lookup.
#include "support/CommandsTestSupport.hpp"
#include "support/ScriptedRestPeer.hpp"

#include <ZorvTessaryServerCommands/AdminClient.hpp>

#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/base/Settings.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QProcess>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

using namespace CommandsTest;
using TessaryConnect::AdminClient;

namespace
{
  /// The message of the exception `work` throws, or "<no failure>".
  std::string failureOf(const std::function<void()>& work)
  {
    try
    {
      work();
    }
    catch (const std::exception& error)
    {
      return error.what();
    }
    return "<no failure>";
  }

  /// A port on 127.0.0.1 where nothing listens.
  uint16_t closedPort()
  {
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const uint16_t port = server.serverPort();
    server.close();
    return port;
  }

  /// Settings as the client loads them: through a file.
  Tandel::Settings loaded(Tandel::Settings settings, const QTemporaryDir& dir)
  {
    const QString path = dir.filePath(QStringLiteral("server.ini"));
    EXPECT_TRUE(settings.save(path));
    return *Tandel::Settings::load(path);
  }

  QString countTokens(const Installation& installation, const QString& hash)
  {
    return installation.sql(QStringLiteral("SELECT count(*) FROM access_tokens WHERE token_hash = ?"), {hash});
  }

  void insertToken(const Installation& installation, const QString& hash, int user, const QString& description,
                   const QVariant& validUntil)
  {
    EXPECT_EQ(installation.sql(QStringLiteral("INSERT INTO access_tokens (token_hash, user_id, description, created, "
                                              "valid_until) VALUES (?, ?, ?, ?, ?)"),
                               {hash, user, description, QDateTime::currentDateTimeUtc().addSecs(-300), validUntil}),
              QString());
  }
} // namespace

// Requests go to 127.0.0.1: with the proxy on at the external URL's scheme
// and port (its host and path dropped), with it off to rest-api/port over
// plain HTTP whatever the TLS and external-URL settings say.
TEST(AdminClientUrl, SchemeAndPortFollowTheProxySetting)
{
  struct Row
  {
    const char* name;
    std::function<void(Tandel::Settings&)> configure;
    const char* path;
    const char* url;
  };
  const Row rows[] = {
    {"proxy off, defaults", [](Tandel::Settings& s) { s.setReverseProxyEnabled(false); }, "/api/v1/users",
     "http://127.0.0.1:8090/api/v1/users"},
    {"proxy off, TLS and an external URL",
     [](Tandel::Settings& s) {
       s.setReverseProxyEnabled(false);
       s.setSslAccessEnabled(true);
       s.setRestapiPort(9123);
       s.setValue(QStringLiteral("system/external-url"), QStringLiteral("https://example.org:8443/base"));
     },
     "/api/v1/users", "http://127.0.0.1:9123/api/v1/users"},
    {"proxy on, external URL with port and path",
     [](Tandel::Settings& s) {
       s.setValue(QStringLiteral("system/external-url"), QStringLiteral("https://example.org:8443/base/path"));
     },
     "/api/v1/users", "https://127.0.0.1:8443/api/v1/users"},
    {"proxy on, external URL without port",
     [](Tandel::Settings& s) {
       s.setValue(QStringLiteral("system/external-url"), QStringLiteral("https://example.org"));
     },
     "/api/v1/server-info", "https://127.0.0.1/api/v1/server-info"},
    {"proxy on, default external URL",
     [](Tandel::Settings& s) {
       s.setSslAccessEnabled(false);
       s.setReverseProxyPort(12000);
     },
     "/api/v1/server-info", "http://127.0.0.1:12000/api/v1/server-info"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Tandel::Settings settings;
    row.configure(settings);
    EXPECT_EQ(AdminClient::requestUrl(settings, QString::fromLatin1(row.path)).toString().toStdString(), row.url);
  }
}

// The hint names the file, the stored value, how it was read and the default,
// and says which of scheme and port differ; no hint when the external URL is
// the default or the proxy (which alone uses it) is off.
TEST(AdminClientUrl, ExternalUrlHint)
{
  QTemporaryDir dir;
  {
    SCOPED_TRACE("unset");
    Tandel::Settings settings;
    EXPECT_EQ(AdminClient::externalUrlHint(loaded(settings, dir)), QString());
  }
  {
    SCOPED_TRACE("proxy off");
    Tandel::Settings settings;
    settings.setReverseProxyEnabled(false);
    settings.setValue(QStringLiteral("system/external-url"), QStringLiteral("https://example.org:8443"));
    EXPECT_EQ(AdminClient::externalUrlHint(loaded(settings, dir)), QString());
  }
  {
    SCOPED_TRACE("other port");
    Tandel::Settings settings;
    settings.setSslAccessEnabled(false);
    settings.setReverseProxyPort(12000);
    settings.setValue(QStringLiteral("system/external-url"), QStringLiteral("http://127.0.0.1:12001"));
    const Tandel::Settings file = loaded(settings, dir);
    const QString expected =
      QStringLiteral(
        "\n\nCheck the 'system/external-url' setting in the Tessary Connect server configuration file:\n") +
      file.filePath() + QStringLiteral("\n\nThe value in the file: 'http://127.0.0.1:12001'\n") +
      QStringLiteral("If left empty, this value would be used: '") + file.defaultExternalURL().toString() +
      QStringLiteral("'\n\nMaybe the external-url port is wrong, current: 12001, suggested: 12000");
    EXPECT_EQ(AdminClient::externalUrlHint(file).toStdString(), expected.toStdString());
  }
  {
    SCOPED_TRACE("other scheme, port by default, written differently");
    Tandel::Settings settings;
    settings.setSslAccessEnabled(false);
    settings.setReverseProxyPort(12000);
    settings.setValue(QStringLiteral("system/external-url"), QStringLiteral("https://example.org/"));
    const Tandel::Settings file = loaded(settings, dir);
    const QString hint = AdminClient::externalUrlHint(file);
    EXPECT_TRUE(hint.contains(QStringLiteral("The value in the file: 'https://example.org/'\n"))) << hint.toStdString();
    EXPECT_TRUE(hint.contains(QStringLiteral("Which is interpreted as: '") + file.externalURL().toString() +
                              QStringLiteral("'\n")))
      << hint.toStdString();
    EXPECT_TRUE(hint.contains(QStringLiteral("\n\nMaybe the external-url protocol is wrong, current: https, "
                                             "suggested: http")))
      << hint.toStdString();
    EXPECT_TRUE(hint.endsWith(QStringLiteral("\n\nMaybe the external-url port is wrong, current: 443, suggested: "
                                             "12000")))
      << hint.toStdString();
  }
}

class AdminClientStorage : public ::testing::TestWithParam<Storage>
{};

// A server that does not run ends the command at the reachability check,
// before any row is written.
TEST_P(AdminClientStorage, NotRunningLeavesNoTokenRow)
{
  const uint16_t port = closedPort();
  Installation installation(GetParam(), port);
  const QString config = installation.writeConfig();
  EXPECT_EQ(
    failureOf([&] { AdminClient client(config); }),
    QStringLiteral("Failed to connect to the Tessary Connect server at http://127.0.0.1:%1\nMaybe the server is "
                   "not running?")
      .arg(port)
      .toStdString());
  EXPECT_EQ(installation.sql(QStringLiteral("SELECT count(*) FROM access_tokens")), QStringLiteral("0"));
}

// The token row holds the hash of the token the requests carry, the system
// user and 60 s of validity; the destructor removes that row and expired
// temporary rows, and leaves a concurrent command's token and every other
// token alone. The token never reaches the log.
TEST_P(AdminClientStorage, TokenRowLifeCycle)
{
  ScriptedRestPeer peer;
  Installation installation(GetParam(), peer.port());
  const QString config = installation.writeConfig();
  const QDateTime now = QDateTime::currentDateTimeUtc();
  insertToken(installation, QStringLiteral("concurrent"), 1, QStringLiteral("Temporary token"), now.addSecs(50));
  insertToken(installation, QStringLiteral("expired"), 1, QStringLiteral("Temporary token"), now.addSecs(-100));
  insertToken(installation, QStringLiteral("automation"), 1, QStringLiteral("Automation"), QVariant());
  insertToken(installation, QStringLiteral("other-user"), 1000, QStringLiteral("Temporary token"), now.addSecs(-100));

  QString token;
  QString rowDuringRequest;
  QString lifetime;
  peer.setHandler([&](const RecordedRequest& request) {
    if (request.path == "/api/v1/users")
    {
      token = QString::fromUtf8(request.headers.value("private-token"));
      const QString hash = Tandel::TokenHash(token).hash();
      rowDuringRequest = installation.sql(
        QStringLiteral("SELECT user_id || '/' || description FROM access_tokens WHERE token_hash = ?"), {hash});
      lifetime = installation.sql(
        installation.storage == Storage::Postgres
          ? QStringLiteral(
              "SELECT EXTRACT(EPOCH FROM valid_until - created)::int FROM access_tokens WHERE token_hash = ?")
          : QStringLiteral(
              "SELECT CAST(strftime('%s', valid_until) AS integer) - CAST(strftime('%s', created) AS integer) "
              "FROM access_tokens WHERE token_hash = ?"),
        {hash});
      return Answer{200, R"([{"id": 1001, "email": "a@example.org"}])"};
    }
    return Answer{200, "{}"};
  });

  TandelTest::LogCapture log(TandelTest::LogCapture::defaultOptions());
  {
    AdminClient client(config);
    EXPECT_EQ(client.findUserId(QStringLiteral("a@example.org")), 1001);
  }

  const QList<RecordedRequest> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v1/server-info");
  // No token exists yet for the reachability check.
  EXPECT_FALSE(requests[0].headers.contains("private-token"));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].headers.value("content-type"), "application/json");
  ASSERT_EQ(token.size(), 43) << token.toStdString();
  EXPECT_EQ(rowDuringRequest, QStringLiteral("1/Temporary token"));
  EXPECT_EQ(lifetime, QStringLiteral("60"));

  EXPECT_EQ(countTokens(installation, Tandel::TokenHash(token).hash()), QStringLiteral("0"));
  EXPECT_EQ(countTokens(installation, QStringLiteral("expired")), QStringLiteral("0"));
  EXPECT_EQ(countTokens(installation, QStringLiteral("concurrent")), QStringLiteral("1"));
  EXPECT_EQ(countTokens(installation, QStringLiteral("automation")), QStringLiteral("1"));
  EXPECT_EQ(countTokens(installation, QStringLiteral("other-user")), QStringLiteral("1"));
  for (const QString& text : log.texts())
    EXPECT_FALSE(text.contains(token)) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Storages, AdminClientStorage, ::testing::Values(Storage::Files, Storage::Postgres),
                         [](const ::testing::TestParamInfo<Storage>& info) { return storageName(info.param); });

// A server that accepts the connection and never answers is given up after
// the reachability check's 10 seconds.
TEST(AdminClient, SilentServerTimesOut)
{
  ScriptedRestPeer peer;
  peer.setSilent(true);
  Installation installation(Storage::Files, peer.port());
  const QString config = installation.writeConfig();
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(
    failureOf([&] { AdminClient client(config); }),
    QStringLiteral("Failed to connect to the Tessary Connect server at http://127.0.0.1:%1\nConnection timed out.")
      .arg(peer.port())
      .toStdString());
  EXPECT_GE(clock.elapsed(), 10000);
  EXPECT_EQ(peer.requests().size(), 1);
  EXPECT_EQ(installation.sql(QStringLiteral("SELECT count(*) FROM access_tokens")), QStringLiteral("0"));
}

// Answers: an empty body is a null value, JSON objects and arrays come back
// as they are; an HTTP error fails with the status and the server's own
// reason only (no hint about the address, which was right), which the
// command prints once: the answer itself is a DEBUG line, no ERROR; text
// that is no JSON fails with the REST message after an ERROR line.
TEST(AdminClient, Answers)
{
  struct Row
  {
    const char* name;
    Answer answer;
    std::optional<QJsonValue> value;
    const char* logged;
    const char* failure;
  };
  const Row rows[] = {
    {"empty body", {200, ""}, QJsonValue(), nullptr, nullptr},
    {"object", {200, R"({"a": 1})"}, QJsonValue(QJsonObject{{"a", 1}}), nullptr, nullptr},
    {"array", {200, R"([1, "x"])"}, QJsonValue(QJsonArray{1, "x"}), nullptr, nullptr},
    {"server error",
     {500, R"({"error": "boom"})"},
     std::nullopt,
     R"({"error": "boom"})",
     "The server answered 500: boom"},
    {"refused with a message",
     {400, R"({"msg": "Invalid email address"})"},
     std::nullopt,
     "Invalid email address",
     "The server answered 400: Invalid email address"},
    {"not found", {404, ""}, std::nullopt, "server replied: Scripted", "The server answered 404: Scripted"},
    {"not JSON", {200, "<html>"}, std::nullopt, "JSON parsing failed: ", "REST API request failed."},
  };
  ScriptedRestPeer peer;
  const Row* current = nullptr;
  peer.setHandler([&](const RecordedRequest& request) {
    return request.path == "/api/v1/test" && current ? current->answer : Answer{200, "{}"};
  });
  Installation installation(Storage::Files, peer.port());
  AdminClient client(installation.writeConfig());
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    current = &row;
    TandelTest::LogCapture log(TandelTest::LogCapture::defaultOptions());
    const std::string failure = failureOf([&] {
      const QJsonValue value = client.request(QStringLiteral("GET"), QStringLiteral("/api/v1/test"), QJsonObject(), 20);
      ASSERT_TRUE(row.value.has_value());
      EXPECT_EQ(value, *row.value);
    });
    if (row.value)
    {
      EXPECT_EQ(failure, "<no failure>");
      continue;
    }
    EXPECT_EQ(failure, row.failure);
    const bool answered = row.answer.status != 200;
    EXPECT_EQ(log.contains(Torvik::Trace::ERROR, QString::fromLatin1(row.logged)), !answered)
      << log.texts().join('\n').toStdString();
    if (answered)
    {
      EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts().join('\n').toStdString();
    }
  }
}

// A body with a password is logged without it: method and URL only.
TEST(AdminClient, PasswordBodiesAreNotLogged)
{
  ScriptedRestPeer peer;
  Installation installation(Storage::Files, peer.port());
  AdminClient client(installation.writeConfig());
  TandelTest::LogCapture log(TandelTest::LogCapture::defaultOptions());
  (void)client.request(QStringLiteral("PATCH"), QStringLiteral("/api/v1/users/5"),
                       QJsonObject{{"password", "Secret-Word-1"}}, 20);
  (void)client.request(QStringLiteral("PATCH"), QStringLiteral("/api/v1/users/5"), QJsonObject{{"name", "Visible"}},
                       20);
  EXPECT_FALSE(log.contains(QStringLiteral("Secret-Word-1")));
  const QString url = QStringLiteral("http://127.0.0.1:%1/api/v1/users/5").arg(peer.port());
  EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, QStringLiteral("PATCH ") + url))
    << log.texts().join('\n').toStdString();
  EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, QStringLiteral("Visible")));
  ASSERT_EQ(peer.requests().size(), 3);
  EXPECT_EQ(QJsonDocument::fromJson(peer.requests()[1].body).object().value("password").toString(),
            QStringLiteral("Secret-Word-1"));
}

// TLS on the loopback connection: the configured certificate, or without one
// the server's self-signed certificate, is accepted although its name is not
// 127.0.0.1; any other certificate is refused, before a token exists.
TEST(AdminClient, TlsAcceptsOnlyTheServersCertificate)
{
  struct Row
  {
    const char* name;
    bool configureFile;
    bool presentServers;
  };
  const Row rows[] = {
    {"configured certificate", true, true},
    {"self-signed certificate", false, true},
    {"foreign certificate, one configured", true, false},
    {"foreign certificate, self-signed expected", false, false},
  };
  QTemporaryDir certificates;
  const CertificatePair foreign = makeCertificate(certificates.path(), QStringLiteral("foreign.example"));
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    ScriptedRestPeer peer;
    Installation installation(Storage::Files, 0);
    Tandel::Settings& settings = installation.settings;
    settings.setReverseProxyEnabled(true);
    settings.setSslAccessEnabled(true);
    settings.setValue(QStringLiteral("system/external-url"), QStringLiteral("https://127.0.0.1:%1").arg(peer.port()));
    CertificatePair server;
    if (row.configureFile)
    {
      server = makeCertificate(installation.dir.path(), QStringLiteral("server.example"));
      settings.setValue(QStringLiteral("certificates/certificate-file"), server.certificateFile);
      settings.setValue(QStringLiteral("certificates/certificate-key-file"), server.keyFile);
    }
    else
    {
      // Where the server keeps its self-signed certificate for this host.
      const QString folder = settings.root() + QStringLiteral("/server/certificates");
      QDir().mkpath(folder);
      server = makeCertificate(folder, QStringLiteral("127.0.0.1"), QStringLiteral("server.example"));
    }
    peer.useTls(row.presentServers ? server.certificate : foreign.certificate,
                row.presentServers ? server.key : foreign.key);
    const QString config = installation.writeConfig();
    TandelTest::LogCapture log(TandelTest::LogCapture::defaultOptions());
    const std::string failure = failureOf([&] { AdminClient client(config); });
    if (row.presentServers)
    {
      EXPECT_EQ(failure, "<no failure>");
      EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, QStringLiteral("Ignoring TLS error on loopback ctl connection: ")))
        << log.texts().join('\n').toStdString();
      EXPECT_EQ(peer.requests().size(), 1);
    }
    else
    {
      EXPECT_EQ(failure.rfind("REST API request failed.", 0), 0u) << failure;
      EXPECT_TRUE(peer.requests().isEmpty());
    }
    EXPECT_EQ(installation.sql(QStringLiteral("SELECT count(*) FROM access_tokens")), QStringLiteral("0"));
  }
}

// A certificate renewed on the configured certificate's key passes as well:
// the handshake proves the peer holds that key. The configured file names
// the new certificate while the peer still presents the old one, as a server
// does until "--reload-certs".
TEST(AdminClient, TlsAcceptsACertificateOfTheServersKey)
{
  ScriptedRestPeer peer;
  Installation installation(Storage::Files, 0);
  Tandel::Settings& settings = installation.settings;
  settings.setReverseProxyEnabled(true);
  settings.setSslAccessEnabled(true);
  settings.setValue(QStringLiteral("system/external-url"), QStringLiteral("https://127.0.0.1:%1").arg(peer.port()));
  const CertificatePair served = makeCertificate(installation.dir.path(), QStringLiteral("server.example"));
  const QString renewed = installation.dir.filePath(QStringLiteral("renewed.cert.pem"));
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-key"), served.keyFile,
                 QStringLiteral("-out"), renewed, QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=server.example")});
  ASSERT_TRUE(openssl.waitForFinished(60000));
  ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
  settings.setValue(QStringLiteral("certificates/certificate-file"), renewed);
  settings.setValue(QStringLiteral("certificates/certificate-key-file"), served.keyFile);
  peer.useTls(served.certificate, served.key);
  const QString config = installation.writeConfig();
  EXPECT_EQ(failureOf([&] { AdminClient client(config); }), "<no failure>");
  EXPECT_EQ(peer.requests().size(), 1);
}

// The user lookup: the first exact e-mail match, else a decimal number taken
// as the id unchecked, else "not found" (letter case counts).
TEST(AdminClient, FindUserId)
{
  ScriptedRestPeer peer;
  peer.setHandler([](const RecordedRequest& request) {
    if (request.path == "/api/v1/users")
      return Answer{200, R"([{"id": 7, "email": "a@x.org"}, {"id": 9, "email": "A@x.org"}, {"id": 12, "email": "15"},
                             {"id": 13, "email": "a@x.org"}])"};
    return Answer{200, "{}"};
  });
  Installation installation(Storage::Files, peer.port());
  AdminClient client(installation.writeConfig());
  struct Row
  {
    const char* user;
    int id;
    const char* failure;
  };
  const Row rows[] = {
    {"a@x.org", 7, nullptr},
    {"A@x.org", 9, nullptr},
    {"15", 12, nullptr},
    {"44", 44, nullptr},
    {"b@x.org", 0, "User b@x.org not found"},
    {"a@X.org", 0, "User a@X.org not found"},
    {"-3", 0, "User -3 not found"},
    {" 44", 0, "User  44 not found"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.user);
    int id = -1;
    const std::string failure = failureOf([&] { id = client.findUserId(QString::fromLatin1(row.user)); });
    if (row.failure)
    {
      EXPECT_EQ(failure, row.failure);
      continue;
    }
    EXPECT_EQ(failure, "<no failure>");
    EXPECT_EQ(id, row.id);
  }
}
