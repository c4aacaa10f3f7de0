// UserCommandsEndToEndTest.cpp - the user commands of the server program run
// as an administrator runs them, against a real server program on the test
// run's PostgreSQL cluster, with the REST API on its own port (no reverse
// proxy) and behind the reverse proxy over TLS: what each command prints,
// that a generated password is shown once and signs in, that the temporary
// tokens go, and that blocking the guest ends guest sign-in alone.
#include "support/CommandsTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ScriptedRestPeer.hpp"

#include <ZorvTessaryServerCommands/AdminClient.hpp>

#include <Tandel/base/Settings.hpp>

#include <Torvik/io/IniFile.hpp>

#include <TestSupport/FreePort.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

using namespace CommandsTest;

namespace
{
  /// The REST API's port without the proxy when the file names none; the
  /// tests that use it have "Port8090" in their names, which puts them under
  /// ctest's lock of that port.
  constexpr uint16_t DefaultRestPort = 8090;

  enum class Front
  {
    Port8090,
    Proxy,
  };

  struct CommandRun
  {
    int code = -1;
    QString out;
    QString err;
  };

  struct E2eHttpAnswer
  {
    int status = 0;
    QByteArray body;
  };

  /// A zorv-tessary-server program on a fresh PostgreSQL database, with the
  /// REST API on: on its own free port over plain HTTP, or behind the
  /// reverse proxy on the public port over TLS with the self-signed
  /// certificate. Every socket is on 127.0.0.1.
  class ServedInstallation
  {
  public:
    explicit ServedInstallation(Front front) : front(front), installation(Storage::Postgres, DefaultRestPort)
    {
      Tandel::Settings& s = installation.settings;
      const bool proxy = front == Front::Proxy;
      publicPort = TestSupport::freePort();
      s.setRestApiEnabled(true);
      s.setRestApiAddress(QStringLiteral("127.0.0.1"));
      s.setReverseProxyEnabled(proxy);
      s.setReverseProxyAddress(QStringLiteral("127.0.0.1"));
      s.setReverseProxyPort(publicPort);
      // Without the proxy the engine listens where the "tcp" keys say; with
      // it the server picks the engine's port on 127.0.0.1 itself, and the
      // file has no "tcp" keys.
      s.setTcpAddress(QStringLiteral("127.0.0.1"));
      s.setTcpPort(publicPort);
      s.setHttpRedirectEnabled(false);
      s.setSslAccessEnabled(proxy);
      s.setPasswordHashTimeCost(4);
      s.setMipmapCacheDir(installation.dir.filePath(QStringLiteral("mipmaps")));
      s.setValue(QStringLiteral("system/log-path"), installation.dir.filePath(QStringLiteral("logs")));
      s.setValue(QStringLiteral("system/external-url"),
                 QStringLiteral("%1://127.0.0.1:%2").arg(proxy ? "https" : "http").arg(publicPort));
      config = installation.writeConfig();
      // "rest-api/port" stays out: "system/port" supersedes it, so a file
      // that names both differently is refused. The REST API then listens on
      // its default port without the proxy, on one the server picks with it.
      Torvik::IniFile ini;
      EXPECT_TRUE(ini.parseFile(config));
      ini.clearValue(QStringLiteral("rest-api/port"));
      if (proxy)
      {
        ini.clearValue(QStringLiteral("tcp/address"));
        ini.clearValue(QStringLiteral("tcp/port"));
      }
      EXPECT_TRUE(ini.writeToFile(config));
      env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
      env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), installation.dir.filePath(QStringLiteral("program-data")));
      env.remove(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"));
    }

    ~ServedInstallation()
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

    /// Starts the server program and waits until server information is
    /// served where the commands send their requests.
    ::testing::AssertionResult start()
    {
      server.setProcessEnvironment(env);
      server.setProcessChannelMode(QProcess::MergedChannels);
      server.start(QStringLiteral(ZORV_TESSARY_SERVER_PATH), {QStringLiteral("--server-config"), config});
      const bool served = TestSupport::waitUntil(
        [&] { return server.state() == QProcess::NotRunning || get("/api/v1/server-info").status == 200; }, 60000);
      if (served && server.state() == QProcess::Running)
        return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "the server did not serve: " << server.readAll().toStdString() << "\n"
                                           << logText().toStdString();
    }

    /// Runs `zorv-tessary-server --server-config <config> arguments...`.
    CommandRun run(const QStringList& arguments) const
    {
      QProcess command;
      command.setProcessEnvironment(env);
      command.start(QStringLiteral(ZORV_TESSARY_SERVER_PATH),
                    QStringList{QStringLiteral("--server-config"), config} + arguments);
      CommandRun result;
      if (!command.waitForFinished(120000))
      {
        command.kill();
        command.waitForFinished();
        result.err = QStringLiteral("(timed out)");
        return result;
      }
      result.code = command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -2;
      result.out = QString::fromUtf8(command.readAllStandardOutput());
      result.err = QString::fromUtf8(command.readAllStandardError());
      return result;
    }

