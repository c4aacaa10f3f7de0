// ZorvTessaryServerLib/TessaryServerChecks.cpp - the configuration checks of the
// server object, the certificate log lines and the self-signed certificate of
// the core.
#include <ZorvTessaryServerLib/TessaryServer.hpp>


#include <Tandel/base/Settings.hpp>

#include <Brisko/TlsTools.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>

#include <algorithm>

namespace TessaryServer
{
  namespace
  {
    // Decides whether loaded settings may be used, reports on the configured certificate, and
    // prepares a self-signed pair when none is configured. verifySettings() goes through old keys,
    // storage, proxy rules and certificate files, and returns false at the first rule that fails,
    // by which time earlier warnings are already logged. Some old values are corrected in the
    // shared in-memory settings on the way, so later reads see the corrected ones. When a
    // self-signed pair is needed, it must be prepared before verifySettings(), which requires both
    // certificate files to exist.
    QByteArray utf8(const QString& text) { return text.toUtf8(); }

    /// The first PEM certificate of the file; null when it has none or
    /// cannot be read.
    QSslCertificate firstPemCertificate(const QString& path)
    {
      // Three cases end in the same null certificate: a file that cannot be opened, one without a
      // PEM certificate, and an empty one. A caller that must tell them apart has to open the file
      // itself.
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
        return QSslCertificate();
      const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
      // In a file that also carries its chain, the server's own certificate comes first by
      // convention, so that is the one reported.
      return certificates.isEmpty() ? QSslCertificate() : certificates.first();
    }

    /// Whole days from now (UTC) to `expiry`, to the nearest day, so that a
    /// certificate made to last 30 days still has 30 when it is checked a
    /// moment later; one that has expired at all has expired at least 1 day
    /// ago (never "expires in 0 days").
    qint64 daysUntil(const QDateTime& expiry)
    {
      const qint64 seconds = QDateTime::currentDateTimeUtc().secsTo(expiry);
      // 30 days less 5 seconds is 2591995 s, or 29.99994 days, and rounds to 30. An expiry one
      // hour ago is -3600 s, which rounds to 0 and is then lowered to -1. One hour still to go
      // gives 0.
      const qint64 days = qRound64(double(seconds) / 86400.0);
      return seconds < 0 ? std::min<qint64>(days, -1) : days;
    }

    // Logs the conflict without deciding anything: the caller returns false afterwards, which ends
    // the start.
    void logSupersedeConflict(const QString& oldKey, const QString& newKey)
    {
      Torvik::Trace::error("Configuration option '%s' has been superseded by '%s' but now they have conflicting values",
                           utf8(oldKey).constData(), utf8(newKey).constData());
      Torvik::Trace::error("Please remove '%s' from the configuration file", utf8(oldKey).constData());
    }

    void logSuperseded(const QString& oldKey, const QString& newKey)
    {
      Torvik::Trace::warning("'%s' configuration option has been superseded by '%s'", utf8(oldKey).constData(),
                             utf8(newKey).constData());
    }

    bool isPresent(const Tandel::Settings& settings, const char* key)
    {
      // The invalid default marks an absent key, so a stored false or 0 still counts as present.
      return settings.value(QLatin1String(key), QVariant()).isValid();
    }
  } // namespace

  // Used for old keys whose replacement has a typed getter: the old value is compared with the
  // value in force and is never copied. An absent old key passes silently, an equal one passes
  // with a warning, and a different one fails.
  bool TessaryServer::verifyDeprecatedSetting(const QString& oldKey, const QString& newKey,
                                              const QVariant& current) const
  {
    const QVariant stored = settings().value(oldKey, QVariant());
    if (!stored.isValid())
      return true;
    // convert() changes the variant in place, hence the copy. The value in force is brought to the
    // stored type: if the file's value is held as text, port 8080 becomes "8080" and true becomes
    // "true", so "1" in the old key would conflict with true. A value that cannot be converted
    // counts as a conflict too.
    QVariant inForce = current;
    if (inForce.convert(stored.userType()) && inForce == stored)
    {
      logSuperseded(oldKey, newKey);
      return true;
    }
    logSupersedeConflict(oldKey, newKey);
    return false;
  }

  // Unlike verifyDeprecatedSetting(), this compares two stored values and can change the settings.
  // Old key alone: its value is copied to the new key. Both equal: nothing is copied. Both
  // different: false, and neither is touched.
  bool TessaryServer::fixDeprecatedSetting(const QString& oldKey, const QString& newKey)
  {
    const QVariant stored = settings().value(oldKey, QVariant());
    if (!stored.isValid())
      return true;
    const QVariant newer = settings().value(newKey, QVariant());
    if (!newer.isValid() || newer == stored)
    {
      logSuperseded(oldKey, newKey);
      // Written in memory, so the old key stays in the file and the warning returns at the next
      // start.
      if (!newer.isValid())
        settings().setValue(newKey, stored);
      return true;
    }
    logSupersedeConflict(oldKey, newKey);
    return false;
  }

