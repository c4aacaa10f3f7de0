// SettingsTextsTest.cpp - the JSON settings texts of the REST front end and the
// reverse proxy, byte for byte, and the colour presets read from the settings.
#include <ZorvTessaryServerLib/TessaryServerCore.hpp>

#include <Fabrel/canvas/ColorPresetDefaults.hpp>

#include <Tandel/base/Settings.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

namespace
{
  /// The core with its protected texts reachable.
  class TextCore : public TessaryServer::TessaryServerCore
  {
  public:
    using TessaryServerCore::configureForReverseProxy;
    using TessaryServerCore::restapiSettings;
    using TessaryServerCore::reverseProxySettings;
  };

  /// A configuration without SAML or front-end keys; the external URL is set
  /// so that the machine's own name does not enter the texts.
  void baseSettings(Tandel::Settings& s)
  {
    s.setExternalURL(QUrl(QStringLiteral("https://canvas.example.org")));
    s.setTcpAddress(QStringLiteral("0.0.0.0"));
    s.setTcpPort(5801);
  }
} // namespace

// Without SAML keys the REST text holds the defaults: no SAML, empty IdP
// values, the service provider "tessary" and the callback under the
// external URL.
TEST(SettingsTexts, RestTextOfADefaultConfiguration)
{
  TextCore core;
  baseSettings(core.settings());
  EXPECT_EQ(core.restapiSettings().toStdString(), R"({
    "AcsURL": "https://canvas.example.org/users/login/saml/callback",
    "Host": "0.0.0.0",
    "IdpCertPEM": "",
    "IdpCertSHA256Fingerprint": "",
    "IdpEntityID": "",
    "KeepAlive": 15,
    "Port": 8090,
    "SamlEnabled": false,
    "SpEntityID": "tessary"
}
)");
}

// Every key of the reverse-proxy text with its type: numbers as integers,
// flags as booleans, the rest as strings; SSL on by default, so the public
// port is 443 and the redirect from port 80 is on; no dashboard address
// unless the file names one.
TEST(SettingsTexts, ReverseProxyTextOfADefaultConfiguration)
{
  TextCore core;
  baseSettings(core.settings());
  EXPECT_EQ(core.reverseProxySettings().toStdString(), R"({
    "AcsURL": "https://canvas.example.org/users/login/saml/callback",
    "DashboardURL": "",
    "DashboardWebsocketPath": "/ws",
    "ExternalURL": "https://canvas.example.org",
    "HTTPRedirectEnabled": true,
    "HTTPRedirectPort": 80,
    "Host": "0.0.0.0",
    "IdpTargetURL": "",
    "Port": 443,
    "RedirectHost": "canvas.example.org",
    "RestapiHost": "0.0.0.0",
    "RestapiPort": 8090,
    "SSLEnabled": true,
    "SamlEnabled": false,
    "SessionSecret": "",
    "SpEntityID": "tessary",
    "SslCertFile": "",
    "SslChainFile": "",
    "SslKeyFile": "",
    "StaticPath": "",
    "TessaryMediaURL": "",
    "TessaryServerHost": "0.0.0.0",
    "TessaryServerPort": 5801,
    "Version": "26.09.5"
}
)");
}