    /// One request where the commands send theirs: the REST port, or the
    /// public port over TLS (any certificate; this is the test's own peer).
    E2eHttpAnswer request(const QByteArray& method, const QByteArray& path, const QByteArray& body = QByteArray(),
                          QSslCertificate* presented = nullptr) const
    {
      E2eHttpAnswer answer;
      QSslSocket socket;
      const bool tls = front == Front::Proxy;
      const uint16_t port = tls ? publicPort : DefaultRestPort;
      if (tls)
      {
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForEncrypted(5000))
          return answer;
        if (presented)
          *presented = socket.peerCertificate();
      }
      else
      {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(2000))
          return answer;
      }
      QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
      if (!body.isEmpty())
        head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
      socket.write(head + "\r\n" + body);
      QByteArray all;
      while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        all += socket.readAll();
      all += socket.readAll();
      const qsizetype split = all.indexOf("\r\n\r\n");
      if (!all.startsWith("HTTP/1.") || split < 0)
        return answer;
      answer.status = all.mid(9, 3).toInt();
      answer.body = all.mid(split + 4);
      return answer;
    }
    E2eHttpAnswer get(const QByteArray& path) const { return request("GET", path); }

    /// The status of a password sign-in through the REST API.
    int signIn(const QString& email, const QString& password) const
    {
      QJsonObject body;
      body.insert(QStringLiteral("email"), email);
      body.insert(QStringLiteral("password"), password);
      return request("POST", "/api/v1/users/login", QJsonDocument(body).toJson(QJsonDocument::Compact)).status;
    }

    /// Everything the server logged into its log folder.
    QString logText() const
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

    /// The temporary tokens of the commands still in the database.
    QString temporaryTokens() const
    {
      return installation.sql(QStringLiteral("SELECT count(*) FROM access_tokens WHERE description = ?"),
                              {QStringLiteral("Temporary token")});
    }

    Front front;
    Installation installation;
    uint16_t publicPort = 0;
    QString config;
    QProcessEnvironment env;
    QProcess server;
  };

  std::string frontName(const ::testing::TestParamInfo<Front>& info)
  {
    return info.param == Front::Port8090 ? "Port8090" : "ReverseProxyTls";
  }

  /// The row of `email` in the output of "--list-users", simplified to
  /// single blanks; empty when there is none.
  QString listedRow(const QString& listing, const QString& email)
  {
    for (const QString& line : listing.split(QLatin1Char('\n')))
    {
      const QString simple = line.simplified();
      if (simple.split(QLatin1Char(' ')).contains(email))
        return simple;
    }
    return QString();
  }

  /// The password a command printed on its " Password: " line.
  QString printedPassword(const QString& out)
  {
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("(?m)^ Password: (\\S+)$")).match(out);
    return match.hasMatch() ? match.captured(1) : QString();
  }

  class UserCommandsServed : public ::testing::TestWithParam<Front>
  {
  protected:
    void SetUp() override { ASSERT_TRUE(served.start()); }

    ServedInstallation served{GetParam()};
  };
} // namespace