  bool TessaryServer::verifySettings()
  {
    // A const view of the same object that settings() returns for writing, so changes made further
    // down are visible through s.
    const Tandel::Settings& s = settings();
    const QVariant address = s.reverseProxyAddress();
    const QVariant port = s.reverseProxyPort();
    const QVariant ssl = s.isSslAccessEnabled();
    // Holds a reference to one of the three variants above, not a copy, so those locals must
    // outlive the table.
    struct Compared
    {
      const char* oldKey;
      const char* newKey;
      const QVariant& current;
    };
    // Several old keys share one new key and each must equal it. With "system/port" at 443, a
    // leftover "dashboard/http-port" of 80 ends the start even if "dashboard/https-port" is 443.
    const Compared compared[] = {
      {"tcp/address", "system/address", address},           {"tcp/port", "system/port", port},
      {"ssl/address", "system/address", address},           {"ssl/port", "system/port", port},
      {"rest-api/address", "system/address", address},      {"rest-api/port", "system/port", port},
      {"rest-api/enable-https", "system/ssl-enabled", ssl}, {"dashboard/address", "system/address", address},
      {"dashboard/http-port", "system/port", port},         {"dashboard/enable-https", "system/ssl-enabled", ssl},
      {"dashboard/https-port", "system/port", port},
    };
    // Row order matters: rows 0 to 6 are the tcp, ssl and rest-api keys, and row 7 is the first
    // dashboard key. A row added or removed before it means the 7 in the loop must change as well.
    for (size_t i = 0; i < std::size(compared); ++i)
    {
      // The removed access tokens are looked at among the REST keys.
      if (i == 7 && isPresent(s, "rest-api/auth-tokens"))
        Torvik::Trace::warning("Configuration option 'rest-api/auth-tokens' has been removed, configure the access "
                               "tokens using the dashboard");
      const Compared& entry = compared[i];
      if (!verifyDeprecatedSetting(QLatin1String(entry.oldKey), QLatin1String(entry.newKey), entry.current))
        return false;
    }

    // For these keys mere presence brings a warning; the value is not looked at and the start goes
    // on.
    const struct
    {
      const char* key;
      const char* warning;
    } removed[] = {
      {"dashboard/enable-http", "Configuration option 'dashboard/enable-http' has been removed"},
      {"dashboard/json-api-enabled", "Configuration option 'dashboard/json-api-enabled' has been removed"},
      {"dashboard/port", "Configuration option 'dashboard/port' has been removed"},
    };
    for (const auto& entry : removed)
    {
      if (isPresent(s, entry.key))
        Torvik::Trace::warning("%s", entry.warning);
    }
    if (isPresent(s, "dashboard/admin_username") || isPresent(s, "dashboard/admin_password"))
      Torvik::Trace::warning("Configuration options 'dashboard/admin_username' and 'dashboard/admin_password' have "
                             "been removed. You need to have a Tessary user account to sign in to Tessary dashboard");
    const QVariant enforceCanvasPassword = s.value(QStringLiteral("system/enforce-canvas-password"), QVariant());
    if (enforceCanvasPassword.isValid())
    {
      Torvik::Trace::warning("Configuration option 'system/enforce-canvas-password' has been removed");
      // A value of true is switched off so that the removed option has no effect. For text,
      // toBool() gives false for an empty string, "0" and "false", and true for anything else.
      if (enforceCanvasPassword.toBool())
        settings().setEnforceCanvasPassword(false);
    }

    // The second pair is not examined when the first conflicts, so an operator with two conflicts
    // sees them one start at a time.
    if (!fixDeprecatedSetting(QStringLiteral("system/enforce-personal-folder-registration"),
                              QStringLiteral("system/enforce-quillon-folder-registration")) ||
        !fixDeprecatedSetting(QStringLiteral("system/enforce-personal-folder-password"),
                              QStringLiteral("system/enforce-quillon-folder-password")))
      return false;

    // Comparing the two flags covers both bad cases at once: true with true, and false with false.
    if (s.isSqlEnabled() == s.isJsonStorageEnabled())
    {
      Torvik::Trace::error("Exactly one of SQL or JSON storage must be enabled. Make sure both are not disabled or "
                           "enabled at the same time!");
      return false;
    }

    // The REST and redirect rules apply with the reverse proxy enabled; without it, just the
    // certificate files are checked, and those only when SSL is on.
    if (s.isReverseProxyEnabled())
    {
      if (s.isSslAccessEnabled() && !verifyCertFiles())
        return false;
      if (!s.isRestApiEnabled())
      {
        Torvik::Trace::trace("ReverseProxy", Torvik::Trace::ERROR, "REST API must be enabled if Dashboard is enabled");
        return false;
      }
      if (!s.isSslAccessEnabled() && s.isHttpRedirectEnabled())
      {
        Torvik::Trace::error("Configuration option 'system/http-redirect-enabled' needs 'system/ssl-enabled' to be "
                             "true");
        return false;
      }
      // SSL is known to be on here if the redirect is, because of the check before. The redirect
      // and the public port each need a port of their own: 80 for both is refused, 80 and 443
      // pass.
      if (s.isHttpRedirectEnabled() && s.httpRedirectPort() == s.reverseProxyPort())
      {
        Torvik::Trace::error("Configuration option 'system/http-redirect-enabled' can't be used when 'system/port' "
                             "is %d",
                             int(s.httpRedirectPort()));
        return false;
      }
    }
    else if (s.isSslAccessEnabled() && !verifyCertFiles())
      return false;

    return true;
  }

