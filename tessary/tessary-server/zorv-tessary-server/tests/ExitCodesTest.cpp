// ExitCodesTest.cpp - the exit codes of a running zorv-tessary-server with
// its front ends, a real server each: a stop signal, a held public port, a
// held REST port, a certificate with the key of another one, a database
// that goes away or never answers, and settings refused by name and type;
// each failed start with its one console line. The rows that need the REST API's fixed port 8090 run in
// the suite "ExitCodesPort8090", which ctest runs under RESOURCE_LOCK
// "port-8090".
#include "support/OwnPgCluster.hpp"
#include "support/RawEngineClient.hpp"

#include <TestSupport/FreePort.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>

namespace ExitCodesTest
{
  const QString ServerProgram = QStringLiteral(ZORV_TESSARY_SERVER_PATH);

  /// How the front ends of a test configuration are set up.
  enum class FrontEnds
  {
    /// REST API and reverse proxy on the public port, TLS with the
    /// self-signed certificate.
    ProxyTls,
    /// REST API and reverse proxy on the public port, no TLS (native clients
    /// in the clear through the proxy).
    ProxyPlain,
    /// REST API on its default port 8090, no proxy: the engine on the public port.
    RestOnly,
  };

  /// A configuration of JSON files (users in SQLite) in `dir` on 127.0.0.1 and `port`.
  QString writeConfig(const QString& dir, uint16_t port, FrontEnds frontEnds)
  {
    const QString path = dir + QStringLiteral("/server.ini");
    QSettings ini(path, QSettings::IniFormat);
    const bool tls = frontEnds == FrontEnds::ProxyTls;
    ini.setValue(QStringLiteral("system/root"), dir + QStringLiteral("/root"));
    ini.setValue(QStringLiteral("system/asset-directory"), dir + QStringLiteral("/assets"));
    ini.setValue(QStringLiteral("system/mipmap-cache-directory"), dir + QStringLiteral("/mipmaps"));
    ini.setValue(QStringLiteral("system/log-path"), dir + QStringLiteral("/logs"));
    ini.setValue(QStringLiteral("system/address"), QStringLiteral("127.0.0.1"));
    ini.setValue(QStringLiteral("system/port"), port);
    ini.setValue(QStringLiteral("system/ssl-enabled"), tls);
    ini.setValue(QStringLiteral("system/http-redirect-enabled"), false);
    ini.setValue(QStringLiteral("system/external-url"),
                 QStringLiteral("%1://127.0.0.1:%2").arg(tls ? "https" : "http").arg(port));
    ini.setValue(QStringLiteral("rest-api/enabled"), true);
    ini.setValue(QStringLiteral("reverse-proxy/enabled"), frontEnds != FrontEnds::RestOnly);
    if (frontEnds == FrontEnds::RestOnly)
    {
      // The engine listens on the public port itself.
      ini.setValue(QStringLiteral("tcp/address"), QStringLiteral("127.0.0.1"));
      ini.setValue(QStringLiteral("tcp/port"), port);
      ini.setValue(QStringLiteral("rest-api/address"), QStringLiteral("127.0.0.1"));
    }
    ini.setValue(QStringLiteral("sql/enabled"), false);
    ini.setValue(QStringLiteral("json-storage/enabled"), true);
    ini.setValue(QStringLiteral("json-storage/root-dir"), dir + QStringLiteral("/json-storage"));
    ini.sync();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    return path;
  }

