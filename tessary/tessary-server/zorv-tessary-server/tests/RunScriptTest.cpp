// RunScriptTest.cpp - scripts/run.sh's first run on its embedded default:
// the configuration it writes, the listen line only once the TLS port
// serves, the certificate's fingerprint, the printed commands that make the
// first administrator and sign them in (with curl, then over the native TLS
// transport on the same port), a second run on the same folder, a held
// port, and a second run while the first one's server still serves.
#include "support/CommandsTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/messages/MessageTypes.hpp>

#include <Async/ScopeGuard.hpp>
#include <Brisko/TlsSocket.hpp>
#include <Brisko/TransportManagerSSL.hpp>
#include <Brisko/TransportReceiver.hpp>
#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>
#include <TestSupport/FreePort.hpp>
#include <TestSupport/ProcessExit.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/executors/BGThread.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <sys/stat.h>

namespace RunScriptTest
{
  const QString Script = QStringLiteral(TANDEL_SOURCE_DIR "/scripts/run.sh");

  using CommandsTest::shellOutput;

  /// The HTTP status of GET /api/v1/server-info with curl trusting `cert`.
  QString serverInfoStatus(const QString& cert, uint16_t port, const QProcessEnvironment& env)
  {
    return shellOutput(QStringLiteral("curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert '%1' "
                                      "https://127.0.0.1:%2/api/v1/server-info")
                         .arg(cert)
                         .arg(port),
                       env);
  }

  /// One run of the script; killed with its server when the test ends early.
  class ScriptRun
  {
  public:
    explicit ScriptRun(const QProcessEnvironment& env)
    {
      process.setProcessEnvironment(env);
      process.start(Script, QStringList());
    }
    ~ScriptRun()
    {
      if (process.state() != QProcess::NotRunning)
      {
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(30000))
        {
          process.kill();
          process.waitForFinished();
        }
      }
    }

    /// Reads standard output until a line contains `part` or the script
    /// ends; `each` runs between reads while no such line came.
    bool waitForLine(const QString& part, const std::function<void()>& each = {}, int timeoutMs = 120000)
    {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (!out.contains(part) && std::chrono::steady_clock::now() < end)
      {
        if (each)
          each();
        if (process.state() == QProcess::NotRunning)
        {
          out += QString::fromUtf8(process.readAllStandardOutput());
          break;
        }
        process.waitForReadyRead(100);
        out += QString::fromUtf8(process.readAllStandardOutput());
      }
      return out.contains(part);
    }

    /// The text after `prefix` on its line of the output; empty when none.
    QString after(const QString& prefix) const
    {
      for (const QString& line : out.split(QLatin1Char('\n')))
      {
        const qsizetype at = line.indexOf(prefix);
        if (at >= 0)
          return line.mid(at + prefix.size()).trimmed();
      }
      return QString();
    }

    std::optional<int> stop()
    {
      ::kill(pid_t(process.processId()), SIGTERM);
      return waitExit();
    }

