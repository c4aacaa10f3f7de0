// GatewayFixture.cpp - the reverse proxy and its gateway before the real REST
// API.
#include "gateway/GatewayFixture.hpp"

#include <interop/NetworkFrontend.h>

#include <TestSupport/FreePort.hpp>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CalloryTest
{
  namespace
  {
    // The proxy's log table has no context: one recorder for the process.
    std::mutex s_gatewayLogMutex;
    // Read and written only under the mutex above, since the proxy can log from threads other than
    // the test's.
    QStringList s_gatewayLog;

    // QString::fromUtf8 copies the text, so the message pointer needs to stay valid only for the
    // length of the call.
    void gatewayLogLine(const char* message)
    {
      std::lock_guard lock(s_gatewayLogMutex);
      s_gatewayLog.append(QString::fromUtf8(message));
    }

    // The four entries share one recorder, so the kept lines don't tell which entry they came
    // through.
    GoClientLoggerIntf s_gatewayLogTable{gatewayLogLine, gatewayLogLine, gatewayLogLine, gatewayLogLine};

    // Tries a plain TCP connect and closes it again without sending a byte; true means something
    // is listening on the port.
    bool gatewayPortAnswers(uint16_t port)
    {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
      ::close(fd);
      return open;
    }
  } // namespace

  // The order matters: the REST API's port, the index page and the proxy's port must exist before
  // the settings are built and the proxy thread starts.
  void GatewayFixture::SetUp()
  {
    CalloryServerFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here.
    if (HasFatalFailure())
      return;
    // The proxy connects from 127.0.0.1 and names the browser in
    // X-Forwarded-For: the front end believes it from there.
    destroyCallory();
    // The rebuilt server gets a new port, which proxySettings() later hands to the proxy as
    // "RestapiPort".
    port = TestSupport::freePort();
    QJsonObject settings = frontendSettings();
    settings.insert(QStringLiteral("TrustedProxyNetworks"), QJsonArray{QStringLiteral("127.0.0.1/32")});
    makeCallory(settings);
    ASSERT_TRUE(startCallory());

    ASSERT_TRUE(webClient.isValid());
    QFile index(webClient.filePath(QStringLiteral("index.html")));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write(indexPage());
    index.close();
    {
      std::lock_guard lock(s_gatewayLogMutex);
      // Emptied before the new proxy starts, so that a test doesn't see the lines of an earlier
      // one.
      s_gatewayLog.clear();
    }
    proxyPort = TestSupport::freePort();
    const QByteArray text = QJsonDocument(proxySettings()).toJson(QJsonDocument::Compact);
    // Reset before the thread starts; done later, it could overwrite the true of a proxy that
    // ended at once.
    m_proxyEnded = false;
    // The settings text is captured by value because the thread outlives this function's locals.
    m_proxy = std::thread([this, text] {
      // Blocks for as long as the proxy runs. The code is stored before the flag, so whoever sees
      // m_proxyEnded true reads the final code.
      m_proxyCode = StartReverseProxy(&s_gatewayLogTable, text.constData());
      m_proxyEnded = true;
    });
    // Waits for either outcome, so a proxy that fails to start is reported with its code and log
    // at once.
    ASSERT_TRUE(waitUntil([&] { return m_proxyEnded || gatewayPortAnswers(proxyPort); }));
    ASSERT_FALSE(m_proxyEnded) << "the reverse proxy ended with code " << m_proxyCode << ": "
                               << proxyLog().join('\n').toStdString();
  }

  void GatewayFixture::TearDown()
  {
    // The proxy goes first, while the REST API it forwards to still exists.
    stopProxy();
    CalloryServerFixture::TearDown();
  }

  void GatewayFixture::stopProxy()
  {
    // Not joinable when SetUp failed before starting the thread, or when the proxy was already
    // stopped.
    if (!m_proxy.joinable())
      return;
    StopReverseProxy();
    // The proxy's stop waits for nothing of the main thread.
    m_proxy.join();
  }

  QJsonObject GatewayFixture::proxySettings() const
  {
    QJsonObject settings{{QStringLiteral("Host"), QStringLiteral("127.0.0.1")},
                         {QStringLiteral("Port"), int(proxyPort)},
                         {QStringLiteral("StaticPath"), webClient.path()},
                         {QStringLiteral("RestapiHost"), QStringLiteral("127.0.0.1")},
                         {QStringLiteral("RestapiPort"), int(port)},
                         {QStringLiteral("TessaryServerHost"), QStringLiteral("127.0.0.1")},
                         {QStringLiteral("TessaryServerPort"), int(TestSupport::freePort())},
                         {QStringLiteral("SessionSecret"), sessionSecret()}};
    const QJsonObject extra = extraProxySettings();
    // Inserting an existing key replaces its value, so a derived fixture's settings win over the
    // defaults.
    for (auto it = extra.begin(); it != extra.end(); ++it)
      settings.insert(it.key(), it.value());
    return settings;
  }

  QStringList GatewayFixture::proxyLog()
  {
    std::lock_guard lock(s_gatewayLogMutex);
    return s_gatewayLog;
  }

  HttpReply GatewayFixture::proxyRequest(const HttpCall& call, std::chrono::milliseconds timeout)
  {
    PendingReply pending(proxyPort, call, timeout);
    // Waits five seconds longer than the request's own limit, 35 for the default 30, so the
    // request can time out first.
    waitUntil([&] { return pending.done(); }, timeout + std::chrono::seconds(5));
    return pending.reply();
  }

  GatewayFixture::Browser::Browser(GatewayFixture& fixture, QByteArray localAddress)
    : m_fixture(fixture), m_local(std::move(localAddress))
  {
  }

  HttpReply GatewayFixture::Browser::request(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                                             QList<std::pair<QByteArray, QByteArray>> headers)
  {
    HttpCall call;
    call.method = method;
    call.path = path;
    call.body = body;
    call.localAddress = m_local;
    call.headers = std::move(headers);
    call.headers.append(
      std::pair<QByteArray, QByteArray>("Origin", "http://127.0.0.1:" + QByteArray::number(m_fixture.proxyPort)));
    if (!m_jar.isEmpty())
    {
      QByteArray cookies;
      // QMap iterates in key order, giving for example "tessary.csrf=a; tessary.sid=b".
      for (auto it = m_jar.begin(); it != m_jar.end(); ++it)
        cookies += (cookies.isEmpty() ? "" : "; ") + it.key() + "=" + it.value();
      call.headers.append(std::pair<QByteArray, QByteArray>("Cookie", cookies));
    }
    HttpReply reply = m_fixture.proxyRequest(call);
    for (const QByteArray& value : reply.setCookies)
    {
      // For "tessary.sid=abc; Path=/" eq is 11 and semi is 15, so the value is the 3 characters
      // after the "=". Without a semicolon the length -1 takes the rest.
      const qsizetype eq = value.indexOf('=');
      const qsizetype semi = value.indexOf(';');
      const QByteArray name = value.left(eq);
      if (value.contains("Max-Age=0"))
        m_jar.remove(name);
      else
        m_jar.insert(name, value.mid(eq + 1, semi < 0 ? -1 : semi - eq - 1));
    }
    return reply;
  }

  HttpReply GatewayFixture::Browser::send(const QByteArray& method, const QByteArray& path, const QByteArray& body)
  {
    // With no CSRF cookie in the jar, the first send makes two requests; the GET's answer fills
    // the jar through request().
    if (!m_jar.contains("tessary.csrf"))
      request("GET", "/auth/session");
    return request(method, path, body, {{"X-CSRF-Token", m_jar.value("tessary.csrf")}});
  }

  HttpReply GatewayFixture::Browser::signIn(const QString& email, const QString& password, bool remember)
  {
    QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    // The key is left out entirely when false.
    if (remember)
      body.insert(QStringLiteral("remember"), true);
    return send("POST", "/auth/login", QJsonDocument(body).toJson(QJsonDocument::Compact));
  }
} // namespace CalloryTest