  QString logOf(const QString& dir)
  {
    QString text;
    const QDir logs(dir + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files))
    {
      QFile file(logs.filePath(name));
      if (file.open(QIODevice::ReadOnly))
        text += QString::fromUtf8(file.readAll());
    }
    return text;
  }

  /// Whether `port` answers GET /api/v1/server-info with 200 (over TLS
  /// without checking the test's self-signed certificate).
  bool answersServerInfo(uint16_t port, bool tls)
  {
    QSslSocket socket;
    if (tls)
    {
      socket.setPeerVerifyMode(QSslSocket::VerifyNone);
      socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
      if (!socket.waitForEncrypted(2000))
        return false;
    }
    else
    {
      socket.connectToHost(QHostAddress::LocalHost, port);
      if (!socket.waitForConnected(2000))
        return false;
    }
    socket.write("GET /api/v1/server-info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n") && socket.waitForReadyRead(2000))
      answer += socket.readAll();
    return answer.startsWith("HTTP/1.1 200");
  }

  /// Makes a self-signed pair with the openssl tool; false when it fails.
  bool makeSelfSignedPair(const QString& cert, const QString& key)
  {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
                   QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1")});
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
  }

  /// A server program on a configuration in a temporary folder of its own.
  class ServerRun
  {
  public:
    ServerRun()
    {
      env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
      env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), dir.path() + QStringLiteral("/program-data"));
      env.insert(QStringLiteral("ZORV_LOCAL_APP_DATA_DIR"), dir.path() + QStringLiteral("/local-app-data"));
      env.remove(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"));
    }
    ~ServerRun()
    {
      if (process.state() != QProcess::NotRunning)
      {
        process.kill();
        process.waitForFinished();
      }
    }

    void start(const QString& config)
    {
      process.setProcessEnvironment(env);
      process.setProcessChannelMode(QProcess::MergedChannels);
      process.start(ServerProgram, {QStringLiteral("--server-config"), config});
    }

    /// Waits until the public port serves server information.
    bool waitServed(uint16_t port, bool tls, int timeoutMs = 60000)
    {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (std::chrono::steady_clock::now() < end)
      {
        if (process.state() == QProcess::NotRunning)
          return false;
        if (answersServerInfo(port, tls))
          return true;
        process.waitForFinished(50);
      }
      return false;
    }

    /// The exit code; nullopt when it did not end in time or crashed.
    std::optional<int> waitExit(int timeoutMs = 60000)
    {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (process.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < end)
      {
        process.waitForFinished(50);
        QCoreApplication::processEvents();
      }
      if (process.state() != QProcess::NotRunning || process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
      return process.exitCode();
    }

    [[nodiscard]] QString log() const { return logOf(dir.path()); }

    /// Everything the program wrote on its console so far.
    QString console()
    {
      output += process.readAll();
      return QString::fromUtf8(output);
    }

    /// Waits until the console holds `text`; false when the program ended or
    /// the time ran out first.
    bool waitConsole(const QString& text, int timeoutMs = 60000)
    {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (!console().contains(text))
      {
        if (process.state() == QProcess::NotRunning || std::chrono::steady_clock::now() >= end)
          return console().contains(text);
        process.waitForReadyRead(100);
      }
      return true;
    }

    QByteArray output;
    QTemporaryDir dir;
    QProcessEnvironment env;
    QProcess process;
  };

  // With the proxy on the TLS port, SIGTERM ends the server with 0 after its
  // stop, which stops the proxy first.
  TEST(ExitCodes, SigtermEndsTheProxiedServerWithZero)
  {
    ServerRun run;
    const uint16_t port = TestSupport::freePort();
    run.start(writeConfig(run.dir.path(), port, FrontEnds::ProxyTls));
    ASSERT_TRUE(run.waitServed(port, true)) << run.log().toStdString();
    ::kill(pid_t(run.process.processId()), SIGTERM);
    EXPECT_EQ(run.waitExit(), std::optional<int>(0)) << run.log().toStdString();
    const QString log = run.log();
    EXPECT_TRUE(log.contains(QStringLiteral("Shutting down Zorv Tessary server"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("TessaryServerCore::stop # reverse proxy stopped"))) << log.toStdString();
  }

  /// The local addresses ("host:port") of the TCP listeners of process `pid`
  /// as `ss -ltnp` shows them.
  QStringList listenersOf(qint64 pid)
  {
    QProcess ss;
    ss.start(QStringLiteral("ss"), {QStringLiteral("-ltnpH")});
    if (!ss.waitForFinished(10000))
      return {QStringLiteral("(ss did not run)")};
    QStringList addresses;
    const QString owner = QStringLiteral("pid=%1,").arg(pid);
    for (const QString& line : QString::fromUtf8(ss.readAllStandardOutput()).split(QLatin1Char('\n')))
    {
      if (!line.contains(owner))
        continue;
      const QStringList columns = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      if (columns.size() > 3)
        addresses << columns[3];
    }
    return addresses;
  }

  // With the proxy on, every listener of the server is on 127.0.0.1: the public
  // port, and the engine's and the REST front end's loopback ports, which are
  // not the public one.
  TEST(ExitCodes, ProxiedServerListensOnLoopbackOnly)
  {
    ServerRun run;
    const uint16_t port = TestSupport::freePort();
    run.start(writeConfig(run.dir.path(), port, FrontEnds::ProxyTls));
    ASSERT_TRUE(run.waitServed(port, true)) << run.log().toStdString();
    const QStringList listeners = listenersOf(run.process.processId());
    SCOPED_TRACE(listeners.join(QLatin1Char(' ')).toStdString());
    EXPECT_EQ(listeners.size(), 3);
    EXPECT_TRUE(listeners.contains(QStringLiteral("127.0.0.1:%1").arg(port)));
    for (const QString& address : listeners)
      EXPECT_TRUE(address.startsWith(QLatin1String("127.0.0.1:"))) << address.toStdString();
    ::kill(pid_t(run.process.processId()), SIGTERM);
    EXPECT_EQ(run.waitExit(), std::optional<int>(0));
  }

  // Failures of the front ends after a successful start: the code of each and
  // the line that names the cause; the stop runs before the end.
  TEST(ExitCodes, FrontEndFailuresWhileRunning)
  {
    struct Row
    {
      const char* name;
      /// Holds the public port before the start.
      bool holdPublicPort;
      /// Configures the certificate with the key of another one.
      bool foreignKey;
      int code;
      const char* logged;
      /// The one console line that says why ("%1": the port).
      const char* console;
    };
    const Row rows[] = {
      {"public port held", true, false, 100, "Reverse proxy returned error 3",
       "zorv-tessary-server: Listen on 127.0.0.1:%1 failed. Error: Address already in use"},
      {"key of another certificate", false, true, 1, "Reverse proxy returned error 2",
       "zorv-tessary-server: Failed to load SSL certificates: The private key doesn't match the certificate: "},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      ServerRun run;
      QTcpServer holder;
      uint16_t port = TestSupport::freePort();
      if (row.holdPublicPort)
      {
        ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
        port = holder.serverPort();
      }
      const QString config = writeConfig(run.dir.path(), port, FrontEnds::ProxyTls);
      if (row.foreignKey)
      {
        const QString folder = run.dir.path();
        ASSERT_TRUE(makeSelfSignedPair(folder + "/a.cert.pem", folder + "/a.key.pem"));
        ASSERT_TRUE(makeSelfSignedPair(folder + "/b.cert.pem", folder + "/b.key.pem"));
        QSettings ini(config, QSettings::IniFormat);
        ini.setValue(QStringLiteral("certificates/certificate-file"), folder + "/a.cert.pem");
        ini.setValue(QStringLiteral("certificates/certificate-key-file"), folder + "/b.key.pem");
      }
      run.start(config);
      EXPECT_EQ(run.waitExit(), std::optional<int>(row.code)) << run.log().toStdString();
      const QString log = run.log();
      EXPECT_TRUE(log.contains(QLatin1String(row.logged))) << log.toStdString();
      const QStringList lines = run.console().split(QLatin1Char('\n')).filter(QStringLiteral("zorv-tessary-server: "));
      ASSERT_EQ(lines.size(), 1) << run.console().toStdString();
      EXPECT_TRUE(lines[0].contains(QString::fromLatin1(row.console).arg(port))) << lines[0].toStdString();
      if (row.foreignKey)
      {
        EXPECT_TRUE(lines[0].endsWith(
          QStringLiteral("(certificate file %1/a.cert.pem, key file %1/b.key.pem)").arg(run.dir.path())))
          << lines[0].toStdString();
      }
      EXPECT_TRUE(log.contains(QStringLiteral("] reverse proxy started (server ready)"))) << log.toStdString();
      EXPECT_TRUE(log.contains(QStringLiteral("Shutting down Zorv Tessary server"))) << log.toStdString();
    }
  }

  // The database stops (pg_ctl stop) under a server behind its proxy: the next
  // database work ends the program with 100, after its stop.
  TEST(ExitCodes, StoppedDatabaseEndsTheProxiedServerWith100)
  {
    TandelTest::OwnPgCluster cluster;
    ASSERT_TRUE(cluster.started);
    ServerRun run;
    const uint16_t port = TestSupport::freePort();
    const QString config = writeConfig(run.dir.path(), port, FrontEnds::ProxyPlain);
    {
      QSettings ini(config, QSettings::IniFormat);
      ini.setValue(QStringLiteral("json-storage/enabled"), false);
      ini.setValue(QStringLiteral("sql/enabled"), true);
      ini.setValue(QStringLiteral("sql/hostname"), cluster.host);
      ini.setValue(QStringLiteral("sql/port"), cluster.port);
      ini.setValue(QStringLiteral("sql/databasename"), QStringLiteral("postgres"));
      ini.setValue(QStringLiteral("sql/username"), cluster.user);
      ini.setValue(QStringLiteral("sql/password"), cluster.password);
    }
    run.start(config);
    ASSERT_TRUE(run.waitServed(port, false, 120000)) << run.log().toStdString();
    ASSERT_TRUE(cluster.crash());
    std::optional<int> code;
    for (int attempt = 0; attempt < 20 && !code; ++attempt)
    {
      if (run.process.state() == QProcess::Running)
      {
        // A native login through the proxy makes the engine touch its database.
        RawEngine::Client client;
        if (client.connectTo(port, 2000))
          (void)client.login(QByteArray(), QByteArray(), 2000);
      }
      code = run.waitExit(1000);
    }
    const QString log = run.log();
    EXPECT_EQ(code, std::optional<int>(100)) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Shutting down Zorv Tessary server"))) << log.toStdString();
  }

  // Settings are checked by name, type and range before the start: a value
  // that is not of its key's type or outside its key's range and a line that
  // is neither a header nor a key end the start with 1 and one console line
  // naming the file, the line and the key (and the range); an unknown key is
  // a warning in the log and on the console naming it, its section and the
  // known key it most likely means (none when no key is near), and the
  // server starts.
  TEST(ExitCodes, SettingsAreCheckedByNameAndType)
  {
    struct Row
    {
      const char* name;
      /// Appended to the file as it stands: "%1" is the public port.
      const char* lines;
      std::optional<int> code;
      /// The console line (codes 1) or the log's warning (code nullopt: the
      /// server starts); "%1" is the file, "%2" the line number.
      const char* said;
    };
    const Row rows[] = {
      {"port that is no number", "[system]\nport=abc\n", 1,
       "zorv-tessary-server: Configuration file %1 line %2: key 'system/port': 'abc' is not a whole number"},
      {"yes or no that is neither", "[rest-api]\nenabled=maybe\n", 1,
       "zorv-tessary-server: Configuration file %1 line %2: key 'rest-api/enabled': 'maybe' is not true or false"},
      {"broken section header", "[system\n", 1,
       "zorv-tessary-server: Configuration file %1 line %2: '[system' is not a section header ('[name]')"},
      {"listening port outside the port numbers", "[system]\nport=99999\n", 1,
       "zorv-tessary-server: Configuration file %1 line %2: key 'system/port': 99999 is out of range (0-65535)"},
      {"negative size", "[system]\nasset-max-size=-1\n", 1,
       "zorv-tessary-server: Configuration file %1 line %2: key 'system/asset-max-size': -1 is out of range "
       "(0-2147483647)"},
      {"negative duration", "[errors]\nheart-beat-timeout-seconds=-2.5\n", 1,
       "zorv-tessary-server: Configuration file %1 line %2: key 'errors/heart-beat-timeout-seconds': -2.5 is out of "
       "range (0 or more)"},
      {"unknown key near in spelling", "[system]\nportt=%1\n", std::nullopt,
       "Configuration file %1 line %2: unknown key 'portt' in section [system] (the nearest known key is "
       "'system/port')"},
      {"unknown key that begins a known one", "[sql]\nhost=db.example\n", std::nullopt,
       "Configuration file %1 line %2: unknown key 'host' in section [sql] (the nearest known key is 'sql/hostname')"},
      {"unknown key near nothing", "[system]\nzebra-stripes=3\n", std::nullopt,
       "Configuration file %1 line %2: unknown key 'zebra-stripes' in section [system]"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      ServerRun run;
      const uint16_t port = TestSupport::freePort();
      const QString config = writeConfig(run.dir.path(), port, FrontEnds::ProxyTls);
      QFile file(config);
      ASSERT_TRUE(file.open(QIODevice::Append));
      const QString appended = QString::fromLatin1(row.lines).arg(port);
      file.write("\n" + appended.toUtf8());
      file.close();
      // The number of the last line appended, the one at fault.
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      const QStringList written = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
      const int lastLine = int(written.lastIndexOf(appended.trimmed().split(QLatin1Char('\n')).last())) + 1;
      file.close();
      const QString said = QString::fromLatin1(row.said).arg(config).arg(lastLine);
      run.start(config);
      if (row.code)
      {
        EXPECT_EQ(run.waitExit(), row.code) << run.log().toStdString();
        const QStringList lines =
          run.console().split(QLatin1Char('\n')).filter(QStringLiteral("zorv-tessary-server: "));
        ASSERT_EQ(lines.size(), 1) << run.console().toStdString();
        EXPECT_EQ(lines[0].toStdString(), said.toStdString());
        continue;
      }
      ASSERT_TRUE(run.waitServed(port, true)) << run.log().toStdString();
      EXPECT_TRUE(run.log().contains(QStringLiteral("[WARNING] TessaryServer::init # ") + said + QLatin1Char('\n')))
        << run.log().toStdString();
      EXPECT_TRUE(run.console().contains(QStringLiteral("zorv-tessary-server: ") + said + QLatin1Char('\n')))
        << run.console().toStdString();
      EXPECT_EQ(run.console().count(QStringLiteral("unknown key")), 1) << run.console().toStdString();
      ::kill(pid_t(run.process.processId()), SIGTERM);
      EXPECT_EQ(run.waitExit(), std::optional<int>(0)) << run.log().toStdString();
    }
  }

  // The mail server's port takes any integer, as the administration API
  // does: a server started with 99999 serves, and one warning names it.
  TEST(ExitCodes, SmtpPortOutsideThePortNumbersIsNamedAtStart)
  {
    ServerRun run;
    const uint16_t port = TestSupport::freePort();
    const QString config = writeConfig(run.dir.path(), port, FrontEnds::ProxyTls);
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("\n[smtp]\nhost=127.0.0.1\nport=99999\n[mail]\nsender-address=board@example.com\n");
    file.close();
    run.start(config);
    ASSERT_TRUE(run.waitServed(port, true)) << run.log().toStdString();
    const QString log = run.log();
    EXPECT_EQ(log.count(QStringLiteral("[WARNING] EmailSender # smtp_port 99999 is not a port number (1-65535): no "
                                       "mail can be sent")),
              1)
      << log.toStdString();
    ::kill(pid_t(run.process.processId()), SIGTERM);
    EXPECT_EQ(run.waitExit(), std::optional<int>(0)) << run.log().toStdString();
  }

  // A database that does not answer: the console names its address, the
  // error and how long it is tried again, and a first SIGTERM ends the wait
  // and the start with 0 (the retries alone would take two minutes).
  TEST(ExitCodes, SigtermEndsTheDatabaseWait)
  {
    ServerRun run;
    const uint16_t port = TestSupport::freePort();
    // Nothing listens there: every connection attempt is refused.
    const uint16_t databasePort = TestSupport::freePort();
    const QString config = writeConfig(run.dir.path(), port, FrontEnds::ProxyPlain);
    {
      QSettings ini(config, QSettings::IniFormat);
      ini.setValue(QStringLiteral("json-storage/enabled"), false);
      ini.setValue(QStringLiteral("sql/enabled"), true);
      ini.setValue(QStringLiteral("sql/hostname"), QStringLiteral("127.0.0.1"));
      ini.setValue(QStringLiteral("sql/port"), databasePort);
      ini.setValue(QStringLiteral("sql/databasename"), QStringLiteral("zorv"));
      ini.setValue(QStringLiteral("sql/username"), QStringLiteral("zorv"));
      ini.setValue(QStringLiteral("sql/password"), QStringLiteral("secret-of-the-test"));
    }
    run.start(config);
    const QString line =
      QStringLiteral("zorv-tessary-server: Could not connect to database at 127.0.0.1 port %1: ").arg(databasePort);
    ASSERT_TRUE(run.waitConsole(line)) << run.console().toStdString() << run.log().toStdString();
    EXPECT_TRUE(run.console().contains(QStringLiteral("; trying again every 5 s for "))) << run.console().toStdString();
    EXPECT_FALSE(run.console().contains(QStringLiteral("secret-of-the-test")));
    ::kill(pid_t(run.process.processId()), SIGTERM);
    // Well within the two minutes of retries.
    EXPECT_EQ(run.waitExit(60000), std::optional<int>(0)) << run.log().toStdString();
    const QString log = run.log();
    EXPECT_TRUE(log.contains(QStringLiteral("Stop signal received"))) << log.toStdString();
    EXPECT_EQ(run.console().count(QStringLiteral("zorv-tessary-server: ")), 1) << run.console().toStdString();
  }

  // Without the proxy the REST API listens on its default port 8090: held by
  // another listener, the HTTP front end ends and the program with 100, after
  // its stop.
  TEST(ExitCodesPort8090, HeldRestPortEndsWith100)
  {
    QTcpServer holder;
    // Another test run on this machine may hold it already: the front end
    // fails the same way.
    (void)holder.listen(QHostAddress::LocalHost, 8090);
    ServerRun run;
    const uint16_t port = TestSupport::freePort();
    run.start(writeConfig(run.dir.path(), port, FrontEnds::RestOnly));
    EXPECT_EQ(run.waitExit(), std::optional<int>(100)) << run.log().toStdString();
    const QString log = run.log();
    EXPECT_TRUE(log.contains(QStringLiteral("Http frontend returned error 3"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Shutting down Zorv Tessary server"))) << log.toStdString();
  }
} // namespace ExitCodesTest
