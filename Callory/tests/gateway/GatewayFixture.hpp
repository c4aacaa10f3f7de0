// GatewayFixture.hpp - the auth gateway in front of the real REST API: the
// engine server and the REST object of CalloryServerFixture (its front end
// trusting X-Forwarded-For from 127.0.0.1, where the proxy connects from),
// and the reverse proxy started in-process by its C entry point on a free
// port of 127.0.0.1, serving a web-client folder of the test's own. The
// proxy's log lines are kept for the test. Requests to the proxy go from a
// thread of their own while Qt events run (the REST object works on the
// main thread); a browser keeps its cookies.
#pragma once

#include "support/CalloryServerFixture.hpp"

#include <QtCore/QMap>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <thread>

namespace CalloryTest
{
  class GatewayFixture : public CalloryServerFixture
  {
  protected:
    void SetUp() override;
    void TearDown() override;

    /// More members of the proxy's settings JSON object (over the
    /// defaults); nothing by default.
    virtual QJsonObject extraProxySettings() const { return {}; }
    /// The web-client folder's "index.html".
    virtual QByteArray indexPage() const { return "<html><body>web client</body></html>"; }

    /// The proxy's settings: public port, web-client folder, REST API, the
    /// gateway's secret.
    [[nodiscard]] QJsonObject proxySettings() const;
    /// The "SessionSecret" of the proxy's settings.
    [[nodiscard]] static QString sessionSecret() { return QStringLiteral("gateway-fixture-secret-5c1b8f0e9a"); }
    /// Every line the proxy logged so far.
    [[nodiscard]] static QStringList proxyLog();

    /// One request to the proxy's public port (running Qt events).
    HttpReply proxyRequest(const HttpCall& call, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    /// A browser of the site: sends its cookies and "Origin" of the site,
    /// keeps the cookies it is given (Max-Age=0 drops one), connects from
    /// `localAddress`.
    class Browser
    {
    public:
      Browser(GatewayFixture& fixture, QByteArray localAddress = "127.0.0.2");
      HttpReply request(const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
                        QList<std::pair<QByteArray, QByteArray>> headers = {});
      /// A state-changing request echoing the CSRF cookie (fetched by a GET
      /// of "/auth/session" first when there is none).
      HttpReply send(const QByteArray& method, const QByteArray& path, const QByteArray& body = {});
      /// Password sign-in through the gateway.
      HttpReply signIn(const QString& email, const QString& password, bool remember = false);
      [[nodiscard]] QByteArray cookie(const QByteArray& name) const { return m_jar.value(name); }
      [[nodiscard]] bool hasCookie(const QByteArray& name) const { return m_jar.contains(name); }

    private:
      GatewayFixture& m_fixture;
      QByteArray m_local;
      QMap<QByteArray, QByteArray> m_jar;
    };

    QTemporaryDir webClient;
    uint16_t proxyPort = 0;

  private:
    void stopProxy();

    std::thread m_proxy;
    std::atomic<bool> m_proxyEnded{false};
    std::atomic<int32_t> m_proxyCode{-1};
  };
} // namespace CalloryTest