// Configured values reach both texts: SAML with the IdP certificate read
// from its file, the keep-alive, the proxy's paths and secret, the
// certificate files, the redirect turned off, an international host decoded.
TEST(SettingsTexts, ConfiguredValuesReachBothTexts)
{
  QTemporaryDir dir;
  const QString pem = dir.filePath(QStringLiteral("idp.pem"));
  {
    QFile file(pem);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  }
  TextCore core;
  Tandel::Settings& s = core.settings();
  baseSettings(s);
  s.setExternalURL(QUrl(QStringLiteral("https://xn--bcher-kva.de:8443/tessary")));
  s.setSamlEnabled(true);
  s.setIdpEntityId(QStringLiteral("https://idp.example/entity"));
  s.setIdpCertFingerprint(QStringLiteral("AB:CD"));
  s.setIdpTargetUrl(QStringLiteral("https://idp.example/sso"));
  s.setValue(QStringLiteral("saml/idp-cert-file"), pem);
  s.setValue(QStringLiteral("saml/sp-entity-id"), QStringLiteral("board"));
  s.setRestapiKeepaliveTimeout(40);
  s.setRestApiAddress(QStringLiteral("10.0.0.5"));
  s.setRestapiPort(9000);
  s.setHttpRedirectEnabled(false);
  s.setReverseProxyPort(8443);
  s.setValue(QStringLiteral("reverse-proxy/web-client-path"), QStringLiteral("/srv/web"));
  s.setValue(QStringLiteral("reverse-proxy/session-secret"), QStringLiteral("s3cret"));
  s.setValue(QStringLiteral("reverse-proxy/tessary-media-url"), QStringLiteral("https://media.example"));
  s.setValue(QStringLiteral("reverse-proxy/dashboard-url"), QStringLiteral("http://127.0.0.1:6000/dash"));
  s.setValue(QStringLiteral("reverse-proxy/max-connections-per-address"), QStringLiteral("20000"));
  s.setValue(QStringLiteral("reverse-proxy/descriptor-reserve"), QStringLiteral("3000"));
  s.setValue(QStringLiteral("reverse-proxy/new-connections-per-address-per-sec"), QStringLiteral("0"));
  s.setValue(QStringLiteral("reverse-proxy/handshake-timeout-sec"), QStringLiteral("x"));
  s.setValue(QStringLiteral("reverse-proxy/body-min-bytes-per-sec"), QStringLiteral("1000"));
  s.setValue(QStringLiteral("reverse-proxy/body-min-rate-grace-sec"), QStringLiteral("10"));
  s.setValue(QStringLiteral("certificates/certificate-file"), QStringLiteral("/etc/c.pem"));
  s.setValue(QStringLiteral("certificates/certificate-key-file"), QStringLiteral("/etc/k.pem"));
  s.setValue(QStringLiteral("certificates/certificate-chain-file"), QStringLiteral("/etc/chain.pem"));

  EXPECT_EQ(core.restapiSettings().toStdString(), R"({
    "AcsURL": "https://bücher.de:8443/tessary/users/login/saml/callback",
    "Host": "10.0.0.5",
    "IdpCertPEM": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
    "IdpCertSHA256Fingerprint": "AB:CD",
    "IdpEntityID": "https://idp.example/entity",
    "KeepAlive": 40,
    "Port": 9000,
    "SamlEnabled": true,
    "SpEntityID": "board"
}
)");
  const QJsonObject proxy = QJsonDocument::fromJson(core.reverseProxySettings().toUtf8()).object();
  EXPECT_EQ(proxy.value("RedirectHost").toString(), QString::fromUtf8("bücher.de"));
  EXPECT_EQ(proxy.value("ExternalURL").toString(), QStringLiteral("https://xn--bcher-kva.de:8443/tessary"));
  EXPECT_EQ(proxy.value("Port").toInt(), 8443);
  EXPECT_EQ(proxy.value("HTTPRedirectEnabled"), QJsonValue(false));
  EXPECT_EQ(proxy.value("StaticPath").toString(), QStringLiteral("/srv/web"));
  EXPECT_EQ(proxy.value("SessionSecret").toString(), QStringLiteral("s3cret"));
  EXPECT_EQ(proxy.value("TessaryMediaURL").toString(), QStringLiteral("https://media.example"));
  EXPECT_EQ(proxy.value("DashboardURL").toString(), QStringLiteral("http://127.0.0.1:6000/dash"));
  EXPECT_EQ(proxy.value("SslCertFile").toString(), QStringLiteral("/etc/c.pem"));
  EXPECT_EQ(proxy.value("SslKeyFile").toString(), QStringLiteral("/etc/k.pem"));
  EXPECT_EQ(proxy.value("SslChainFile").toString(), QStringLiteral("/etc/chain.pem"));
  EXPECT_EQ(proxy.value("IdpTargetURL").toString(), QStringLiteral("https://idp.example/sso"));
  EXPECT_EQ(proxy.value("RestapiHost").toString(), QStringLiteral("10.0.0.5"));
  EXPECT_EQ(proxy.value("RestapiPort").toInt(), 9000);
  EXPECT_EQ(proxy.value("SamlEnabled"), QJsonValue(true));
  // A bound is passed on where set to a positive number, else left out.
  EXPECT_EQ(proxy.value("MaxConnectionsPerAddress").toInt(), 20000);
  EXPECT_EQ(proxy.value("DescriptorReserve").toInt(), 3000);
  EXPECT_FALSE(proxy.contains("NewConnectionsPerAddressPerSec"));
  EXPECT_FALSE(proxy.contains("HandshakeTimeoutSec"));
  EXPECT_FALSE(proxy.contains("PeekTimeoutSec"));
  EXPECT_EQ(proxy.value("BodyMinBytesPerSec").toInt(), 1000);
  EXPECT_EQ(proxy.value("BodyMinRateGraceSec").toInt(), 10);
  EXPECT_FALSE(proxy.contains("BodyWithoutTokenTotalSec"));
}