    /// The exit code, or nullopt when it did not end in time (or crashed);
    /// an end the event loop took already (a sign-in between runs it)
    /// counts.
    std::optional<int> waitExit(int timeoutMs = 60000)
    {
      if (!TestSupport::waitForExit(process, timeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
      out += QString::fromUtf8(process.readAllStandardOutput());
      err += QString::fromUtf8(process.readAllStandardError());
      return process.exitCode();
    }

    QProcess process;
    QString out;
    QString err;
  };

  /// The handshake messages on stream 0 of a native connection.
  struct HandshakeMessages : Brisko::TransportReceiver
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
      TestSupport::waitUntil([&] {
        for (qsizetype i = 0; i < messages.size(); ++i)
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

  /// Signs in with `token` over the native protocol through the TLS
  /// transport on `port`, trusting only `cert`; the credentials answer, or
  /// nullopt when the connection or the handshake did not get that far.
  std::optional<RawEngine::Message> nativeTlsSignIn(uint16_t port, const QString& cert, const QByteArray& token)
  {
    // The TLS client prepares its trust store on the background workers...
    const std::shared_ptr<Torvik::BGThread> workers = Torvik::BGThread::instance();
    const bool ownWorkers = workers->threads() == 0;
    if (ownWorkers)
      workers->run(2);
    auto stopWorkers = Async::makeGuard([&] {
      if (ownWorkers)
        workers->shutdown();
    });
    // ... and connects from the main thread's work queue, which this
    // program drives only here.
    QTimer mainThreadDriver;
    QObject::connect(&mainThreadDriver, &QTimer::timeout, [] { Temvo::mainThread()->run(0.005, 0.005); });
    mainThreadDriver.start(2);
    auto socket = std::make_unique<Brisko::TlsSocket>();
    socket->setTcpSocket(new QTcpSocket);
    socket->addCaCertificates(QSslCertificate::fromPath(cert));
    socket->connectToHost(QHostAddress::LocalHost, port);
    auto transport = std::make_shared<Brisko::TransportManagerSSL>("run-script-tls-client", false);
    HandshakeMessages receiver;
    transport->setAllReceivers(&receiver);
    transport->init(std::move(socket));
    std::optional<RawEngine::Message> credentials;
    if (TestSupport::waitUntil([&] { return transport->state() == Brisko::TransportManager::STATE_CONNECTED; }))
    {
      transport->addDataToWriteStream(0, RawEngine::initKey(RawEngine::sharedInitKey()) +
                                           RawEngine::connect({"3.2.0", "3.1.1", "3.1.0", "3.0.0"}));
      const auto response = receiver.waitFor(Tandel::MESSAGE_HAND_SHAKE_CONNECT_RESPONSE);
      if (response && response->result == 1 && receiver.waitFor(Tandel::MESSAGE_HAND_SHAKE_SET_CONNECTION_ID))
      {
        transport->addDataToWriteStream(0, RawEngine::migrationsList({{"fabrel", 1}}) +
                                             RawEngine::credentials(QByteArray(), token));
        credentials = receiver.waitFor(Tandel::MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE);
      }
    }
    transport->setAllReceivers(nullptr);
    transport->closeConnection();
    return credentials;
  }

  QString sha256Fingerprint(const QString& cert, const QProcessEnvironment& env)
  {
    const QString printed =
      shellOutput(QStringLiteral("openssl x509 -noout -fingerprint -sha256 -in '%1'").arg(cert), env);
    return printed.mid(printed.indexOf(QLatin1Char('=')) + 1).trimmed();
  }

  class RunScript : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(dir.isValid());
      data = dir.filePath(QStringLiteral("run-data"));
      port = TestSupport::freePort();
      env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
      env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), dir.filePath(QStringLiteral("program-data")));
      env.insert(QStringLiteral("ZORV_LOCAL_APP_DATA_DIR"), dir.filePath(QStringLiteral("local-app-data")));
      env.remove(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"));
      env.insert(QStringLiteral("ZORV_RUN_NO_BUILD"), QStringLiteral("1"));
      env.insert(QStringLiteral("ZORV_RUN_DATA"), data);
      env.insert(QStringLiteral("ZORV_PORT"), QString::number(port));
      env.insert(QStringLiteral("ZORV_BUILD_DIR"),
                 QFileInfo(QFileInfo(QStringLiteral(ZORV_TESSARY_SERVER_PATH)).absolutePath()).absolutePath());
    }

    QTemporaryDir dir;
    QString data;
    uint16_t port = 0;
    QProcessEnvironment env;
  };
} // namespace RunScriptTest