// The first administrator and a user's life through the commands: the
// generated password is printed once (nowhere else, not in the log) and
// signs in; the list shows each change; a changed password replaces the old
// one; a blocked user cannot sign in; a deleted one is gone. No command
// leaves its temporary token behind.
TEST_P(UserCommandsServed, UserRoundTrip)
{
  const QString admin = QStringLiteral("first.admin@example.org");
  const CommandRun created = served.run({QStringLiteral("--create-admin"), admin});
  ASSERT_EQ(created.code, 0) << created.out.toStdString() << created.err.toStdString();
  const QString password = printedPassword(created.out);
  ASSERT_GE(password.size(), 10) << created.out.toStdString();
  EXPECT_EQ(
    created.out,
    QStringLiteral("Created a new user:\n     Type: admin\n    Email: %1\n Password: %2\n").arg(admin, password));
  EXPECT_FALSE(created.err.contains(password)) << created.err.toStdString();
  EXPECT_FALSE(served.logText().contains(password));
  EXPECT_EQ(served.signIn(admin, password), 200);

  const CommandRun listed = served.run({QStringLiteral("--list-users")});
  ASSERT_EQ(listed.code, 0) << listed.err.toStdString();
  EXPECT_TRUE(listed.out.startsWith(QStringLiteral("   ID                          Email")));
  EXPECT_TRUE(listedRow(listed.out, admin).endsWith(QStringLiteral(" admin active"))) << listed.out.toStdString();
  EXPECT_FALSE(listed.out.contains(password));

  const CommandRun changed = served.run({QStringLiteral("--change-password"), admin});
  ASSERT_EQ(changed.code, 0) << changed.err.toStdString();
  const QString newPassword = printedPassword(changed.out);
  ASSERT_GE(newPassword.size(), 10) << changed.out.toStdString();
  EXPECT_NE(newPassword, password);
  EXPECT_EQ(
    changed.out,
    QStringLiteral("Password has been reset successfully.\n    Email: %1\n Password: %2\n").arg(admin, newPassword));
  EXPECT_EQ(served.signIn(admin, newPassword), 200);
  EXPECT_NE(served.signIn(admin, password), 200);

  struct Step
  {
    const char* name;
    QStringList arguments;
    QString printed;
    QString listedEnd;
  };
  const Step steps[] = {
    {"make-normal-user",
     {QStringLiteral("--make-normal-user"), admin},
     QStringLiteral("User '%1' is now a regular user\n").arg(admin),
     QStringLiteral(" user active")},
    {"block-user",
     {QStringLiteral("--block-user"), admin},
     QStringLiteral("User '%1' is now blocked\n").arg(admin),
     QStringLiteral(" user blocked")},
  };
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.name);
    const CommandRun done = served.run(step.arguments);
    ASSERT_EQ(done.code, 0) << done.err.toStdString();
    EXPECT_EQ(done.out, step.printed);
    const CommandRun list = served.run({QStringLiteral("--list-users")});
    EXPECT_TRUE(listedRow(list.out, admin).endsWith(step.listedEnd)) << list.out.toStdString();
  }
  EXPECT_NE(served.signIn(admin, newPassword), 200);

  const QString id = listedRow(served.run({QStringLiteral("--list-users")}).out, admin).section(QLatin1Char(' '), 0, 0);
  const CommandRun deleted = served.run({QStringLiteral("--delete-user"), admin});
  ASSERT_EQ(deleted.code, 0) << deleted.err.toStdString();
  EXPECT_EQ(deleted.out, QStringLiteral("User %1 (#%2) has been deleted.\n").arg(admin, id));
  EXPECT_EQ(listedRow(served.run({QStringLiteral("--list-users")}).out, admin), QString());
  EXPECT_EQ(served.temporaryTokens(), QStringLiteral("0"));
}

// A command that ends while another runs takes only its own token away: the
// other's next request still succeeds.
TEST_P(UserCommandsServed, ConcurrentCommandKeepsItsToken)
{
  TessaryConnect::AdminClient longer(served.config);
  {
    TessaryConnect::AdminClient shorter(served.config);
    EXPECT_TRUE(shorter.request(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), QJsonObject(), 20).isArray());
    EXPECT_EQ(served.temporaryTokens(), QStringLiteral("2"));
  }
  EXPECT_EQ(served.temporaryTokens(), QStringLiteral("1"));
  EXPECT_TRUE(longer.request(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), QJsonObject(), 20).isArray());
}

INSTANTIATE_TEST_SUITE_P(Fronts, UserCommandsServed, ::testing::Values(Front::Port8090, Front::Proxy), frontName);

// "--block-user 100" blocks the guest alone: a guest handshake on the
// engine's port is refused with "Guest user is blocked" while a password
// sign-in still works; "--unblock-user 100" admits guests again.
TEST(GuestCommandsPort8090, BlockingTheGuestEndsGuestSignIn)
{
  ServedInstallation served(Front::Port8090);
  ASSERT_TRUE(served.start());
  const auto guest = [&]() -> std::pair<int32_t, QString> {
    RawEngine::Client client;
    if (!client.connectTo(served.publicPort))
      return {-2, client.error()};
    const auto login = client.login();
    if (!login)
      return {-3, client.error()};
    return {login->credentials.result, login->credentials.text};
  };
  const CommandRun created = served.run(
    {QStringLiteral("--create-user"), QStringLiteral("member@example.org"), QStringLiteral("Member-Pass-12")});
  ASSERT_EQ(created.code, 0) << created.err.toStdString();
  ASSERT_EQ(guest(), std::make_pair(0, QString())) << served.logText().toStdString();

  const CommandRun blocked = served.run({QStringLiteral("--block-user"), QStringLiteral("100")});
  ASSERT_EQ(blocked.code, 0) << blocked.err.toStdString();
  EXPECT_EQ(blocked.out, QStringLiteral("User '100' is now blocked\n"));
  EXPECT_EQ(guest(), std::make_pair(4, QStringLiteral("Guest user is blocked")));
  EXPECT_EQ(served.signIn(QStringLiteral("member@example.org"), QStringLiteral("Member-Pass-12")), 200);
  EXPECT_EQ(served.installation.sql(QStringLiteral("SELECT count(*) FROM group_users WHERE user_id = 100 AND "
                                                   "group_id = 1")),
            QStringLiteral("1"));

  const CommandRun unblocked = served.run({QStringLiteral("--unblock-user"), QStringLiteral("100")});
  ASSERT_EQ(unblocked.code, 0) << unblocked.err.toStdString();
  EXPECT_EQ(guest(), std::make_pair(0, QString()));
}