// The proxy set-up moves the native listener and the REST front end to
// loopback and two free ports; the REST text and the proxy text agree on
// them, and the proxy text names the native port.
TEST(SettingsTexts, ProxySetUpMovesBothListenersToLoopback)
{
  TextCore core;
  baseSettings(core.settings());
  core.configureForReverseProxy();
  const QJsonObject rest = QJsonDocument::fromJson(core.restapiSettings().toUtf8()).object();
  const QJsonObject proxy = QJsonDocument::fromJson(core.reverseProxySettings().toUtf8()).object();
  EXPECT_EQ(rest.value("Host").toString(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(proxy.value("TessaryServerHost").toString(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(proxy.value("RestapiHost").toString(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(rest.value("Port").toInt(), proxy.value("RestapiPort").toInt());
  EXPECT_EQ(proxy.value("TessaryServerPort").toInt(), core.settings().tcpPort());
  EXPECT_GT(rest.value("Port").toInt(), 0);
  EXPECT_GT(proxy.value("TessaryServerPort").toInt(), 0);
  EXPECT_NE(rest.value("Port").toInt(), proxy.value("TessaryServerPort").toInt());
}

// Colour presets: blanks trimmed, empty parts dropped, a word that is no
// colour skipped with one warning naming it, alpha premultiplied, order kept.
TEST(SettingsTexts, ColourPresetsFromTheSettings)
{
  struct Row
  {
    const char* name;
    const char* text;
    std::vector<Torvik::ColorPMA> colors;
    QStringList warnings;
  };
  const Row rows[] = {
    {"red, nonsense, empty, green",
     " #ff0000, nonsense ,,#00ff00",
     {{1, 0, 0, 1}, {0, 1, 0, 1}},
     {QStringLiteral("TessaryServer # ignoring invalid colour preset 'nonsense'")}},
    {"half-transparent white is premultiplied",
     "#ffffff80",
     {{128.f / 255 * 1, 128.f / 255, 128.f / 255, 128.f / 255}},
     {}},
    {"a colour name", "blue", {{0, 0, 1, 1}}, {}},
    {"nothing", "", {}, {}},
    {"only separators and blanks", " , ,", {}, {}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    const std::vector<Torvik::ColorPMA> colors = TessaryServer::TessaryServerCore::parseColorPresets(row.text);
    ASSERT_EQ(colors.size(), row.colors.size());
    for (size_t i = 0; i < colors.size(); ++i)
    {
      EXPECT_FLOAT_EQ(colors[i].red(), row.colors[i].red());
      EXPECT_FLOAT_EQ(colors[i].green(), row.colors[i].green());
      EXPECT_FLOAT_EQ(colors[i].blue(), row.colors[i].blue());
      EXPECT_FLOAT_EQ(colors[i].alpha(), row.colors[i].alpha());
    }
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING), row.warnings);
  }

  Tandel::Settings settings;
  settings.setValue(QStringLiteral("canvas/default-pen-color-presets"), QStringLiteral("#ff0000,#0000ff"));
  settings.setValue(QStringLiteral("canvas/default-note-background-color-presets"), QStringLiteral("#00ff00"));
  const Fabrel::ColorPresetDefaults defaults = TessaryServer::TessaryServerCore::readColorPresetDefaults(settings);
  EXPECT_EQ(defaults.annotationPresets.size(), 2u);
  ASSERT_EQ(defaults.noteBackgroundPresets.size(), 1u);
  EXPECT_EQ(defaults.noteBackgroundPresets[0].green(), 1.0f);
  EXPECT_TRUE(TessaryServer::TessaryServerCore::readColorPresetDefaults(Tandel::Settings()).annotationPresets.empty());
}