namespace RunScriptTest
{
  // The first run writes the default file, serves before it says so, prints
  // the certificate's true fingerprint and the administrator's two commands,
  // which work as printed; the second run prints no hint, keeps the
  // certificate and logs no superseded key.
  TEST_F(RunScript, FirstRunThenSecondRun)
  {
    const QString cert = data + QStringLiteral("/root/server/certificates/127.0.0.1.cert.pem");
    QString fingerprint;
    {
      ScriptRun run(env);
      // Until the listen line comes, the port may or may not serve yet; once
      // it is there, the port serves.
      ASSERT_TRUE(run.waitForLine(QStringLiteral("Ctrl-C stops the server."))) << run.out.toStdString();
      EXPECT_EQ(serverInfoStatus(cert, port, env), QStringLiteral("200"));
      EXPECT_TRUE(
        run.out.startsWith(QStringLiteral("zorv-tessary-server listens on 127.0.0.1 port %1 (native TLS clients, "
                                          "https://127.0.0.1:%1/api/v1, wss://127.0.0.1:%1/ws); log file: ")
                             .arg(port)))
        << run.out.toStdString();
      EXPECT_EQ(run.after(QStringLiteral("; log file: ")), data + QStringLiteral("/logs/zorv-tessary-server-") +
                                                             QDate::currentDate().toString(Qt::ISODate) +
                                                             QStringLiteral(".log"));
      const QString certificateLine = run.after(QStringLiteral("certificate: "));
      EXPECT_TRUE(certificateLine.startsWith(cert + QStringLiteral(" (SHA-256 fingerprint ")))
        << certificateLine.toStdString();
      // A default start logs nothing an operator must act on: the
      // self-signed certificate of a loopback address and the missing mail
      // server are INFO, and nothing else warns.
      {
        QFile log(run.after(QStringLiteral("; log file: ")));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        EXPECT_FALSE(text.contains(QStringLiteral("[WARNING] "))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("[ERROR] "))) << text.toStdString();
        EXPECT_EQ(text.count(QStringLiteral("serves a self-signed certificate for '127.0.0.1'")), 1);
        EXPECT_EQ(text.count(QStringLiteral("EmailSender # Configuration option 'smtp/host' is empty")), 1);
      }
      fingerprint = sha256Fingerprint(cert, env);
      EXPECT_EQ(certificateLine, cert + QStringLiteral(" (SHA-256 fingerprint ") + fingerprint + QLatin1Char(')'));
      ASSERT_FALSE(fingerprint.isEmpty());

      // The default file: TLS on the port, both front ends, a secret of its
      // own, sign-up off, no [tcp], owner-only.
      const QString ini = data + QStringLiteral("/server.ini");
      const QSettings settings(ini, QSettings::IniFormat);
      const struct
      {
        const char* key;
        QString value;
      } keys[] = {
        {"system/address", QStringLiteral("127.0.0.1")},
        {"system/port", QString::number(port)},
        {"system/ssl-enabled", QStringLiteral("true")},
        {"system/http-redirect-enabled", QStringLiteral("false")},
        {"system/external-url", QStringLiteral("https://127.0.0.1:%1").arg(port)},
        {"rest-api/enabled", QStringLiteral("true")},
        {"reverse-proxy/enabled", QStringLiteral("true")},
        {"reverse-proxy/web-client-path", data + QStringLiteral("/web-client")},
        {"authentication/password-sign-up-enabled", QStringLiteral("false")},
        {"authentication/saml-sign-up-enabled", QStringLiteral("false")},
      };
      for (const auto& row : keys)
        EXPECT_EQ(settings.value(QLatin1String(row.key)).toString(), row.value) << row.key;
      EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                    .match(settings.value(QStringLiteral("reverse-proxy/session-secret")).toString())
                    .hasMatch());
      EXPECT_FALSE(settings.childGroups().contains(QStringLiteral("tcp")));
      struct stat info = {};
      ASSERT_EQ(::stat(QFile::encodeName(ini).constData(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("/web-client/index.html")));

      // The administrator's commands, run as printed.
      QString createLine;
      QString curlLine;
      const QStringList lines = run.out.split(QLatin1Char('\n'));
      for (qsizetype i = 0; i + 1 < lines.size(); ++i)
      {
        if (lines[i].startsWith(QLatin1String("The server has no administrator yet.")))
          createLine = lines[i + 1].trimmed();
        if (lines[i].startsWith(QLatin1String("Then sign in with that password:")))
          curlLine = lines[i + 1].trimmed();
      }
      ASSERT_TRUE(createLine.contains(QStringLiteral(" --create-admin "))) << run.out.toStdString();
      EXPECT_TRUE(createLine.contains(QStringLiteral("--server-config ") + ini)) << createLine.toStdString();
      ASSERT_TRUE(curlLine.startsWith(QStringLiteral("curl --cacert ") + cert)) << run.out.toStdString();
      EXPECT_TRUE(curlLine.endsWith(QStringLiteral("https://127.0.0.1:%1/api/v1/users/login").arg(port)));
      EXPECT_FALSE(run.out.contains(QStringLiteral("Password:")));

      int code = -1;
      const QString created = shellOutput(createLine, env, &code);
      ASSERT_EQ(code, 0) << created.toStdString();
      const QRegularExpressionMatch password = QRegularExpression(QStringLiteral("Password: (\\S+)")).match(created);
      ASSERT_TRUE(password.hasMatch()) << created.toStdString();
      EXPECT_EQ(created.count(password.captured(1)), 1);
      QString signIn = curlLine;
      signIn.replace(QStringLiteral("<password>"), password.captured(1));
      const QString answer = shellOutput(signIn + QStringLiteral(" -s"), env, &code);
      const QJsonObject login = QJsonDocument::fromJson(answer.toUtf8()).object();
      EXPECT_FALSE(login.value(QStringLiteral("token")).toString().isEmpty()) << answer.toStdString();
      EXPECT_TRUE(login.value(QStringLiteral("user")).toObject().value(QStringLiteral("admin")).toBool())
        << answer.toStdString();

      // The same administrator over the native TLS transport on the same
      // port, trusting the printed certificate file.
      const auto native = nativeTlsSignIn(port, cert, login.value(QStringLiteral("token")).toString().toUtf8());
      ASSERT_TRUE(native);
      EXPECT_EQ(native->result, 0) << native->text.toStdString();
      EXPECT_EQ(native->userId, login.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toInt());

      EXPECT_EQ(run.stop(), std::optional<int>(0)) << run.err.toStdString();
    }