namespace
{
  /// The certificate the public port presents to a new TLS connection.
  QSslCertificate presentedCertificate(const ServedInstallation& served)
  {
    QSslCertificate certificate;
    (void)served.request("GET", "/api/v1/server-info", QByteArray(), &certificate);
    return certificate;
  }
} // namespace

// Behind the proxy, a command trusts only the certificate its configuration
// names (or, without one, the server's self-signed certificate in its root):
// a configuration that expects another certificate than the one the real
// port presents is refused before any token is written.
TEST(AdminClientRealPort, ForeignCertificateIsRefused)
{
  ServedInstallation served(Front::Proxy);
  ASSERT_TRUE(served.start());
  QTemporaryDir other;
  struct Row
  {
    const char* name;
    std::function<void(Tandel::Settings&)> change;
  };
  const CertificatePair foreign = makeCertificate(other.path(), QStringLiteral("foreign"), QStringLiteral("127.0.0.1"));
  const Row rows[] = {
    {"the server's own self-signed certificate", [](Tandel::Settings&) {}},
    {"a foreign certificate configured",
     [&](Tandel::Settings& s) {
       s.setValue(QStringLiteral("certificates/certificate-file"), foreign.certificateFile);
       s.setValue(QStringLiteral("certificates/certificate-key-file"), foreign.keyFile);
     }},
    {"a foreign self-signed certificate in the root",
     [&](Tandel::Settings& s) {
       const QString root = other.filePath(QStringLiteral("root"));
       QDir().mkpath(root + QStringLiteral("/server/certificates"));
       (void)makeCertificate(root + QStringLiteral("/server/certificates"), QStringLiteral("127.0.0.1"));
       s.setRoot(root);
     }},
  };
  for (size_t i = 0; i < std::size(rows); ++i)
  {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    Tandel::Settings settings = served.installation.settings;
    row.change(settings);
    const QString config = other.filePath(QStringLiteral("server-%1.ini").arg(i));
    ASSERT_TRUE(settings.save(config));
    std::string failure = "<no failure>";
    try
    {
      TessaryConnect::AdminClient client(config);
    }
    catch (const std::exception& error)
    {
      failure = error.what();
    }
    if (i == 0)
      EXPECT_EQ(failure, "<no failure>");
    else
      EXPECT_EQ(failure.rfind("REST API request failed.", 0), 0u) << failure;
    EXPECT_EQ(served.temporaryTokens(), QStringLiteral("0"));
  }
}

// "--reload-certs" makes the proxy load the certificate files again: after
// the self-signed certificate was renewed on the same key, a new connection
// gets the new serial number. The command itself reaches the server while it
// still serves the old certificate, which holds the same key.
TEST(AdminClientRealPort, ReloadCertsServesTheNewCertificate)
{
  ServedInstallation served(Front::Proxy);
  ASSERT_TRUE(served.start());
  const QSslCertificate before = presentedCertificate(served);
  ASSERT_FALSE(before.isNull());
  const QString base = served.installation.settings.root() + QStringLiteral("/server/certificates/127.0.0.1");
  const QString renewed = served.installation.dir.filePath(QStringLiteral("renewed.cert.pem"));
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-key"),
                 base + QStringLiteral(".key.pem"), QStringLiteral("-out"), renewed, QStringLiteral("-days"),
                 QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
  ASSERT_TRUE(openssl.waitForFinished(60000));
  ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
  const QList<QSslCertificate> next = QSslCertificate::fromPath(renewed, QSsl::Pem);
  ASSERT_EQ(next.size(), 1);
  ASSERT_NE(next.first().serialNumber(), before.serialNumber());
  ASSERT_TRUE(QFile::remove(base + QStringLiteral(".cert.pem")));
  ASSERT_TRUE(QFile::copy(renewed, base + QStringLiteral(".cert.pem")));

  const CommandRun reloaded = served.run({QStringLiteral("--reload-certs")});
  ASSERT_EQ(reloaded.code, 0) << reloaded.out.toStdString() << reloaded.err.toStdString();
  EXPECT_EQ(reloaded.out, QStringLiteral("Tessary Connect server TLS certificate was reloaded successfully\n"));
  EXPECT_TRUE(TestSupport::waitUntil(
    [&] { return presentedCertificate(served).serialNumber() == next.first().serialNumber(); }, 10000))
    << presentedCertificate(served).serialNumber().toStdString();
  const CommandRun listed = served.run({QStringLiteral("--list-users")});
  EXPECT_EQ(listed.code, 0) << listed.err.toStdString();
}
