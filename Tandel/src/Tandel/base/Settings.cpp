// Tandel/base/Settings.cpp - the server configuration over one INI document.
#include <Tandel/base/Settings.hpp>

#include <Tandel/base/EngineUtils.hpp>

#include <Torvik/CacheManager.hpp>
#include <Torvik/FileUtils.hpp>
#include <Torvik/IniFile.hpp>
#include <Torvik/PlatformUtils.hpp>
#include <Torvik/Trace.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtNetwork/QHostInfo>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace Tandel
{
  namespace
  {
    const QString s_deprecatedSqlPrefix = QStringLiteral("tessary-connect-sql/");

    // Configuration texts that mean "off". Anything else that is not empty
    // reads as on, so that "1", "yes", "on" and "true" all enable a key.
    bool textToBool(const QString& text)
    {
      const QString lower = text.trimmed().toLower();
      return !(lower.isEmpty() || lower == QLatin1String("0") || lower == QLatin1String("false") ||
               lower == QLatin1String("no") || lower == QLatin1String("off"));
    }

    QString doubleText(double value)
    {
      return QLocale::c().toString(value, 'g', QLocale::FloatingPointShortest);
    }

    // The shortest text that reads back as the same float ("1.5", "0").
    QByteArray floatText(float value)
    {
      char buffer[64];
      const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
      return QByteArray(buffer, int(result.ptr - buffer));
    }

    QString programDataTessary()
    {
      return Torvik::PlatformUtils::windowsProgramDataPath() + QStringLiteral("/Vornell/tessary");
    }
  } // namespace

  Settings::Settings()
    : m_ini(std::make_unique<Torvik::IniFile>())
    , m_filePath(std::make_unique<QString>())
    , m_serverId(std::make_unique<QString>())
  {
  }

  Settings::Settings(const Settings& other)
    : m_ini(std::make_unique<Torvik::IniFile>(*other.m_ini))
    , m_filePath(std::make_unique<QString>(*other.m_filePath))
    , m_serverId(std::make_unique<QString>(*other.m_serverId))
  {
  }

  Settings::Settings(Settings&& other) noexcept = default;

  Settings& Settings::operator=(const Settings& other)
  {
    if (this != &other)
    {
      m_ini = std::make_unique<Torvik::IniFile>(*other.m_ini);
      m_filePath = std::make_unique<QString>(*other.m_filePath);
      m_serverId = std::make_unique<QString>(*other.m_serverId);
    }
    return *this;
  }

  Settings& Settings::operator=(Settings&& other) noexcept = default;

  Settings::~Settings() = default;

  std::optional<Settings> Settings::load(const QString& path)
  {
    Settings settings;
    if (!settings.m_ini->parseFile(path))
      return std::nullopt;
    *settings.m_filePath = QFileInfo(path).absoluteFilePath();
    return settings;
  }

  bool Settings::save(const QString& path)
  {
    if (!m_ini->writeToFile(path))
      return false;
    // The file holds database and mail passwords: keep it private also when
    // it existed before with wider permissions.
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    {
      Torvik::Trace::error("Settings::save # Failed to make %s readable by its owner only",
                           path.toUtf8().constData());
      return false;
    }
    return true;
  }

  bool Settings::looksWritable(const QString& path)
  {
    QFile file(path);
    if (!file.exists())
      return false;
    return file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::ExistingOnly);
  }

  QString Settings::filePath() const
  {
    return *m_filePath;
  }

  QVariant Settings::value(const QString& key, const QVariant& defaultValue) const
  {
    QVariant found = m_ini->value(key);
    if (!found.isValid() && key.startsWith(QLatin1String("sql/")))
    {
      const QString oldKey = s_deprecatedSqlPrefix + key.mid(4);
      found = m_ini->value(oldKey);
      if (found.isValid())
      {
        Torvik::Trace::warning(
          "Server configuration file %s uses deprecated key name '%s'. Please use the new name '%s' instead",
          m_filePath->toUtf8().constData(), oldKey.toUtf8().constData(), key.toUtf8().constData());
      }
    }
    if (found.isValid())
      return found.toString();
    return defaultValue;
  }

  void Settings::setValue(const QString& key, const QVariant& value)
  {
    m_ini->setValue(key, value);
  }

  // Typed access. Getters read through `value`, setters write the INI
  // document directly (so they never write the deprecated names).
  namespace
  {
    struct Access
    {
      const Settings& settings;
      QString text(const char* key, const QString& def = QString()) const
      {
        return settings.value(QLatin1String(key), def).toString();
      }
      bool flag(const char* key, bool def) const
      {
        const QVariant v = settings.value(QLatin1String(key), QVariant());
        return v.isValid() ? textToBool(v.toString()) : def;
      }
      int32_t number(const char* key, int32_t def) const
      {
        const QVariant v = settings.value(QLatin1String(key), QVariant());
        if (!v.isValid())
          return def;
        bool ok = false;
        const int32_t n = v.toString().trimmed().toInt(&ok);
        return ok ? n : 0;
      }
      double real(const char* key, double def) const
      {
        const QVariant v = settings.value(QLatin1String(key), QVariant());
        if (!v.isValid())
          return def;
        bool ok = false;
        const double d = QLocale::c().toDouble(v.toString().trimmed(), &ok);
        return ok ? d : 0.0;
      }
    };
  } // namespace