  // Works on the names now in the settings, whether configured or filled in for a self-signed
  // pair. The order goes from missing names through missing files to the key's content, so the
  // error logged names the first obstacle.
  bool TessaryServer::verifyCertFiles() const
  {
    const QString certFile = settings().sslCertificateFile();
    const QString keyFile = settings().sslCertificateKeyFile();
    if (certFile.isEmpty() || keyFile.isEmpty())
    {
      Torvik::Trace::error("SSL certificate must be configured to enable SSL or HTTPS");
      return false;
    }
    if (!QFileInfo::exists(certFile))
    {
      Torvik::Trace::error("%s does not exist", utf8(certFile).constData());
      return false;
    }
    if (!QFileInfo::exists(keyFile))
    {
      Torvik::Trace::error("%s does not exist", utf8(keyFile).constData());
      return false;
    }
    // Called before the key is read, so the certificate's details are in the log even when the key
    // is refused. It returns nothing: an expired or unparsable certificate is logged, but does not
    // make this function fail.
    logSslCertificateInfo();
    QFile key(keyFile);
    // The file exists at this point, so a failure here usually means missing permission or a path
    // that names a folder.
    if (!key.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("Could not read SSL certificate-key-file %s", utf8(keyFile).constData());
      return false;
    }
    // PKCS #8 (encrypted or not), RSA and EC private keys all end their
    // begin line in "PRIVATE KEY".
    static const QRegularExpression privateKeyBegin(QStringLiteral("-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----"));
    // Latin-1 maps each byte to one character, so a binary file is searched without decoding
    // errors. "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" match, "CERTIFICATE" and "PUBLIC KEY"
    // do not. Only the begin line is examined: the key is not parsed or compared with the
    // certificate.
    if (!privateKeyBegin.match(QString::fromLatin1(key.readAll())).hasMatch())
    {
      Torvik::Trace::error("SSL certificate-key-file %s contains no private key (no PEM block ending in \"PRIVATE "
                           "KEY\"). The certificate must be exported together with its private key, for example as "
                           "a .pfx with \"Yes, export the private key\", then converted to PEM.",
                           utf8(keyFile).constData());
      return false;
    }
    return true;
  }

  void TessaryServer::logConfiguredCertificateSettings() const
  {
    // Returns a byte array by value; constData() on it stays valid because the temporary lives
    // until the end of the logging statement.
    const auto orNotSet = [](const QString& value) {
      return value.isEmpty() ? QByteArray("(not set)") : value.toUtf8();
    };
    Torvik::Trace::info("SSL certificate configuration read from %s",
                        utf8(QFileInfo(settings().filePath()).absoluteFilePath()).constData());
    Torvik::Trace::info("  certificate-file:       %s", orNotSet(settings().sslCertificateFile()).constData());
    Torvik::Trace::info("  certificate-key-file:   %s", orNotSet(settings().sslCertificateKeyFile()).constData());
    Torvik::Trace::info("  certificate-chain-file: %s", orNotSet(settings().sslCertificateChainFile()).constData());
  }

