// ZorvTessaryServerLib/FrontendSettings.cpp - the JSON settings texts of the REST
// front end and the reverse proxy, built from the core's settings.
#include <ZorvTessaryServerLib/TessaryServerCore.hpp>

#include <ZorvTessaryServerLib/ProductVersion.hpp>

#include <Tandel/base/Settings.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

namespace TessaryServer
{
  namespace
  {
    // QJsonObject keeps its members sorted by key, so the order of the insert calls does not
    // affect the text.
    QString indented(const QJsonObject& object)
    {
      return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
    }
  } // namespace

  // Every member is written whatever its value, so the SAML ones are present even when SamlEnabled
  // is false.
  QString TessaryServerCore::restapiSettings() const
  {
    const Tandel::Settings& s = settings();
    QJsonObject text;
    text.insert(QStringLiteral("Host"), s.restApiAddress());
    text.insert(QStringLiteral("Port"), s.restapiPort());
    text.insert(QStringLiteral("KeepAlive"), s.restapiKeepaliveTimeout());
    text.insert(QStringLiteral("SamlEnabled"), s.isSamlEnabled());
    text.insert(QStringLiteral("IdpEntityID"), s.idpEntityId());
    text.insert(QStringLiteral("IdpCertSHA256Fingerprint"), s.idpCertFinderprint());
    text.insert(QStringLiteral("AcsURL"), s.acsUrl());
    text.insert(QStringLiteral("SpEntityID"), s.spEntityId());
    text.insert(QStringLiteral("IdpCertPEM"), s.idpCertPem());
    return indented(text);
  }

  QString TessaryServerCore::reverseProxySettings()
  {
    const Tandel::Settings& s = settings();
    // Used twice below in different forms: the bare host for redirects and the whole URL for
    // ExternalURL.
    const QUrl external = s.externalURL();
    QJsonObject text;
    text.insert(QStringLiteral("Host"), s.reverseProxyAddress());
    text.insert(QStringLiteral("Port"), s.reverseProxyPort());
    // Only the host name, without scheme or port. Fully decoded, an international name comes out
    // in Unicode, while ExternalURL below carries its encoded form.
    text.insert(QStringLiteral("RedirectHost"), external.host(QUrl::FullyDecoded));
    text.insert(QStringLiteral("SslCertFile"), s.sslCertificateFile());
    text.insert(QStringLiteral("SslKeyFile"), s.sslCertificateKeyFile());
    text.insert(QStringLiteral("SslChainFile"), s.sslCertificateChainFile());
    text.insert(QStringLiteral("TessaryServerHost"), s.tcpAddress());
    text.insert(QStringLiteral("TessaryServerPort"), s.tcpPort());
    text.insert(QStringLiteral("SSLEnabled"), s.isSslAccessEnabled());
    text.insert(QStringLiteral("HTTPRedirectEnabled"), s.isHttpRedirectEnabled());
    text.insert(QStringLiteral("HTTPRedirectPort"), s.httpRedirectPort());
    // The same getters fill Host and Port in restapiSettings, so the proxy's target and the REST
    // front end's own address agree as long as both texts come from the same settings.
    text.insert(QStringLiteral("RestapiHost"), s.restApiAddress());
    text.insert(QStringLiteral("RestapiPort"), s.restapiPort());
    text.insert(QStringLiteral("Version"), QString::fromLatin1(productVersion()));
    // Only a dashboard the file names: the getter's default address is one
    // that nothing of this server listens on, and a proxy without a
    // web-client folder and without a dashboard answers 404 instead.
    const bool dashboardSet = s.value(QStringLiteral("reverse-proxy/dashboard-url"), QVariant()).isValid();
    // The member is present in either case; without a configured dashboard it is an empty string,
    // not left out.
    text.insert(QStringLiteral("DashboardURL"),
                dashboardSet ? s.dashboardURL().toString(QUrl::FullyEncoded) : QString());
    // A fixed path, not read from the settings.
    text.insert(QStringLiteral("DashboardWebsocketPath"), QStringLiteral("/ws"));
    // Read by key with an empty default, like the two settings after it, so an unset key gives an
    // empty string.
    text.insert(QStringLiteral("StaticPath"),
                s.value(QStringLiteral("reverse-proxy/web-client-path"), QString()).toString());
    // The secret stands in the returned text in plain form, so that text should not be written to
    // a log.
    text.insert(QStringLiteral("SessionSecret"),
                s.value(QStringLiteral("reverse-proxy/session-secret"), QString()).toString());
    text.insert(QStringLiteral("TessaryMediaURL"),
                s.value(QStringLiteral("reverse-proxy/tessary-media-url"), QString()).toString());
    text.insert(QStringLiteral("ExternalURL"), external.toString(QUrl::FullyEncoded));
    // SamlEnabled, SpEntityID and AcsURL repeat what restapiSettings writes; a change to one of
    // these members belongs in both. The identity provider's target URL goes only to the proxy,
    // its certificate and fingerprint only to the REST front end.
    text.insert(QStringLiteral("SamlEnabled"), s.isSamlEnabled());
    text.insert(QStringLiteral("IdpTargetURL"), s.idpTargetUrl());
    text.insert(QStringLiteral("SpEntityID"), s.spEntityId());
    text.insert(QStringLiteral("AcsURL"), s.acsUrl());
    // The public port's bounds per client address and its deadlines: passed
    // on only where set, so that the proxy's defaults hold otherwise.
    static const struct
    {
      // The key in the server's configuration.
      const char* key;
      // The member name under which the value goes into the JSON text. A new bound needs only
      // another row with both names.
      const char* member;
    } bounds[] = {
      {"reverse-proxy/peek-timeout-sec", "PeekTimeoutSec"},
      {"reverse-proxy/handshake-timeout-sec", "HandshakeTimeoutSec"},
      {"reverse-proxy/max-peek-waiting", "MaxPeekWaiting"},
      {"reverse-proxy/max-peek-waiting-per-address", "MaxPeekWaitingPerAddress"},
      {"reverse-proxy/max-connections-per-address", "MaxConnectionsPerAddress"},
      {"reverse-proxy/new-connections-per-address-per-sec", "NewConnectionsPerAddressPerSec"},
      {"reverse-proxy/descriptor-reserve", "DescriptorReserve"},
      {"reverse-proxy/body-min-bytes-per-sec", "BodyMinBytesPerSec"},
      {"reverse-proxy/body-min-rate-grace-sec", "BodyMinRateGraceSec"},
      {"reverse-proxy/body-without-token-total-sec", "BodyWithoutTokenTotalSec"},
    };
    for (const auto& bound : bounds)
    {
      bool ok = false;
      // An unset key reads as empty text, which does not parse and leaves ok false. Going through
      // text also rejects fractions: "30" gives 30, while "2.5" and "abc" fail.
      const qint64 value = s.value(QString::fromLatin1(bound.key), QString()).toString().toLongLong(&ok);
      // Zero and negative numbers are dropped like unset ones, without a message, so a 0 here does
      // not switch a bound off: the member is left out.
      if (ok && value > 0)
        text.insert(QString::fromLatin1(bound.member), value);
    }
    return indented(text);
  }
} // namespace TessaryServer
