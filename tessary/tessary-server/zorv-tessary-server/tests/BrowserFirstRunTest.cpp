// BrowserFirstRunTest.cpp - scripts/run.sh's first run on its embedded
// default, met by a real browser and a native client on the one TLS port:
// the administrator made by the printed `--create-admin` signs in from a page
// in headless Chromium through the gateway's "/auth/login" with the CSRF
// cookie, lists the canvas whose note the native TLS client made, reads its widgets over
// "/api/v1", joins it over "wss" "/ws" and receives the native client's edit
// of a note as "widget:update". The canvas is made over the REST API; the
// native client adds and edits its note. The browser is the gateway tests' driver
// script (one JSON command a line, one answer a line); the page put into the
// web-client folder before the start is their test page.
//
// The account mails' links on the page that run.sh puts into an empty
// web-client folder: a forgotten-password mail from the recording SMTP sink,
// its link opened in the browser, the new password set in the page's form
// and then used for a sign-in; a sign-up's confirmation link confirmed by the
// page's button from a browser with a cookie session; the page fits 1280 and
// 360 px.
#include "support/CommandsTestSupport.hpp"

#include <SmtpTestSupport.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/migrations/MigrationLists.hpp>
#include <Fabrel/operators/ServerRegistration.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/sql/DBMigrationList.hpp>

#include <Async/ScopeGuard.hpp>
#include <Brisko/TlsSocket.hpp>
#include <Brisko/TransportManagerSSL.hpp>
#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>
#include <TestSupport/FailureText.hpp>
#include <TestSupport/FreePort.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/executors/BGThread.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>

namespace BrowserFirstRunTest
{
  const QString RunScriptPath = QStringLiteral(TANDEL_SOURCE_DIR "/scripts/run.sh");
  const QString GatewayTests = QStringLiteral(TANDEL_SOURCE_DIR "/Callory/tests/gateway/");