#define TANDEL_TEXT(getter, setter, key, def)                                                                          \
  QString Settings::getter() const { return Access{*this}.text(key, def); }                                            \
  void Settings::setter(const QString& v) { m_ini->setValue(QLatin1String(key), v); }
#define TANDEL_TEXT_RO(getter, key, def)                                                                               \
  QString Settings::getter() const { return Access{*this}.text(key, def); }
#define TANDEL_BOOL(getter, setter, key, def)                                                                          \
  bool Settings::getter() const { return Access{*this}.flag(key, def); }                                               \
  void Settings::setter(bool v) { m_ini->setValue(QLatin1String(key), v ? QStringLiteral("true") : QStringLiteral("false")); }
#define TANDEL_INT(getter, setter, key, def)                                                                           \
  int32_t Settings::getter() const { return Access{*this}.number(key, def); }                                          \
  void Settings::setter(int32_t v) { m_ini->setValue(QLatin1String(key), QString::number(v)); }
#define TANDEL_DOUBLE(getter, setter, key, def)                                                                        \
  double Settings::getter() const { return Access{*this}.real(key, def); }                                             \
  void Settings::setter(double v) { m_ini->setValue(QLatin1String(key), doubleText(v)); }

  // system
  QString Settings::root() const
  {
    return Access{*this}.text("system/root", programDataTessary());
  }

  void Settings::setRoot(const QString& root)
  {
    m_ini->setValue(QStringLiteral("system/root"), root);
    m_serverId->clear();
  }

  QString Settings::serverId()
  {
    if (m_serverId->isEmpty())
      initServerId();
    return *m_serverId;
  }

  void Settings::initServerId()
  {
    const QString fileName = root() + QStringLiteral("/server/id");
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly))
    {
      const QString text = QString::fromLocal8Bit(file.read(512).trimmed());
      static const QRegularExpression pattern(
        QStringLiteral("^([a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})$"));
      const QRegularExpressionMatch match = pattern.match(text);
      if (match.hasMatch())
      {
        *m_serverId = match.captured(1);
        return;
      }
      Torvik::Trace::error("Failed to parse server id from %s", fileName.toUtf8().constData());
      file.close();
    }
    else if (file.exists())
    {
      Torvik::Trace::error("Failed to open %s for reading: %s", fileName.toUtf8().constData(),
                           file.errorString().toUtf8().constData());
    }

    QDir().mkpath(root() + QStringLiteral("/server"));
    *m_serverId = QString::fromLatin1(generateUuid());
    QFile out(fileName);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    {
      Torvik::Trace::error("Failed to open %s for writing: %s", fileName.toUtf8().constData(),
                           out.errorString().toUtf8().constData());
      return;
    }
    out.write(m_serverId->toLocal8Bit() + '\n');
  }

  QString Settings::assetDir() const
  {
    // The engine server's default asset folder.
    return Access{*this}.text("system/asset-directory", programDataTessary() + QStringLiteral("/assets"));
  }

  void Settings::setAssetDir(const QString& dir)
  {
    m_ini->setValue(QStringLiteral("system/asset-directory"), dir);
  }

  int32_t Settings::bgThreadCount() const
  {
    const int ideal = QThread::idealThreadCount();
    return Access{*this}.number("system/background-threads", ideal > 4 ? ideal : 4);
  }

  void Settings::setBgThreadCount(int32_t count)
  {
    m_ini->setValue(QStringLiteral("system/background-threads"), QString::number(count));
  }

  TANDEL_TEXT(connectionPassword, setConnectionPassword, "system/connection-password", QString())
  TANDEL_BOOL(enforceCanvasPassword, setEnforceCanvasPassword, "system/enforce-canvas-password", false)
  TANDEL_BOOL(enforceQuillonFolderPassword, setEnforceQuillonFolderPassword, "system/enforce-quillon-folder-password",
              false)
  TANDEL_BOOL(enforceQuillonFolderRegistration, setEnforceQuillonFolderRegistration,
              "system/enforce-quillon-folder-registration", false)

  QUrl Settings::sanitizeUrl(const QUrl& url)
  {
    QString text = url.adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash).toString();
    if (text.endsWith(QLatin1Char('/')))
      text.chop(1);
    return QUrl(text, QUrl::TolerantMode);
  }

  QUrl Settings::externalURL() const
  {
    const QString configured = Access{*this}.text("system/external-url");
    if (configured.isEmpty())
      return defaultExternalURL();
    const QUrl url = sanitizeUrl(QUrl::fromUserInput(configured));
    if (url.isValid())
      return url;
    const QUrl fallback = defaultExternalURL();
    Torvik::Trace::error("The configured external-url '%s' is not a valid url.", configured.toUtf8().constData());
    Torvik::Trace::warning("Using external-url '%s'.", fallback.toString().toUtf8().constData());
    return fallback;
  }

  QUrl Settings::defaultExternalURL() const
  {
    // The name lookup goes through the system resolver and can take tens of
    // milliseconds; every handshake asks for the shared configuration, so the
    // machine's name is resolved once per process.
    static const QString host = QHostInfo::fromName(QHostInfo::localHostName()).hostName();
    return QUrl(QStringLiteral("%1//%2:%3")
                  .arg(isSslAccessEnabled() ? QStringLiteral("https:") : QStringLiteral("http:"), host)
                  .arg(reverseProxyPort()),
                QUrl::TolerantMode);
  }

  void Settings::setExternalURL(const QUrl& url)
  {
    m_ini->setValue(QStringLiteral("system/external-url"), sanitizeUrl(url).toString());
  }

  bool Settings::isHttpRedirectEnabled() const
  {
    const bool def = isSslAccessEnabled() && reverseProxyPort() != httpRedirectPort();
    return Access{*this}.flag("system/http-redirect-enabled", def);
  }

  void Settings::setHttpRedirectEnabled(bool enabled)
  {
    m_ini->setValue(QStringLiteral("system/http-redirect-enabled"),
                    enabled ? QStringLiteral("true") : QStringLiteral("false"));
  }

  TANDEL_INT(httpRedirectPort, setHttpRedirectPort, "system/http-redirect-port", 80)
  TANDEL_TEXT(reverseProxyAddress, setReverseProxyAddress, "system/address", QStringLiteral("0.0.0.0"))

  int32_t Settings::reverseProxyPort() const
  {
    return Access{*this}.number("system/port", isSslAccessEnabled() ? 443 : 80);
  }

  void Settings::setReverseProxyPort(int32_t port)
  {
    m_ini->setValue(QStringLiteral("system/port"), QString::number(port));
  }

  bool Settings::isSslAccessEnabled() const
  {
    // "ssl/enabled" is the older name; it only serves as the default.
    const Access access{*this};
    return access.flag("system/ssl-enabled", access.flag("ssl/enabled", true));
  }

  void Settings::setSslAccessEnabled(bool enabled)
  {
    m_ini->setValue(QStringLiteral("system/ssl-enabled"), enabled ? QStringLiteral("true") : QStringLiteral("false"));
  }

  TANDEL_TEXT(serverName, setServerName, "system/server-name", QString())

  QString Settings::mipmapCacheDir() const
  {
    const QString configured = Access{*this}.text("system/mipmap-cache-directory");
    if (!configured.isEmpty())
      return configured;
    return QStringLiteral("%1/server-mipmaps.0").arg(Torvik::CacheManager::instance()->cacheRoot());
  }

  void Settings::setMipmapCacheDir(const QString& dir)
  {
    m_ini->setValue(QStringLiteral("system/mipmap-cache-directory"), dir);
  }

  uint64_t Settings::mipmapCacheSizeMB() const
  {
    const QVariant v = value(QStringLiteral("system/mipmap-cache-size"), QVariant());
    if (!v.isValid())
      return 102400;
    bool ok = false;
    const qulonglong n = v.toString().trimmed().toULongLong(&ok);
    return ok ? n : 0;
  }

  void Settings::setMipmapCacheSizeMB(uint64_t size)
  {
    m_ini->setValue(QStringLiteral("system/mipmap-cache-size"), QString::number(qulonglong(size)));
  }

  // tcp
  TANDEL_TEXT(tcpAddress, setTcpAddress, "tcp/address", QStringLiteral("0.0.0.0"))
  TANDEL_INT(tcpPort, setTcpPort, "tcp/port", 80)

  // rest-api
  TANDEL_BOOL(isRestApiEnabled, setRestApiEnabled, "rest-api/enabled", true)
  TANDEL_TEXT(restApiAddress, setRestApiAddress, "rest-api/address", QStringLiteral("0.0.0.0"))
  TANDEL_INT(restapiPort, setRestapiPort, "rest-api/port", 8090)
  TANDEL_INT(restapiKeepaliveTimeout, setRestapiKeepaliveTimeout, "rest-api/keepalive", 15)

  // reverse-proxy
  TANDEL_BOOL(isReverseProxyEnabled, setReverseProxyEnabled, "reverse-proxy/enabled", true)

  QUrl Settings::dashboardURL() const
  {
    return QUrl(Access{*this}.text("reverse-proxy/dashboard-url", QStringLiteral("http://127.0.0.1:5805")),
                QUrl::TolerantMode);
  }

  void Settings::setDashboardURL(const QUrl& url)
  {
    m_ini->setValue(QStringLiteral("reverse-proxy/dashboard-url"), url.toString());
  }

  // certificates
  TANDEL_TEXT_RO(sslCertificateFile, "certificates/certificate-file", QString())
  TANDEL_TEXT_RO(sslCertificateKeyFile, "certificates/certificate-key-file", QString())
  TANDEL_TEXT_RO(sslCertificateChainFile, "certificates/certificate-chain-file", QString())

  QSslConfiguration Settings::sslConfiguration() const
  {
    QSslConfiguration empty;
    const QString certName = sslCertificateFile();
    const QString keyName = sslCertificateKeyFile();
    const QString chainName = sslCertificateChainFile();
    if (certName.isEmpty())
    {
      Torvik::Trace::debug("SSL certificate filename is empty");
      return empty;
    }
    if (keyName.isEmpty())
    {
      Torvik::Trace::debug("SSL certificate key filename is empty");
      return empty;
    }
    QFile certFile(certName);
    if (!certFile.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("Could not open SSL certificate file \"%s\"", certName.toUtf8().constData());
      return empty;
    }
    QFile keyFile(keyName);
    if (!keyFile.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("Could not open SSL key file \"%s\"", keyName.toUtf8().constData());
      return empty;
    }
    QList<QSslCertificate> chain = QSslCertificate::fromDevice(&certFile, QSsl::Pem);
    const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    certFile.close();
    keyFile.close();
    if (chain.isEmpty())
    {
      Torvik::Trace::error("Error parsing SSL certificate in \"%s\"", certName.toUtf8().constData());
      return empty;
    }
    if (key.isNull())
    {
      Torvik::Trace::error("Error parsing SSL key in \"%s\"", keyName.toUtf8().constData());
      return empty;
    }
    if (chainName.isEmpty())
    {
      Torvik::Trace::debug("SSL certificate chain file is not defined, all clients must have the keys installed");
    }
    else
    {
      QFile chainFile(chainName);
      if (!chainFile.exists())
      {
        Torvik::Trace::error("SSL certificate chain file \"%s\" does not exist", chainName.toUtf8().constData());
        return empty;
      }
      if (!chainFile.open(QIODevice::ReadOnly))
      {
        Torvik::Trace::error("SSL certificate chain file \"%s\" is not readable", chainName.toUtf8().constData());
        return empty;
      }
      const QList<QSslCertificate> extra = QSslCertificate::fromDevice(&chainFile, QSsl::Pem);
      if (extra.isEmpty())
      {
        Torvik::Trace::error("SSL certificate chain file \"%s\" parsing failed", chainName.toUtf8().constData());
        return empty;
      }
      for (const QSslCertificate& cert : extra)
      {
        if (!chain.contains(cert))
          chain << cert;
      }
    }
    QSslConfiguration config;
    config.setLocalCertificateChain(chain);
    Torvik::Trace::info("Serving a TLS certificate chain of %d certificate(s) from \"%s\"", int(chain.size()),
                        certName.toUtf8().constData());
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setPrivateKey(key);
    // SSL 3 and TLS 1.0/1.1 are broken; serve TLS 1.2 and later only.
    config.setProtocol(QSsl::TlsV1_2OrLater);
    return config;
  }

  void Settings::initSelfSignedCertFilenames()
  {
    const QString host = QString::fromLatin1(QUrl::toAce(externalURL().host()));
    const QString base = root() + QStringLiteral("/server/certificates/") +
                         Torvik::FileUtils::cleanFilename(host, QStringLiteral("-"), 256);
    m_ini->setValue(QStringLiteral("certificates/certificate-key-file"), base + QStringLiteral(".key.pem"));
    m_ini->setValue(QStringLiteral("certificates/certificate-file"), base + QStringLiteral(".cert.pem"));
  }

  // sql
  TANDEL_BOOL(isSqlEnabled, setSqlEnabled, "sql/enabled", true)
  TANDEL_TEXT(sqlHost, setSqlHost, "sql/hostname", QStringLiteral("localhost"))
  TANDEL_INT(sqlPort, setSqlPort, "sql/port", 0)
  TANDEL_TEXT(sqlDatabaseName, setSqlDatabaseName, "sql/databasename", QString())
  TANDEL_TEXT(sqlSchemaName, setSqlSchemaName, "sql/databaseschema", QStringLiteral("zorv_tessary"))
  TANDEL_TEXT(sqlUserName, setSqlUserName, "sql/username", QString())
  TANDEL_TEXT(sqlPassword, setSqlPassword, "sql/password", QString())
  TANDEL_TEXT(postgreSQLPath, setPostgreSQLPath, "sql/postgresql-path", QString())
  TANDEL_BOOL(isStrictSchemaVerificationEnabled, setStrictSchemaVerification, "sql/strict-schema-verification", false)

  QStringList Settings::sqlDocumentTypes() const
  {
    return Access{*this}.text("sql/document-types").split(QLatin1Char(','), Qt::SkipEmptyParts);
  }

  void Settings::setSqlDocumentTypes(const QStringList& types)
  {
    m_ini->setValue(QStringLiteral("sql/document-types"), types.join(QLatin1Char(',')));
  }

  // json-storage
  TANDEL_BOOL(isJsonStorageEnabled, setJsonStorageEnabled, "json-storage/enabled", false)

  QString Settings::jsonStorageRootDir() const
  {
    return Access{*this}.text("json-storage/root-dir", Torvik::PlatformUtils::getModuleUserDataPath(nullptr, false) +
                                                         QStringLiteral("zorv-tessary-server/json-storage"));
  }

  void Settings::setJsonStorageRootDir(const QString& dir)
  {
    m_ini->setValue(QStringLiteral("json-storage/root-dir"), dir);
  }

  // document-types
  QStringList Settings::documentTypeDirectories() const
  {
    return Access{*this}
      .text("document-types/definitions-directories", QStringLiteral("wideshare:server"))
      .split(QLatin1Char(';'), Qt::SkipEmptyParts);
  }

  void Settings::setDocumentTypeDirectory(const QString& directories)
  {
    m_ini->setValue(QStringLiteral("document-types/definitions-directories"), directories);
  }

  // backup
  TANDEL_TEXT(backupRoot, setBackupRoot, "backup/root", programDataTessary() + QStringLiteral("/backups"))

  // authentication
  TANDEL_BOOL(isPasswordAuthEnabled, setPasswordAuthEnabled, "authentication/password-enabled", true)
  TANDEL_BOOL(isPasswordSignUpEnabled, setPasswordSignUpEnabled, "authentication/password-sign-up-enabled", true)
  TANDEL_BOOL(isQrCodeAuthEnabled, setQrCodeAuthEnabled, "authentication/qr-code-enabled", true)
  TANDEL_BOOL(isSamlEnabled, setSamlEnabled, "authentication/saml-enabled", false)
  TANDEL_BOOL(isSamlSignUpEnabled, setSamlSignUpEnabled, "authentication/saml-sign-up-enabled", true)
  TANDEL_BOOL(isAdminApprovalRequired, setRequireAdminApproval, "authentication/require-admin-approval", false)
  TANDEL_INT(maxPasswordAge, setMaxPasswordAge, "authentication/max-password-age", 0)
  TANDEL_INT(passwordHistoryCount, setPasswordHistoryCount, "authentication/password-history-count", 0)

  QStringList Settings::whiteListDomains() const
  {
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    return Access{*this}.text("authentication/sign-up-allow-list", QStringLiteral("*")).split(separators, Qt::SkipEmptyParts);
  }

  void Settings::setWhiteListDomains(const QStringList& domains)
  {
    QString text = domains.join(QLatin1Char(',')).simplified();
    text.remove(QLatin1Char(' '));
    m_ini->setValue(QStringLiteral("authentication/sign-up-allow-list"), text);
  }

  // password-security
  TANDEL_INT(pwdMinLength, setPwdMinLength, "password-security/min-length", 8)
  TANDEL_INT(pwdMinLowercase, setPwdMinLowercase, "password-security/min-lowercase", 0)
  TANDEL_INT(pwdMinUppercase, setPwdMinUppercase, "password-security/min-uppercase", 0)
  TANDEL_INT(pwdMinNumeric, setPwdMinNumeric, "password-security/min-numeric", 0)
  TANDEL_INT(pwdMinSymbol, setPwdMinSymbol, "password-security/min-symbol", 0)
  TANDEL_INT(pwdMaxRepeats, setPwdMaxRepeats, "password-security/max-repeats", 0)
  TANDEL_INT(pwdMaxSequence, setPwdMaxSequence, "password-security/max-sequence", 0)
  TANDEL_BOOL(pwdExcludeUsername, setPwdExcludeUsername, "password-security/exclude-username", true)

  int32_t Settings::passwordHashTimeCost()
  {
    return Access{*this}.number("password-security/hash-time-cost", 12);
  }

  void Settings::setPasswordHashTimeCost(int32_t value)
  {
    m_ini->setValue(QStringLiteral("password-security/hash-time-cost"), QString::number(value));
  }

  PasswordComplexity Settings::passwordComplexity() const
  {
    PasswordComplexity rules;
    rules.minLength = pwdMinLength();
    rules.minLowercase = pwdMinLowercase();
    rules.minUppercase = pwdMinUppercase();
    rules.minNumeric = pwdMinNumeric();
    rules.minSymbol = pwdMinSymbol();
    rules.maxSequence = pwdMaxSequence();
    rules.maxRepeats = pwdMaxRepeats();
    rules.excludeUsername = pwdExcludeUsername();
    return rules;
  }

  // saml
  QString Settings::acsUrl() const
  {
    const QString configured = Access{*this}.text("saml/acs-url");
    if (!configured.isEmpty())
      return configured;
    QUrl url = externalURL();
    url.setPath(url.path(QUrl::FullyDecoded) + QStringLiteral("/users/login/saml/callback"), QUrl::DecodedMode);
    return url.toString();
  }

  TANDEL_TEXT_RO(idpCertFile, "saml/idp-cert-file", QString())

  QString Settings::idpCertPem() const
  {
    const QString name = idpCertFile();
    if (name.isEmpty())
      return QString();
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error(
        "[saml] idp-cert-file=%s could not be opened (%s); SAML will fall back to in-response cert extraction",
        name.toUtf8().constData(), file.errorString().toUtf8().constData());
      return QString();
    }
    return QString::fromUtf8(file.readAll());
  }

  TANDEL_TEXT(idpCertFinderprint, setIdpCertFingerprint, "saml/idp-cert-fingerprint", QString())
  TANDEL_TEXT(idpEntityId, setIdpEntityId, "saml/idp-entity-id", QString())
  TANDEL_TEXT(idpTargetUrl, setIdpTargetUrl, "saml/idp-target-url", QString())
  TANDEL_TEXT(samlNameIDFormat, setSamlNameIDFormat, "saml/name-id-format",
              QStringLiteral("urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress"))
  TANDEL_TEXT(spEntityId, setSpEntityId, "saml/sp-entity-id", QStringLiteral("tessary"))

  // mail
  TANDEL_TEXT(mailSenderName, setMailSenderName, "mail/sender-name", QString())
  TANDEL_TEXT(mailSenderAddress, setMailSenderAddress, "mail/sender-address", QString())
  TANDEL_TEXT(mailReplyToName, setMailReplyToName, "mail/reply-to-name", QString())
  TANDEL_TEXT(mailReplyToAddress, setMailReplyToAddress, "mail/reply-to-address", QString())

  // smtp
  TANDEL_TEXT(smtpHost, setSmtpHost, "smtp/host", QString())
  TANDEL_INT(smtpPort, setSmtpPort, "smtp/port", 25)
  TANDEL_TEXT(smtpUsername, setSmtpUsername, "smtp/username", QString())
  TANDEL_TEXT(smtpPassword, setSmtpPassword, "smtp/password", QString())
  TANDEL_BOOL(smtpAllowSelfSignedCertificates, setSmtpAllowSelfSignedCertificates,
              "smtp/allow-self-signed-certificate", false)

  Settings::SMTPSecurity Settings::smtpSecurityFromString(const QString& text)
  {
    const QString lower = text.toLower();
    if (lower.isEmpty() || lower == QLatin1String("none"))
      return SMTPSecurityNone;
    if (lower == QLatin1String("starttls"))
      return SMTPSecurityStartTls;
    if (lower == QLatin1String("tls"))
      return SMTPSecurityTls;
    Torvik::Trace::error("Error parsing SMTP security \"smtp/security=%s\"", text.toUtf8().constData());
    return SMTPSecurityNone;
  }

  QString Settings::smtpSecurityToString(SMTPSecurity security)
  {
    switch (security)
    {
    case SMTPSecurityNone:
      return QStringLiteral("none");
    case SMTPSecurityStartTls:
      return QStringLiteral("starttls");
    case SMTPSecurityTls:
      return QStringLiteral("tls");
    }
    return QString();
  }

  Settings::SMTPSecurity Settings::smtpSecurity() const
  {
    return smtpSecurityFromString(Access{*this}.text("smtp/security"));
  }

  void Settings::setSmtpSecurity(SMTPSecurity security)
  {
    m_ini->setValue(QStringLiteral("smtp/security"), smtpSecurityToString(security));
  }

  // errors
  TANDEL_DOUBLE(heartBeatIntervalInSeconds, setHeartBeatInterval, "errors/heart-beat-interval-seconds", 10.0)
  TANDEL_DOUBLE(heartBeatTimeoutInSeconds, setHeartBeatTimeout, "errors/heart-beat-timeout-seconds", 20.0)

  // pdf, video-streaming, widget
  TANDEL_INT(pdfResolution, setPdfResolution, "pdf/raster-resolution", 2048)
  TANDEL_INT(videoStreamEncoderGopSize, setVideoStreamEncoderGopSize, "video-streaming/out-gop-size", 1)

  float Settings::autoPinWidgetAfter() const
  {
    return float(Access{*this}.real("widget/auto-pin-after", 0.0));
  }

  // sync
  namespace
  {
    constexpr int32_t SyncMaxValueBytesLimit = 100'000'000;
    constexpr int32_t SyncMaxVectorElementsLimit = 10'000'000;

    int32_t clampLimit(int32_t value, int32_t defaultValue, int32_t upper)
    {
      if (value < 1)
        return defaultValue;
      return std::min(value, upper);
    }
  } // namespace

  int32_t Settings::syncMaxValueBytes() const
  {
    constexpr int32_t def = 64 * 1024 * 1024;
    return clampLimit(Access{*this}.number("sync/max-value-bytes", def), def, SyncMaxValueBytesLimit);
  }

  void Settings::setSyncMaxValueBytes(int32_t bytes)
  {
    m_ini->setValue(QStringLiteral("sync/max-value-bytes"), QString::number(bytes));
  }

  int32_t Settings::syncMaxVectorElements() const
  {
    constexpr int32_t def = SyncMaxVectorElementsLimit;
    return clampLimit(Access{*this}.number("sync/max-vector-elements", def), def, SyncMaxVectorElementsLimit);
  }

  void Settings::setSyncMaxVectorElements(int32_t count)
  {
    m_ini->setValue(QStringLiteral("sync/max-vector-elements"), QString::number(count));
  }

  int32_t Settings::syncMaxTransactionActions() const
  {
    constexpr int32_t def = 1'000'000;
    return clampLimit(Access{*this}.number("sync/max-transaction-actions", def), def, INT32_MAX);
  }

  void Settings::setSyncMaxTransactionActions(int32_t count)
  {
    m_ini->setValue(QStringLiteral("sync/max-transaction-actions"), QString::number(count));
  }

  QMap<QByteArray, QByteArray> Settings::sharedConfig() const
  {
    auto flag = [](bool b) { return b ? QByteArray("true") : QByteArray("false"); };
    QMap<QByteArray, QByteArray> config;
    config["system/enforce-canvas-password"] = flag(enforceCanvasPassword());
    config["system/enforce-quillon-folder-registration"] = flag(enforceQuillonFolderRegistration());
    config["system/enforce-quillon-folder-password"] = flag(enforceQuillonFolderPassword());
    config["system/http-redirect-enabled"] = flag(isHttpRedirectEnabled());
    config["system/http-redirect-port"] = QByteArray::number(httpRedirectPort());
    config["system/ssl-enabled"] = flag(isSslAccessEnabled());
    config["system/external-url"] = externalURL().toString().toUtf8();
    config["authentication/password-enabled"] = flag(isPasswordAuthEnabled());
    config["authentication/password-sign-up-enabled"] = flag(isPasswordSignUpEnabled());
    config["authentication/saml-enabled"] = flag(isSamlEnabled());
    config["authentication/saml-sign-up-enabled"] = flag(isSamlSignUpEnabled());
    config["authentication/qr-code-enabled"] = flag(isQrCodeAuthEnabled());
    config["widget/auto-pin-after"] = floatText(autoPinWidgetAfter());
    config["system/server-name"] = serverName().toUtf8();
    return config;
  }

#undef TANDEL_TEXT
#undef TANDEL_TEXT_RO
#undef TANDEL_BOOL
#undef TANDEL_INT
#undef TANDEL_DOUBLE
} // namespace Tandel