    const QString logFile = data + QStringLiteral("/logs/zorv-tessary-server-") +
                            QDate::currentDate().toString(Qt::ISODate) + QStringLiteral(".log");
    const qint64 firstLogSize = QFileInfo(logFile).size();
    {
      ScriptRun run(env);
      ASSERT_TRUE(run.waitForLine(QStringLiteral("Ctrl-C stops the server."))) << run.out.toStdString();
      EXPECT_FALSE(run.out.contains(QStringLiteral("no administrator"))) << run.out.toStdString();
      EXPECT_EQ(run.after(QStringLiteral("(SHA-256 fingerprint ")), fingerprint + QLatin1Char(')'));
      EXPECT_EQ(sha256Fingerprint(cert, env), fingerprint);
      EXPECT_EQ(run.stop(), std::optional<int>(0)) << run.err.toStdString();
    }
    QFile log(logFile);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString secondRun = QString::fromUtf8(log.readAll().mid(firstLogSize));
    EXPECT_TRUE(secondRun.contains(QStringLiteral("Using automatically created self-signed certificate")))
      << secondRun.toStdString();
    EXPECT_FALSE(secondRun.contains(QStringLiteral("superseded"))) << secondRun.toStdString();
    EXPECT_FALSE(secondRun.contains(QStringLiteral("'tcp/"))) << secondRun.toStdString();
  }

  // The public port held by another listener: the proxy cannot listen, the
  // server ends with 100, and the script prints no listen line but the
  // reason (the port, "already in use"), the code and the log file.
  TEST_F(RunScript, HeldPortPrintsTheCodeAndTheLogFile)
  {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
    env.insert(QStringLiteral("ZORV_PORT"), QString::number(holder.serverPort()));
    ScriptRun run(env);
    EXPECT_EQ(run.waitExit(120000), std::optional<int>(100)) << run.err.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("listens on"))) << run.out.toStdString();
    const QString logFile = data + QStringLiteral("/logs/zorv-tessary-server-") +
                            QDate::currentDate().toString(Qt::ISODate) + QStringLiteral(".log");
    EXPECT_TRUE(
      run.err.contains(QStringLiteral("zorv-tessary-server did not start (exit code 100); log file: ") + logFile))
      << run.err.toStdString();
    const QString reason =
      QStringLiteral("zorv-tessary-server: Listen on 127.0.0.1:%1 failed. Error: Address already in use\n")
        .arg(holder.serverPort());
    EXPECT_EQ(run.err.count(reason), 1) << run.err.toStdString();
  }

  // A second run on a folder that the first run's server serves: the second
  // server refuses (the configuration's lock is held), and the script says
  // that another server uses the folder, with the exit code; it prints no
  // listen line, although the first server answers on the port. The first
  // server serves on.
  TEST_F(RunScript, ServedFolderIsSaidAsSuch)
  {
    ScriptRun first(env);
    ASSERT_TRUE(first.waitForLine(QStringLiteral("Ctrl-C stops the server."))) << first.out.toStdString();
    const QString cert = data + QStringLiteral("/root/server/certificates/127.0.0.1.cert.pem");
    {
      ScriptRun second(env);
      EXPECT_EQ(second.waitExit(120000), std::optional<int>(1)) << second.err.toStdString();
      EXPECT_FALSE(second.out.contains(QStringLiteral("listens on"))) << second.out.toStdString();
      EXPECT_FALSE(second.out.contains(QStringLiteral("Ctrl-C stops the server."))) << second.out.toStdString();
      EXPECT_TRUE(second.err.contains(QStringLiteral("another server already uses run-data: ") + data))
        << second.err.toStdString();
      EXPECT_TRUE(second.err.contains(QStringLiteral("exit code 1"))) << second.err.toStdString();
      // The program's own line names itself and the lock file.
      const QRegularExpression own(
        QStringLiteral("zorv-tessary-server: already running: another zorv-tessary-server serves \\S+server\\.ini "
                       "\\(lock file \\S+\\.lock\\)"));
      EXPECT_TRUE(own.match(second.err).hasMatch()) << second.err.toStdString();
    }
    EXPECT_EQ(serverInfoStatus(cert, port, env), QStringLiteral("200"));
    EXPECT_EQ(first.stop(), std::optional<int>(0)) << first.err.toStdString();
  }
} // namespace RunScriptTest