  /// Runs `done` with Qt events and `pump` between checks, up to `timeout`.
  bool pumpUntil(const std::function<bool()>& done, const std::function<void()>& pump,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60))
  {
    return TestSupport::waitUntil(
      [&] {
        if (pump)
          pump();
        return done();
      },
      int(timeout.count()));
  }

  using CommandsTest::shellOutput;

  /// A child process read line by line; ended by the destructor.
  class LineProcess
  {
  public:
    ~LineProcess()
    {
      if (process.state() == QProcess::NotRunning)
        return;
      if (stopSignal)
        ::kill(pid_t(process.processId()), stopSignal);
      else
        process.closeWriteChannel();
      if (!process.waitForFinished(30000))
      {
        process.kill();
        process.waitForFinished();
      }
    }

    /// Reads standard output until it holds `part` or the process ends.
    bool waitForText(const QString& part, std::chrono::milliseconds timeout = std::chrono::seconds(120))
    {
      const auto end = std::chrono::steady_clock::now() + timeout;
      while (!out.contains(part) && std::chrono::steady_clock::now() < end)
      {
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

    /// The next whole line of standard output, read while `pump` runs;
    /// empty when none came in time.
    QString nextLine(const std::function<void()>& pump, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
      pumpUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, pump, timeout);
      if (!process.canReadLine())
        return {};
      return QString::fromUtf8(process.readLine()).trimmed();
    }

    QString errors() { return QString::fromUtf8(process.readAllStandardError()); }

    QProcess process;
    QString out;
    int stopSignal = 0;
  };

  class BrowserFirstRun : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(dir.isValid());
      data = dir.filePath(QStringLiteral("run-data"));
      cert = data + QStringLiteral("/root/server/certificates/127.0.0.1.cert.pem");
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

      // The client's TLS transport prepares its trust store on the
      // background workers and connects from the main thread's work queue,
      // which this program drives here.
      workers = Torvik::BGThread::instance();
      ownWorkers = workers->threads() == 0;
      if (ownWorkers)
        workers->run(2);
      QObject::connect(&mainThreadDriver, &QTimer::timeout, [] { Temvo::mainThread()->run(0.005, 0.005); });
      mainThreadDriver.start(2);
    }

    void TearDown() override
    {
      document.reset();
      if (connection)
        connection->close();
      connection.reset();
      manager.reset();
      mainThreadDriver.stop();
      if (ownWorkers)
        workers->shutdown();
    }

    void pump()
    {
      if (manager)
        manager->update();
    }

    /// The native client on the TLS port, trusting only the printed
    /// certificate, signed in with `token`.
    bool connectNative(const QString& token)
    {
      manager = std::make_shared<Tandel::ConnectionManager>(
        Tandel::AssetStorage::create(dir.filePath(QStringLiteral("client-store")), nullptr),
        Tandel::migrationsToModuleVersions(Fabrel::tessaryServerMigrationsPsql(QString())));
      Fabrel::registerTypes(manager->typeRegistry());
      manager->setElementFactory(Fabrel::SharedCanvas::documentType(), Fabrel::SharedCanvas::elementFactory());
      auto socket = std::make_unique<Brisko::TlsSocket>();
      socket->setTcpSocket(new QTcpSocket);
      socket->addCaCertificates(QSslCertificate::fromPath(cert));
      socket->connectToHost(QHostAddress::LocalHost, port);
      auto transport = std::make_shared<Brisko::TransportManagerSSL>("browser-first-run-client", false);
      transport->init(std::move(socket));
      connection = manager->openConnection(transport, false, false, token);
      if (!connection)
        return false;
      return pumpUntil([&] { return connection->state() == Tandel::ConnectionStateConnected; }, [this] { pump(); });
    }

    template <typename T>
    bool settle(const Async::Future<T>& future)
    {
      return pumpUntil([&] { return future.isReady(); }, [this] { pump(); });
    }

    /// The native client sets the note's text.
    void setNoteText(Fabrel::Note& note, const QString& text)
    {
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.setAttributeValue(note.text(), text);
        committed = transaction.commit();
      }
      ASSERT_TRUE(settle(committed));
      EXPECT_EQ(TestSupport::failureText(committed), "ok");
    }

    /// One command to the browser driver; its value, or a failure.
    QJsonValue browser(const QJsonObject& command)
    {
      driver.process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + "\n");
      const QString line = driver.nextLine([this] { pump(); });
      if (!line.startsWith(QLatin1String("ok ")))
      {
        ADD_FAILURE() << "browser: " << line.toStdString() << " " << driver.errors().toStdString();
        return {};
      }
      return QJsonDocument::fromJson("[" + line.mid(3).toUtf8() + "]").array().at(0);
    }
    QJsonValue runInPage(const QString& js)
    {
      return browser({{QStringLiteral("op"), QStringLiteral("run")}, {QStringLiteral("js"), js}});
    }
    QJsonValue waitInPage(const QString& js)
    {
      return browser(
        {{QStringLiteral("op"), QStringLiteral("wait")}, {QStringLiteral("js"), js}, {QStringLiteral("timeout"), 20}});
    }

    /// curl against the running server with the printed certificate; the
    /// answer's body, then a line with its status.
    QString curl(const QString& arguments, const QString& path)
    {
      // Put together without arg(): a generated password may hold "%1".
      return shellOutput(QStringLiteral("curl -s --max-time 10 --cacert '") + cert +
                           QStringLiteral("' -w '\\n%{http_code}' ") + arguments +
                           QStringLiteral(" https://127.0.0.1:") + QString::number(port) + path,
                         env);
    }
    /// The status of a password sign-in over REST.
    QString signInStatus(const QString& email, const QString& password)
    {
      return curl(QStringLiteral("-o /dev/null -H 'Content-Type: application/json' -d "
                                 "'{\"email\":\"%1\",\"password\":\"%2\"}'")
                    .arg(email, password),
                  QStringLiteral("/api/v1/users/login"))
        .trimmed();
    }

    QTemporaryDir dir;
    QString data;
    QString cert;
    uint16_t port = 0;
    QProcessEnvironment env;
    std::shared_ptr<Torvik::BGThread> workers;
    bool ownWorkers = false;
    QTimer mainThreadDriver;
    std::shared_ptr<Tandel::ConnectionManager> manager;
    std::shared_ptr<Tandel::ClientToServerConnection> connection;
    std::shared_ptr<Tandel::DocumentConnection> document;
    LineProcess driver;
  };

  // The whole first run: administrator, native canvas and note, the page's
  // sign-in, list, widgets and join, and the native edit reaching the page.
  TEST_F(BrowserFirstRun, AdministratorsPageReceivesTheNativeClientsEdit)
  {
    // The test's page, in the web-client folder before the start (the
    // script copies its placeholder only into an empty folder).
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/web-client")));
    ASSERT_TRUE(QFile::copy(GatewayTests + QStringLiteral("BrowserTestPage.html"),
                            data + QStringLiteral("/web-client/index.html")));

    // The browser starts beside the server.
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("profile"))));
    driver.process.start(QStringLiteral("/usr/bin/python3"),
                         {GatewayTests + QStringLiteral("BrowserDriver.py"), dir.filePath(QStringLiteral("profile"))});
    LineProcess server;
    server.stopSignal = SIGTERM;
    server.process.setProcessEnvironment(env);
    server.process.start(RunScriptPath, QStringList());
    ASSERT_TRUE(server.waitForText(QStringLiteral("Ctrl-C stops the server."))) << server.out.toStdString();

    // The administrator, by the printed command.
    QString createLine;
    const QStringList lines = server.out.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
      if (lines[i].startsWith(QLatin1String("The server has no administrator yet.")))
        createLine = lines[i + 1].trimmed();
    ASSERT_TRUE(createLine.contains(QStringLiteral(" --create-admin "))) << server.out.toStdString();
    int code = -1;
    const QString created = shellOutput(createLine, env, &code);
    ASSERT_EQ(code, 0) << created.toStdString();
    const QRegularExpressionMatch password = QRegularExpression(QStringLiteral("Password: (\\S+)")).match(created);
    ASSERT_TRUE(password.hasMatch()) << created.toStdString();
    const QRegularExpressionMatch email = QRegularExpression(QStringLiteral("--create-admin (\\S+)")).match(createLine);
    ASSERT_TRUE(email.hasMatch()) << createLine.toStdString();

    // The native client's token: a sign-in of the administrator over REST.
    const QString login =
      shellOutput(QStringLiteral("curl -s --max-time 10 --cacert '%1' -H 'Content-Type: application/json' -d "
                                 "'{\"email\":\"%2\",\"password\":\"%3\"}' https://127.0.0.1:%4/api/v1/users/login")
                    .arg(cert, email.captured(1), password.captured(1))
                    .arg(port),
                  env);
    const QString nativeToken =
      QJsonDocument::fromJson(login.toUtf8()).object().value(QStringLiteral("token")).toString();
    ASSERT_FALSE(nativeToken.isEmpty()) << login.toStdString();

    // The administrator's canvas, made over the REST API: the engine takes
    // new canvases only as entries of its server index, which the native
    // client library has no element type for.
    const QString madeCanvas =
      shellOutput(QStringLiteral("curl -s --max-time 10 --cacert '%1' -H 'Content-Type: application/json' -H "
                                 "'Private-Token: %2' -d '{\"name\":\"First-run canvas\"}' "
                                 "https://127.0.0.1:%3/api/v1/canvases")
                    .arg(cert, nativeToken)
                    .arg(port),
                  env);
    const QString canvasId =
      QJsonDocument::fromJson(madeCanvas.toUtf8()).object().value(QStringLiteral("id")).toString();
    ASSERT_FALSE(canvasId.isEmpty()) << madeCanvas.toStdString();

    // The native TLS client on the same port opens it and adds a note.
    ASSERT_TRUE(connectNative(nativeToken)) << (connection ? connection->latestErrorString().toStdString() : "");
    auto subscribed = connection->subscribeCanvas(canvasId.toUtf8());
    ASSERT_TRUE(settle(subscribed));
    ASSERT_TRUE(subscribed.hasValue()) << TestSupport::failureText(subscribed);
    document = subscribed.value();
    ASSERT_TRUE(pumpUntil([&] { return document->isComplete(); }, [this] { pump(); }));
    auto* note = new Fabrel::Note();
    note->initName();
    const QString noteId = QString::fromUtf8(note->name());
    {
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(*note, document->documentRoot());
        committed = transaction.commit();
      }
      ASSERT_TRUE(settle(committed));
      ASSERT_EQ(TestSupport::failureText(committed), "ok");
    }
    setNoteText(*note, QStringLiteral("written natively"));

    // The page: sign-in with the CSRF cookie, the list, the widgets, the join.
    ASSERT_EQ(driver.nextLine([this] { pump(); }), QStringLiteral("driver-ready")) << driver.errors().toStdString();
    browser({{QStringLiteral("op"), QStringLiteral("open")},
             {QStringLiteral("url"), QStringLiteral("https://127.0.0.1:%1/").arg(port)}});
    const QJsonObject page = runInPage(QStringLiteral(R"(
        const t = window.gatewayTest;
        await t.call("GET", "/auth/session");
        const csrf = t.cookie("tessary.csrf") || "";
        const body = {email: "%1", password: "%2"};
        const refused = await t.call("POST", "/auth/login", body, false);
        const login = await t.call("POST", "/auth/login", body, true);
        const list = await t.call("GET", "/api/v1/canvases");
        const widgets = await t.call("GET", "/api/v1/canvases/%3/widgets");
        const token = (login.json && login.json.token) || "";
        const joined = token ? await t.openSocket("%3", token) : false;
        return {csrfLength: csrf.length, refused: refused.status, login: login.status,
                admin: !!(login.json && login.json.user && login.json.user.admin),
                listStatus: list.status, listed: (list.json || []).filter(c => c.id === "%3").map(c => c.name),
                widgetsStatus: widgets.status, widgets: JSON.stringify(widgets.json), joined,
                cookieNames: t.cookieNames(), socketUrl: joined ? t.sockets[0].url : ""};
      )")
                                         .arg(email.captured(1), password.captured(1), canvasId))
                               .toObject();
    EXPECT_EQ(page.value(QStringLiteral("csrfLength")).toInt(), 65);
    EXPECT_EQ(page.value(QStringLiteral("refused")).toInt(), 403) << "a sign-in without the CSRF header";
    EXPECT_EQ(page.value(QStringLiteral("login")).toInt(), 200);
    EXPECT_TRUE(page.value(QStringLiteral("admin")).toBool());
    EXPECT_EQ(page.value(QStringLiteral("cookieNames")).toArray(), QJsonArray{QStringLiteral("tessary.csrf")});
    EXPECT_EQ(page.value(QStringLiteral("listStatus")).toInt(), 200);
    EXPECT_EQ(page.value(QStringLiteral("listed")).toArray(), QJsonArray{QStringLiteral("First-run canvas")});
    EXPECT_EQ(page.value(QStringLiteral("widgetsStatus")).toInt(), 200);
    const QString widgets = page.value(QStringLiteral("widgets")).toString();
    EXPECT_TRUE(widgets.contains(noteId) && widgets.contains(QStringLiteral("written natively")))
      << widgets.toStdString();
    ASSERT_TRUE(page.value(QStringLiteral("joined")).toBool()) << QJsonDocument(page).toJson().constData();
    EXPECT_EQ(page.value(QStringLiteral("socketUrl")).toString(), QStringLiteral("wss://127.0.0.1:%1/ws").arg(port));

    // The joined room's stream starts with the canvas as it is: the note
    // with its first text. The edit comes after, as a change.
    const QJsonObject first = waitInPage(QStringLiteral(R"(window.gatewayTest.events.find(e =>
        e.type === "widget:update" && JSON.stringify(e.data).includes("%1") &&
        JSON.stringify(e.data).includes("written natively")))")
                                           .arg(noteId))
                                .toObject();
    ASSERT_EQ(first.value(QStringLiteral("canvasId")).toString(), canvasId) << "the room's first state";

    setNoteText(*note, QStringLiteral("edited natively over TLS"));
    const QJsonObject update = waitInPage(QStringLiteral(R"(window.gatewayTest.events.find(e =>
        e.type === "widget:update" && JSON.stringify(e.data).includes("%1") &&
        JSON.stringify(e.data).includes("edited natively over TLS")))")
                                            .arg(noteId))
                                 .toObject();
    EXPECT_EQ(update.value(QStringLiteral("canvasId")).toString(), canvasId);
    EXPECT_EQ(update.value(QStringLiteral("widgetType")).toString(), QStringLiteral("Note"));
    browser({{QStringLiteral("op"), QStringLiteral("quit")}});
  }

  // A forgotten password set through the mail's link in the placeholder
  // page, and a sign-up confirmed through its link from a browser that holds
  // a cookie session.
  TEST_F(BrowserFirstRun, MailLinksCompleteInThePlaceholderPage)
  {
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("profile"))));
    driver.process.start(QStringLiteral("/usr/bin/python3"),
                         {GatewayTests + QStringLiteral("BrowserDriver.py"), dir.filePath(QStringLiteral("profile"))});
    SmtpTest::Sink sink;
    ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
    LineProcess server;
    server.stopSignal = SIGTERM;
    server.process.setProcessEnvironment(env);
    server.process.start(RunScriptPath, QStringList());
    ASSERT_TRUE(server.waitForText(QStringLiteral("Ctrl-C stops the server."))) << server.out.toStdString();

    // The administrator, by the printed command, and its token.
    QString createLine;
    const QStringList lines = server.out.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
      if (lines[i].startsWith(QLatin1String("The server has no administrator yet.")))
        createLine = lines[i + 1].trimmed();
    ASSERT_TRUE(createLine.contains(QStringLiteral(" --create-admin "))) << server.out.toStdString();
    int code = -1;
    const QString created = shellOutput(createLine, env, &code);
    ASSERT_EQ(code, 0) << created.toStdString();
    const QString password = QRegularExpression(QStringLiteral("Password: (\\S+)")).match(created).captured(1);
    const QString email = QRegularExpression(QStringLiteral("--create-admin (\\S+)")).match(createLine).captured(1);
    ASSERT_FALSE(password.isEmpty()) << created.toStdString();
    ASSERT_FALSE(email.isEmpty()) << createLine.toStdString();
    ASSERT_EQ(signInStatus(email, password).toStdString(), "200");
    const QString login = shellOutput(
      QStringLiteral("curl -s --max-time 10 --cacert '") + cert +
        QStringLiteral("' -H 'Content-Type: application/json' -d '") +
        QString::fromUtf8(
          QJsonDocument(QJsonObject{{"email", email}, {"password", password}}).toJson(QJsonDocument::Compact)) +
        QStringLiteral("' https://127.0.0.1:") + QString::number(port) + QStringLiteral("/api/v1/users/login"),
      env);
    const QString adminToken =
      QJsonDocument::fromJson(login.toUtf8()).object().value(QStringLiteral("token")).toString();
    ASSERT_FALSE(adminToken.isEmpty()) << login.toStdString();

    // Mail through the sink and sign-up open, then the forgotten-password
    // request.
    const QString mailSettings = QString::fromUtf8(
      QJsonDocument(QJsonObject{{"email", QJsonObject{{"smtp_host", "127.0.0.1"},
                                                      {"smtp_port", sink.port()},
                                                      {"smtp_security", "none"},
                                                      {"mail_sender_address", "board@example.com"}}},
                                {"authentication", QJsonObject{{"password", QJsonObject{{"sign_up_enabled", true}}}}}})
        .toJson(QJsonDocument::Compact));
    const QString configured = curl(QStringLiteral("-X PATCH -H 'Content-Type: application/json' -H 'Private-Token: ") +
                                      adminToken + QStringLiteral("' -d '") + mailSettings + QStringLiteral("'"),
                                    QStringLiteral("/api/v1/server-config"));
    ASSERT_TRUE(configured.endsWith(QStringLiteral("\n200"))) << configured.toStdString();
    const QString requested =
      curl(QStringLiteral("-H 'Content-Type: application/json' -d '{\"email\":\"") + email + QStringLiteral("\"}'"),
           QStringLiteral("/api/v1/users/password/create-reset-token"));
    ASSERT_TRUE(requested.endsWith(QStringLiteral("\n200"))) << requested.toStdString();
    ASSERT_TRUE(sink.waitForEvents(QStringLiteral("message"), 1, 30000));
    const QByteArray mail = sink.messages().value(0);
    const QRegularExpressionMatch link =
      QRegularExpression(QRegularExpression::escape(QStringLiteral("https://127.0.0.1:%1").arg(port)) +
                         QStringLiteral("/users/password/reset\\?token=[A-Za-z0-9_-]+"))
        .match(QString::fromUtf8(mail));
    ASSERT_TRUE(link.hasMatch()) << mail.constData();

    // The link in the browser: the form, two passwords that differ, one the
    // server refuses, then the new one.
    ASSERT_EQ(driver.nextLine([this] { pump(); }), QStringLiteral("driver-ready")) << driver.errors().toStdString();
    browser({{QStringLiteral("op"), QStringLiteral("open")}, {QStringLiteral("url"), link.captured(0)}});
    const auto submit = [this](const QString& first, const QString& second) {
      return runInPage(
        QStringLiteral(R"(
          document.getElementById("outcome").hidden = true;
          document.getElementById("new-password").value = %1;
          document.getElementById("repeat-password").value = %2;
          document.getElementById("reset-submit").click();
          return true;)")
          .arg(QString::fromUtf8(QJsonDocument(QJsonArray{first}).toJson(QJsonDocument::Compact).mid(1).chopped(1)),
               QString::fromUtf8(QJsonDocument(QJsonArray{second}).toJson(QJsonDocument::Compact).mid(1).chopped(1))));
    };
    const QString outcome = QStringLiteral(R"(!document.getElementById("outcome").hidden &&
        document.getElementById("outcome").textContent)");
    EXPECT_EQ(waitInPage(QStringLiteral(R"(!document.getElementById("reset").hidden &&
        document.getElementById("confirm").hidden && document.getElementById("sign-in").textContent.includes("curl"))")),
              QJsonValue(true));
    submit(QStringLiteral("Seventeen chars!1"), QStringLiteral("Seventeen chars!2"));
    EXPECT_EQ(waitInPage(outcome).toString().toStdString(), "The two passwords differ.");
    submit(QStringLiteral("x"), QStringLiteral("x"));
    EXPECT_EQ(
      waitInPage(outcome),
      QJsonValue(QStringLiteral("The password was not set: Password does not meet complexity requirements (403)")));
    const QString newPassword = QStringLiteral("Fresh-Pass-4821 okay");
    submit(newPassword, newPassword);
    EXPECT_EQ(waitInPage(outcome).toString().toStdString(),
              "Your password is set. Sign in with it as described below.");
    EXPECT_EQ(signInStatus(email, newPassword).toStdString(), "200");
    EXPECT_NE(signInStatus(email, password).toStdString(), "200");
    // The link again: used, said as for a used confirmation link.
    browser({{QStringLiteral("op"), QStringLiteral("open")}, {QStringLiteral("url"), link.captured(0)}});
    EXPECT_EQ(waitInPage(QStringLiteral(R"(!document.getElementById("reset").hidden)")), QJsonValue(true));
    submit(QStringLiteral("Another-Pass-9313 fine"), QStringLiteral("Another-Pass-9313 fine"));
    EXPECT_EQ(waitInPage(outcome).toString().toStdString(), "This link was used or has expired.");
    EXPECT_EQ(signInStatus(email, newPassword).toStdString(), "200");

    // The page fits both widths: nothing reaches past the window's edge.
    for (const int width : {1280, 360})
    {
      browser({{QStringLiteral("op"), QStringLiteral("size")},
               {QStringLiteral("width"), width},
               {QStringLiteral("height"), 900}});
      const QJsonObject fit = waitInPage(QStringLiteral(R"(document.documentElement.clientWidth <= %1 && (() => {
          const edge = document.documentElement.clientWidth;
          let widest = 0;
          for (const e of document.querySelectorAll("body *"))
            widest = Math.max(widest, e.getBoundingClientRect().right);
          return {edge, widest, scroll: document.documentElement.scrollWidth};
        })())")
                                           .arg(width))
                                .toObject();
      EXPECT_LE(fit.value(QStringLiteral("widest")).toDouble(), fit.value(QStringLiteral("edge")).toDouble()) << width;
      EXPECT_LE(fit.value(QStringLiteral("scroll")).toInt(), fit.value(QStringLiteral("edge")).toInt()) << width;
    }

    // A sign-up's confirmation link, opened in a browser signed in through
    // the gateway (a cookie session): the page's call still reaches the
    // server, the account then signs in, and the used link is refused.
    const QString guest = QStringLiteral("guest@example.com");
    const QString guestPassword = QStringLiteral("Guest-Pass-3917 fine");
    const QString registered = curl(
      QStringLiteral("-H 'Content-Type: application/json' -d '") +
        QString::fromUtf8(QJsonDocument(QJsonObject{{"name", "Guest"}, {"email", guest}, {"password", guestPassword}})
                            .toJson(QJsonDocument::Compact)) +
        QStringLiteral("'"),
      QStringLiteral("/api/v1/users/register"));
    ASSERT_TRUE(registered.endsWith(QStringLiteral("\n200"))) << registered.toStdString();
    ASSERT_TRUE(sink.waitForEvents(QStringLiteral("message"), 2, 30000));
    const QRegularExpressionMatch confirmLink =
      QRegularExpression(QRegularExpression::escape(QStringLiteral("https://127.0.0.1:%1").arg(port)) +
                         QStringLiteral("/users/confirm-new-user\\?token=[A-Za-z0-9_-]+"))
        .match(QString::fromUtf8(sink.messages().value(1)));
    ASSERT_TRUE(confirmLink.hasMatch()) << sink.messages().value(1).constData();
    EXPECT_NE(signInStatus(guest, guestPassword).toStdString(), "200");
    browser({{QStringLiteral("op"), QStringLiteral("open")}, {QStringLiteral("url"), confirmLink.captured(0)}});
    const QJsonObject session =
      runInPage(
        QStringLiteral(R"(
        await fetch("/auth/session", {credentials: "same-origin"});
        const csrf = (document.cookie.match(/(?:^|; )tessary\.csrf=([^;]*)/) || [])[1] || "";
        const login = await fetch("/auth/login", {method: "POST", credentials: "same-origin",
            headers: {"Content-Type": "application/json", "X-CSRF-Token": decodeURIComponent(csrf)},
            body: JSON.stringify({email: %1, password: %2})});
        return {login: login.status, confirmShown: !document.getElementById("confirm").hidden,
                resetShown: !document.getElementById("reset").hidden};)")
          .arg(
            QString::fromUtf8(QJsonDocument(QJsonArray{email}).toJson(QJsonDocument::Compact).mid(1).chopped(1)),
            QString::fromUtf8(QJsonDocument(QJsonArray{newPassword}).toJson(QJsonDocument::Compact).mid(1).chopped(1))))
        .toObject();
    EXPECT_EQ(session.value(QStringLiteral("login")).toInt(), 200);
    EXPECT_TRUE(session.value(QStringLiteral("confirmShown")).toBool());
    EXPECT_FALSE(session.value(QStringLiteral("resetShown")).toBool());
    const QJsonObject cookies = browser({{QStringLiteral("op"), QStringLiteral("cookies")}}).toObject();
    EXPECT_TRUE(cookies.contains(QStringLiteral("TessarySession")) && cookies.contains(QStringLiteral("tessary.csrf")))
      << QJsonDocument(cookies).toJson().constData();
    const QString confirm = QStringLiteral(R"(document.getElementById("confirm-submit").click(); return true;)");
    runInPage(confirm);
    EXPECT_EQ(waitInPage(outcome).toString().toStdString(),
              "Your e-mail address is confirmed. Sign in as described below.");
    EXPECT_EQ(signInStatus(guest, guestPassword).toStdString(), "200");
    browser({{QStringLiteral("op"), QStringLiteral("open")}, {QStringLiteral("url"), confirmLink.captured(0)}});
    runInPage(confirm);
    EXPECT_EQ(waitInPage(outcome).toString().toStdString(), "This link was used or has expired.");

    // Another address: the sign-in explanation alone.
    browser({{QStringLiteral("op"), QStringLiteral("open")},
             {QStringLiteral("url"), QStringLiteral("https://127.0.0.1:%1/").arg(port)}});
    EXPECT_EQ(waitInPage(QStringLiteral(R"(document.getElementById("reset").hidden &&
        document.getElementById("confirm").hidden && document.getElementById("outcome").hidden &&
        document.getElementById("sign-in").textContent.includes("/api/v1/users/login"))")),
              QJsonValue(true));
    browser({{QStringLiteral("op"), QStringLiteral("quit")}});
  }
} // namespace BrowserFirstRunTest
