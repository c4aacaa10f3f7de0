// BrowserGatewayTest.cpp - a real browser at the gateway of the public
// port: signing in by password and by SAML, and following a canvas over
// the websocket "/ws". Headless Chromium, driven through Selenium by
// BrowserDriver.py (one browser for the suite), loads a page the test puts
// into the web-client folder; the reverse proxy terminates TLS with the
// test's own certificate in front of the REST front end, the engine and its
// native client of AssetRequestFixture; a SAML identity provider run by the
// test (SamlIdp.py) answers the sign-ins. The scripts answer one line per
// command; the test checks those lines.
#include "requests/AssetRequestSupport.hpp"
#include "saml/SamlTestSupport.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Fabrel/items/Note.hpp>

#include <TestSupport/FreePort.hpp>

#include <interop/NetworkFrontend.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace
{

  const std::string kBrowserTestSource = std::string(TANDEL_SOURCE_DIR) + "/Callory/tests/gateway/";
  constexpr const char* kBrowserIdpEntity = "urn:browser-test:idp";
  constexpr const char* kBrowserSpEntity = "urn:browser-test:sp";
  constexpr const char* kBrowserSamlEmail = "grace@example.org";
  constexpr const char* kBrowserSessionSecret = "browser-test-session-secret-5f0c2a";

  bool browserPortOpen(uint16_t port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
  }

  // The proxy's log lines of one run, kept for the check that no secret
  // reaches them. Never destroyed: the proxy's I/O threads outlive the test
  // and may still log while the process exits.
  std::mutex& gBrowserLogMutex = *new std::mutex;
  std::vector<std::string>& gBrowserLogLines = *new std::vector<std::string>;
  void browserLogLine(const char* line)
  {
    std::lock_guard lock(gBrowserLogMutex);
    gBrowserLogLines.emplace_back(line ? line : "");
  }
  const GoClientLoggerIntf gBrowserLogTable{&browserLogLine, &browserLogLine, &browserLogLine, &browserLogLine};

  /// A child process that answers one line per line sent; read while Qt
  /// events run (the REST object works on this thread).
  class BrowserScript
  {
  public:
    bool start(const QStringList& arguments)
    {
      m_process.setProcessChannelMode(QProcess::SeparateChannels);
      m_process.start(QStringLiteral("/usr/bin/python3"), arguments);
      return m_process.waitForStarted(10000);
    }
    ~BrowserScript()
    {
      if (m_process.state() == QProcess::NotRunning)
        return;
      m_process.closeWriteChannel();
      if (!m_process.waitForFinished(10000))
      {
        m_process.kill();
        m_process.waitForFinished(5000);
      }
    }
    /// The next line, waiting with `wait` (which runs Qt events); empty
    /// when none came.
    QByteArray readLine(const std::function<bool(const std::function<bool()>&)>& wait)
    {
      wait([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; });
      if (!m_process.canReadLine())
      {
        m_errors += m_process.readAllStandardError();
        return {};
      }
      return m_process.readLine().trimmed();
    }
    void send(const QByteArray& line) { m_process.write(line + "\n"); }
    [[nodiscard]] QByteArray errors()
    {
      m_errors += m_process.readAllStandardError();
      return m_errors;
    }

  private:
    QProcess m_process;
    QByteArray m_errors;
  };

  class BrowserGatewayTest : public CalloryAssetTest::AssetRequestFixture
  {
  protected:
    static void SetUpTestSuite()
    {
      folder = std::make_unique<QTemporaryDir>();
      const std::filesystem::path root = folder->path().toStdString();
      tls = std::make_unique<saml_test::KeyPair>(saml_test::makeKeyPair(root, "tls"));
      idpKeys = std::make_unique<saml_test::KeyPair>(saml_test::makeKeyPair(root, "idp"));
      proxyPort = TestSupport::freePort();
      const auto blocking = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < until)
          QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
      };

      idp = std::make_unique<BrowserScript>();
      idp->start({QString::fromStdString(kBrowserTestSource + "SamlIdp.py"), QStringLiteral("--entity-id"),
                  QString::fromLatin1(kBrowserIdpEntity), QStringLiteral("--sp-entity-id"),
                  QString::fromLatin1(kBrowserSpEntity), QStringLiteral("--acs-url"), acsURL(),
                  QStringLiteral("--email"), QString::fromLatin1(kBrowserSamlEmail), QStringLiteral("--cert"),
                  QString::fromStdString(idpKeys->certificate.string()), QStringLiteral("--key"),
                  QString::fromStdString(idpKeys->key.string())});
      const QByteArray ready = idp->readLine(blocking);
      if (ready.startsWith("idp-ready "))
        idpPort = uint16_t(ready.mid(10).toUInt());

      driver = std::make_unique<BrowserScript>();
      std::filesystem::create_directories(root / "profile");
      driver->start({QString::fromStdString(kBrowserTestSource + "BrowserDriver.py"),
                     QString::fromStdString((root / "profile").string())});
      driverReady = driver->readLine(blocking) == "driver-ready";
    }
    static void TearDownTestSuite()
    {
      if (driver)
        driver->send(R"({"op":"quit"})");
      driver.reset();
      idp.reset();
      idpKeys.reset();
      tls.reset();
      folder.reset();
    }

    static QString acsURL() { return QStringLiteral("https://127.0.0.1:%1/users/login/saml/callback").arg(proxyPort); }

    void SetUp() override
    {
      ASSERT_NE(idpPort, 0) << idp->errors().constData();
      ASSERT_TRUE(driverReady) << driver->errors().constData();
      AssetRequestFixture::SetUp();
      if (HasFatalFailure())
        return;
      // The front end again, validating the test identity provider's
      // answers for this server's assertion consumer service.
      destroyCallory();
      port = TestSupport::freePort();
      QJsonObject settings = frontendSettings();
      settings.insert(QStringLiteral("SamlEnabled"), true);
      settings.insert(QStringLiteral("IdpEntityID"), QString::fromLatin1(kBrowserIdpEntity));
      settings.insert(QStringLiteral("AcsURL"), acsURL());
      settings.insert(QStringLiteral("SpEntityID"), QString::fromLatin1(kBrowserSpEntity));
      settings.insert(QStringLiteral("IdpCertPEM"), QString::fromStdString(idpKeys->certificatePem));
      makeCallory(settings);
      ASSERT_TRUE(startCallory());

      site = std::make_unique<QTemporaryDir>();
      std::filesystem::copy_file(kBrowserTestSource + "BrowserTestPage.html",
                                 site->path().toStdString() + "/index.html");
      const QJsonObject proxy{
        {QStringLiteral("Host"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("Port"), int(proxyPort)},
        {QStringLiteral("SSLEnabled"), true},
        {QStringLiteral("SslCertFile"), QString::fromStdString(tls->certificate.string())},
        {QStringLiteral("SslKeyFile"), QString::fromStdString(tls->key.string())},
        {QStringLiteral("RestapiHost"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("RestapiPort"), int(port)},
        {QStringLiteral("StaticPath"), site->path()},
        {QStringLiteral("ExternalURL"), QStringLiteral("https://127.0.0.1:%1").arg(proxyPort)},
        {QStringLiteral("SamlEnabled"), true},
        {QStringLiteral("IdpTargetURL"), QStringLiteral("http://127.0.0.1:%1/sso").arg(idpPort)},
        {QStringLiteral("SpEntityID"), QString::fromLatin1(kBrowserSpEntity)},
        {QStringLiteral("SessionSecret"), QString::fromLatin1(kBrowserSessionSecret)},
      };
      {
        std::lock_guard lock(gBrowserLogMutex);
        gBrowserLogLines.clear();
      }
      const std::string text = QJsonDocument(proxy).toJson(QJsonDocument::Compact).toStdString();
      proxyEnded = std::make_shared<std::atomic<bool>>(false);
      proxyThread = std::thread([text, ended = proxyEnded] {
        StartReverseProxy(const_cast<GoClientLoggerIntf*>(&gBrowserLogTable), text.c_str());
        *ended = true;
      });
      ASSERT_TRUE(waitUntil([this] { return *proxyEnded || browserPortOpen(proxyPort); }, std::chrono::seconds(20)));
      ASSERT_FALSE(*proxyEnded) << "the proxy did not start on port " << proxyPort;
      // The port is this run's proxy (not another program that took the
      // port the suite chose): it serves the test page.
      QProcess probe;
      probe.start(QStringLiteral("curl"), {QStringLiteral("-sk"), QStringLiteral("--max-time"), QStringLiteral("10"),
                                           base() + QStringLiteral("/")});
      ASSERT_TRUE(waitUntil([&probe] { return probe.state() == QProcess::NotRunning; }, std::chrono::seconds(15)));
      ASSERT_TRUE(probe.readAllStandardOutput().contains("gateway test page"))
        << "port " << proxyPort << " does not serve this run's web client";
    }

    void TearDown() override
    {
      if (proxyThread.joinable())
      {
        StopReverseProxy();
        proxyThread.join();
      }
      AssetRequestFixture::TearDown();
    }

    /// Runs one driver command; its value, or a failure with the reason.
    QJsonValue browser(const QJsonObject& command)
    {
      driver->send(QJsonDocument(command).toJson(QJsonDocument::Compact));
      const QByteArray line = driver->readLine(
        [this](const std::function<bool()>& done) { return waitUntil(done, std::chrono::seconds(60)); });
      if (!line.startsWith("ok "))
      {
        ADD_FAILURE() << "browser: " << line.constData() << " " << driver->errors().constData();
        return {};
      }
      return QJsonDocument::fromJson("[" + line.mid(3) + "]").array().at(0);
    }
    QJsonValue open(const QString& path, const QString& tab = QStringLiteral("main"))
    {
      return browser({{QStringLiteral("op"), QStringLiteral("open")},
                      {QStringLiteral("tab"), tab},
                      {QStringLiteral("url"), base() + path}});
    }
    QJsonValue run(const QString& js, const QString& tab = QStringLiteral("main"))
    {
      return browser(
        {{QStringLiteral("op"), QStringLiteral("run")}, {QStringLiteral("tab"), tab}, {QStringLiteral("js"), js}});
    }
    QJsonValue waitFor(const QString& js, const QString& tab = QStringLiteral("main"))
    {
      return browser({{QStringLiteral("op"), QStringLiteral("wait")},
                      {QStringLiteral("tab"), tab},
                      {QStringLiteral("js"), js},
                      {QStringLiteral("timeout"), 20}});
    }
    static QString base() { return QStringLiteral("https://127.0.0.1:%1").arg(proxyPort); }

    /// Signs `email` in by password from the page in `tab`; the token.
    QString signIn(const QString& email, const QString& tab)
    {
      open(QStringLiteral("/"), tab);
      return run(QStringLiteral(R"(
          const t = window.gatewayTest;
          await t.call("GET", "/auth/session");
          const login = await t.call("POST", "/auth/login", {email: "%1", password: "%2"}, true);
          return (login.json && login.json.token) || "";)")
                   .arg(email, password()),
                 tab)
        .toString();
    }
    /// Opens the page's websocket in `tab` and joins `canvas` with `token`.
    bool joinCanvas(const QByteArray& canvas, const QString& token, const QString& tab)
    {
      return run(QStringLiteral(R"(return await window.gatewayTest.openSocket("%1", "%2");)")
                   .arg(QString::fromUtf8(canvas), token),
                 tab)
        .toBool();
    }
    /// The REST streams of `canvas`'s items now open (subscribers of its
    /// models in the REST object).
    int restStreams(const QByteArray& canvas)
    {
      int streams = 0;
      for (const auto& entry : Callory::CalloryTestAccess::d(*callory).widgetTreeModels)
      {
        const auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(entry.model);
        if (model && model->docId() == QString::fromUtf8(canvas))
          streams += int(model->subscribers().size());
      }
      return streams;
    }
    /// A note in canvas A, added by the native client.
    Fabrel::Note* addNativeNote()
    {
      nativeCanvas = openCanvas(canvasA);
      if (!nativeCanvas)
        return nullptr;
      auto* note = new Fabrel::Note();
      note->initName();
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*nativeCanvas);
        transaction.addNode(*note, nativeCanvas->documentRoot());
        committed = transaction.commit();
      }
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(TestSupport::failureText(committed), "ok");
      return note;
    }
    /// The native client changes the note's text.
    void editNativeNote(Fabrel::Note& note, const QString& text)
    {
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*nativeCanvas);
        transaction.setAttributeValue(note.text(), text);
        committed = transaction.commit();
      }
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(TestSupport::failureText(committed), "ok");
    }
    /// The JavaScript test for the first "widget:update" of the note whose
    /// item data hold `text`.
    static QString updateWith(const QByteArray& noteId, const QString& text)
    {
      return QStringLiteral(R"(window.gatewayTest.events.find(e => e.type === "widget:update" &&
          JSON.stringify(e.data).includes("%1") && JSON.stringify(e.data).includes("%2")))")
        .arg(QString::fromUtf8(noteId), text);
    }

    /// No token, session identifier, CSRF token or secret or SAML response
    /// in the proxy's log: `secrets`, the browser's gateway cookies, the
    /// session secret and the marks of a SAML response (its element and the
    /// Base64 of an XML declaration).
    void expectLogFreeOf(std::vector<QString> secrets)
    {
      const QJsonObject cookies = browser({{QStringLiteral("op"), QStringLiteral("cookies")}}).toObject();
      for (const char* name : {"tessary.sid", "TessarySession", "tessary.csrf"})
        secrets.push_back(cookies.value(QLatin1String(name)).toString());
      EXPECT_FALSE(cookies.value(QStringLiteral("tessary.sid")).toString().isEmpty());
      secrets.push_back(QString::fromLatin1(kBrowserSessionSecret));
      secrets.push_back(QStringLiteral("SAMLResponse"));
      secrets.push_back(QStringLiteral(":Response "));
      secrets.push_back(QStringLiteral("PD94bWwg"));
      std::lock_guard lock(gBrowserLogMutex);
      EXPECT_FALSE(gBrowserLogLines.empty()) << "the proxy's log reaches the test";
      for (const auto& line : gBrowserLogLines)
        for (const auto& secret : secrets)
        {
          if (!secret.isEmpty())
          {
            EXPECT_EQ(line.find(secret.toStdString()), std::string::npos) << line;
          }
        }
    }

    static inline std::unique_ptr<QTemporaryDir> folder;
    static inline std::unique_ptr<saml_test::KeyPair> tls;
    static inline std::unique_ptr<saml_test::KeyPair> idpKeys;
    static inline std::unique_ptr<BrowserScript> idp;
    static inline std::unique_ptr<BrowserScript> driver;
    static inline bool driverReady = false;
    static inline uint16_t proxyPort = 0;
    static inline uint16_t idpPort = 0;
    std::unique_ptr<QTemporaryDir> site;
    std::thread proxyThread;
    std::shared_ptr<std::atomic<bool>> proxyEnded;
    std::shared_ptr<Tandel::DocumentConnection> nativeCanvas;
  };

  // A password sign-in from the page: the page script reads the CSRF
  // cookie and sends it as "X-CSRF-Token" (without it the sign-in is
  // refused), and it cannot read the session cookies.
  TEST_P(BrowserGatewayTest, PasswordSignInSendsTheCsrfTokenAndHidesTheSession)
  {
    addUser(QStringLiteral("ada@example.org"));
    open(QStringLiteral("/"));
    const QJsonObject got = run(QStringLiteral(R"(
        const t = window.gatewayTest;
        await t.call("GET", "/auth/session");
        const csrf = t.cookie("tessary.csrf") || "";
        const body = {email: "ada@example.org", password: "%1"};
        const refused = await t.call("POST", "/auth/login", body, false);
        const login = await t.call("POST", "/auth/login", body, true);
        const session = await t.call("GET", "/auth/session");
        return {csrfLength: csrf.length, refused: refused.status, refusedMsg: refused.json && refused.json.msg,
                status: login.status, email: login.json && login.json.user && login.json.user.email,
                names: t.cookieNames(), authenticated: session.json.authenticated,
                sameToken: session.json.token === login.json.token, token: login.json.token, csrf};
      )")
                                  .arg(password()))
                              .toObject();
    EXPECT_EQ(got.value("csrfLength").toInt(), 65);
    EXPECT_EQ(got.value("refused").toInt(), 403);
    EXPECT_EQ(got.value("refusedMsg").toString(), QStringLiteral("CSRF token missing or invalid"));
    EXPECT_EQ(got.value("status").toInt(), 200);
    EXPECT_EQ(got.value("email").toString(), QStringLiteral("ada@example.org"));
    EXPECT_EQ(got.value("names").toArray(), QJsonArray{QStringLiteral("tessary.csrf")})
      << "tessary.sid and TessarySession are HttpOnly";
    EXPECT_TRUE(got.value("authenticated").toBool());
    EXPECT_TRUE(got.value("sameToken").toBool());
    expectLogFreeOf({got.value("token").toString(), got.value("csrf").toString()});
  }

  // A SAML sign-in: the gateway sends the browser to the identity provider,
  // whose form posts the answer back; the callback page stores the three
  // session-storage entries and moves on to the target path.
  TEST_P(BrowserGatewayTest, SamlSignInEndsOnTheTargetWithTheSessionStorage)
  {
    addUser(QString::fromLatin1(kBrowserSamlEmail));
    open(QStringLiteral("/auth/saml/login?redirect=%2Fcanvas%2Ftarget%3Fx%3D1&remember=true"));
    const QJsonObject got = waitFor(QStringLiteral(R"(location.pathname === "/canvas/target" &&
        sessionStorage.getItem("tessary_session_method") !== null &&
        {search: location.search, token: sessionStorage.getItem("tessary_session_token"),
         user: sessionStorage.getItem("tessary_session_user"),
         method: sessionStorage.getItem("tessary_session_method"),
         names: document.cookie.split("; ").filter(p => p).map(p => p.slice(0, p.indexOf("=")))})"))
                              .toObject();
    EXPECT_EQ(got.value("search").toString(), QStringLiteral("?x=1"));
    EXPECT_EQ(got.value("method").toString(), QStringLiteral("saml"));
    const QJsonObject user = QJsonDocument::fromJson(got.value("user").toString().toUtf8()).object();
    EXPECT_EQ(user.value("email").toString(), QString::fromLatin1(kBrowserSamlEmail));
    EXPECT_EQ(user.value("role").toString(), QStringLiteral("user"));
    EXPECT_EQ(QJsonDocument(user).toJson(QJsonDocument::Compact).left(10), QByteArray(R"({"email":")"));
    const QString token = got.value("token").toString();
    EXPECT_FALSE(token.isEmpty());
    for (const auto& name : got.value("names").toArray())
    {
      EXPECT_EQ(name.toString(), QStringLiteral("tessary.csrf")) << "no session or SAML cookie is readable";
    }

    // The gateway's session holds the same token.
    const QJsonObject session =
      run(QStringLiteral(R"(const s = await window.gatewayTest.call("GET", "/auth/session"); return s.json;)"))
        .toObject();
    EXPECT_TRUE(session.value("authenticated").toBool());
    EXPECT_EQ(session.value("token").toString(), token);
    // The identity provider answered one request of this server.
    const QByteArray answered = idp->readLine([this](const std::function<bool()>& done) { return waitUntil(done); });
    EXPECT_TRUE(answered.startsWith("idp-request _")) << answered.constData();
    expectLogFreeOf({token});
  }

  // The page's websocket joins a canvas with the signed-in token and
  // receives the change a native engine client makes to a note.
  TEST_P(BrowserGatewayTest, WebsocketReceivesTheEditOfANativeClient)
  {
    Fabrel::Note* note = addNativeNote();
    ASSERT_TRUE(note);
    const QByteArray noteId = note->name();
    const QString token = signIn(QStringLiteral("owner@example.com"), QStringLiteral("main"));
    ASSERT_FALSE(token.isEmpty());
    ASSERT_TRUE(joinCanvas(canvasA, token, QStringLiteral("main")));
    ASSERT_TRUE(waitUntil([&] { return restStreams(canvasA) == 1; }));

    editNativeNote(*note, QStringLiteral("edited natively"));
    const QJsonObject update = waitFor(updateWith(noteId, QStringLiteral("edited natively"))).toObject();
    EXPECT_EQ(update.value(QStringLiteral("canvasId")).toString(), QString::fromUtf8(canvasA));
    EXPECT_EQ(update.value(QStringLiteral("widgetType")).toString(), QStringLiteral("Note"));
    expectLogFreeOf({token});
  }

  // Two pages following one canvas with one token share one REST stream;
  // a page with another token has a stream of its own.
  TEST_P(BrowserGatewayTest, TwoPagesWithOneTokenShareOneRestStream)
  {
    Fabrel::Note* note = addNativeNote();
    ASSERT_TRUE(note);
    const QByteArray noteId = note->name();
    const QString token = signIn(QStringLiteral("owner@example.com"), QStringLiteral("main"));
    ASSERT_FALSE(token.isEmpty());
    open(QStringLiteral("/"), QStringLiteral("second"));
    ASSERT_TRUE(joinCanvas(canvasA, token, QStringLiteral("main")));
    ASSERT_TRUE(joinCanvas(canvasA, token, QStringLiteral("second")));
    ASSERT_TRUE(waitUntil([&] { return restStreams(canvasA) == 1; }));

    editNativeNote(*note, QStringLiteral("seen by both"));
    EXPECT_TRUE(waitFor(updateWith(noteId, QStringLiteral("seen by both")), QStringLiteral("main")).isObject());
    EXPECT_TRUE(waitFor(updateWith(noteId, QStringLiteral("seen by both")), QStringLiteral("second")).isObject());
    EXPECT_EQ(restStreams(canvasA), 1);

    open(QStringLiteral("/"), QStringLiteral("third"));
    ASSERT_TRUE(joinCanvas(canvasA, QString::fromUtf8(this->token), QStringLiteral("third")));
    EXPECT_TRUE(waitUntil([&] { return restStreams(canvasA) == 2; }));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, BrowserGatewayTest, testing::Values(CalloryTest::ServerStorage::Files),
                           CalloryTest::storageParamName);
} // namespace