  // Every early return leaves a line saying what could not be found out, and nothing is reported
  // back to the caller. The three paths are logged first because they are known even when the
  // certificate cannot be read.
  void TessaryServer::logSslCertificateInfo() const
  {
    const QString certFile = settings().sslCertificateFile();
    const QString chain = settings().sslCertificateChainFile();
    Torvik::Trace::info("Using SSL certificate %s", utf8(certFile).constData());
    Torvik::Trace::info("  key:     %s", utf8(settings().sslCertificateKeyFile()).constData());
    Torvik::Trace::info("  chain:   %s", chain.isEmpty() ? "(not configured)" : utf8(chain).constData());

    QFile file(certFile);
    // Opened just to tell an unreadable file from one that is not PEM, since firstPemCertificate()
    // returns null for both.
    if (!file.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::warning("Could not open SSL certificate %s to report its details", utf8(certFile).constData());
      return;
    }
    file.close();
    const QSslCertificate certificate = firstPemCertificate(certFile);
    if (certificate.isNull())
    {
      Torvik::Trace::warning("Could not parse SSL certificate %s as PEM, so its subject and expiry are unknown",
                             utf8(certFile).constData());
      return;
    }
    Torvik::Trace::info("  subject: %s", utf8(certificate.subjectDisplayName()).constData());

    const auto names = certificate.subjectAlternativeNames();
    QStringList listed;
    // The kinds are visited in a fixed order, so email entries come before DNS names and those
    // before IP addresses. Other kinds of alternative name are not listed.
    for (const QSsl::AlternativeNameEntryType kind : {QSsl::EmailEntry, QSsl::DnsEntry, QSsl::IpAddressEntry})
    {
      const QStringList values = names.values(kind);
      // QMultiMap gives the values of one key newest first.
      for (auto it = values.crbegin(); it != values.crend(); ++it)
        listed << *it;
    }
    Torvik::Trace::info("  SAN:     %s",
                        listed.isEmpty() ? "(none)" : utf8(listed.join(QStringLiteral(", "))).constData());

    const QDateTime expiry = certificate.expiryDate();
    // Without a valid date there is nothing to count, and the warnings below are skipped.
    if (!expiry.isValid())
    {
      Torvik::Trace::info("  expires: (no expiry date in certificate)");
      return;
    }
    const qint64 days = daysUntil(expiry);
    Torvik::Trace::info("  expires: %s (%lld days)", utf8(expiry.toUTC().toString(Qt::ISODate)).constData(),
                        static_cast<long long>(days));
    // Works on rounded days: -1 is logged as expired 1 day ago, and 0 to 30 give the renewal
    // warning. With 30 days and 11 hours left the count is 30 and warns; with 30 days and 13 hours
    // it is 31 and stays quiet.
    if (days < 0)
      Torvik::Trace::error("SSL certificate %s expired %lld days ago, clients will refuse to connect",
                           utf8(certFile).constData(), static_cast<long long>(-days));
    else if (days <= 30)
      Torvik::Trace::warning("SSL certificate %s expires in %lld days, renew it before then",
                             utf8(certFile).constData(), static_cast<long long>(days));
  }

  // Keeps a usable pair from an earlier start, so that clients told to trust that certificate need
  // not be told again, and creates a new one otherwise. False means creation failed, which ends
  // init().
  bool TessaryServerCore::generateSelfSignedCertIfNeeded()
  {
    Tandel::Settings& s = settings();
    // Must come before the two names are read. They stay in the settings, where verifyCertFiles()
    // later finds them.
    s.initSelfSignedCertFilenames();
    const QString certFile = s.sslCertificateFile();
    const QString keyFile = s.sslCertificateKeyFile();
    // Certificates carry host names in ASCII form, so an international name is converted first.
    const QString host = QString::fromLatin1(QUrl::toAce(s.externalURL().host()));

    const QSslCertificate certificate = firstPemCertificate(certFile);
    QFile key(keyFile);
    // A key file that is missing or cannot be read leaves an empty array, which counts as unusable
    // and leads to a new pair.
    const QByteArray keyPem = key.open(QIODevice::ReadOnly) ? key.readAll() : QByteArray();
    // An RSA key (made by earlier versions) or an EC one.
    const bool keyUsable = !keyPem.isEmpty() && (!QSslKey(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey).isNull() ||
                                                 !QSslKey(keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey).isNull());
    const QDateTime expiry = certificate.isNull() ? QDateTime() : certificate.expiryDate();
    // The certificate must parse, the key must load as RSA or EC, and the expiry must lie in the
    // future or be absent. If one of these fails, both files are made anew, not just the bad one.
    // The host is not part of the test: it is used for a new certificate.
    if (!certificate.isNull() && keyUsable && (!expiry.isValid() || expiry > QDateTime::currentDateTimeUtc()))
    {
      Torvik::Trace::info("Using automatically created self-signed certificate %s", utf8(certFile).constData());
      return true;
    }
    Torvik::Trace::info("Creating a new self-signed certificate %s", utf8(certFile).constData());
    // The key path comes before the certificate path; both are strings, so the compiler would not
    // notice a swap.
    return Brisko::TlsTools::createSelfSignedCert(keyFile, certFile, host);
  }
} // namespace TessaryServer
