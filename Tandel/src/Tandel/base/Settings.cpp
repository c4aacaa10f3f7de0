// Tandel/base/Settings.cpp - the server configuration over one INI document.
#include <Tandel/base/Settings.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/PasswordExecutor.hpp>
#include <Tandel/base/SettingsKeys.hpp>

#include <Torvik/io/CacheManager.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/io/IniFile.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/thread/Thread.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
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
    // Prefix of the older key names. `value` puts it in place of "sql/" when the current name is
    // absent; the setters do not use it.
    const QString s_deprecatedSqlPrefix = QStringLiteral("tessary-connect-sql/");

    // Configuration texts that mean "off". Anything else that is not empty
    // reads as on, so that "1", "yes", "on" and "true" all enable a key.
    bool textToBool(const QString& text)
    {
      // Trimming and lower-casing first lets " Off " and "FALSE" read as off. A key that is
      // present but blank also reads as off, even where its default is on.
      const QString lower = text.trimmed().toLower();
      return !(lower.isEmpty() || lower == QLatin1String("0") || lower == QLatin1String("false") ||
               lower == QLatin1String("no") || lower == QLatin1String("off"));
    }

    // The C locale fixes the decimal separator to a point whatever the machine's locale is;
    // `Access::real` parses with the same locale, so a written value reads back unchanged.
    QString doubleText(double value) { return QLocale::c().toString(value, 'g', QLocale::FloatingPointShortest); }

    // The shortest text that reads back as the same float ("1.5", "0").
    QByteArray floatText(float value)
    {
      // The shortest form of a float fits easily in 64 characters, so the error code is not
      // consulted. `to_chars` writes no terminating zero, hence the length taken from the returned
      // pointer: 1.5 gives 3 bytes.
      char buffer[64];
      const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
      return QByteArray(buffer, int(result.ptr - buffer));
    }

    // Base folder for the defaults of `root` and `assetDir`. The asset default hangs on this
    // folder and not on a configured root, so `setRoot` does not move it.
    QString programDataTessary()
    {
      return Torvik::PlatformUtils::windowsProgramDataPath() + QStringLiteral("/Vornell/tessary");
    }
  } // namespace

  // The three pointers are set from construction on, and the methods dereference them without a
  // null check.
  Settings::Settings()
    : m_ini(std::make_unique<Torvik::IniFile>()),
      m_filePath(std::make_unique<QString>()),
      m_serverId(std::make_unique<QString>())
  {
  }

  // Copies the document, the path and the cached server id, so a setter called on one object does
  // not show in the other.
  Settings::Settings(const Settings& other)
    : m_ini(std::make_unique<Torvik::IniFile>(*other.m_ini)),
      m_filePath(std::make_unique<QString>(*other.m_filePath)),
      m_serverId(std::make_unique<QString>(*other.m_serverId))
  {
  }

  // Moving takes the pointers and leaves the source with null ones. A moved-from object may only
  // be destroyed or assigned to; calling a getter on it or copying from it would dereference null.
  Settings::Settings(Settings&& other) noexcept = default;

  Settings& Settings::operator=(const Settings& other)
  {
    // Each replacement is built before the old object is released, so this check merely spares a
    // self-assignment three needless copies.
    if (this != &other)
    {
      m_ini = std::make_unique<Torvik::IniFile>(*other.m_ini);
      m_filePath = std::make_unique<QString>(*other.m_filePath);
      m_serverId = std::make_unique<QString>(*other.m_serverId);
    }
    return *this;
  }

  Settings& Settings::operator=(Settings&& other) noexcept = default;

  // Defined here because `unique_ptr` needs the complete `IniFile` type to delete it, and the
  // header only forward-declares that type.
  Settings::~Settings() = default;

  std::optional<Settings> Settings::load(const QString& path)
  {
    // The object is filled locally and handed out only after the parse succeeds, so a caller
    // cannot receive a half-read configuration. The path is stored as absolute, which keeps it
    // meaningful if the working directory changes later.
    Settings settings;
    if (!settings.m_ini->parseFile(path))
      return std::nullopt;
    *settings.m_filePath = QFileInfo(path).absoluteFilePath();
    return settings;
  }

  bool Settings::save(const QString& path)
  {
    // The permissions are set after the write, so false can also mean that the new content is
    // already in place and only the permission change failed. The path remembered by `load` is not
    // changed here.
    if (!m_ini->writeToFile(path))
      return false;
    // The file holds database and mail passwords: keep it private also when
    // it existed before with wider permissions.
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    {
      Torvik::Trace::error("Settings::save # Failed to make %s readable by its owner only", path.toUtf8().constData());
      return false;
    }
    return true;
  }

  bool Settings::looksWritable(const QString& path)
  {
    QFile file(path);
    if (!file.exists())
      return false;
    // Append keeps the existing content, which a plain write-only open would truncate.
    // ExistingOnly stops the open from creating the file if it disappears after the check above.
    return file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::ExistingOnly);
  }

  QString Settings::filePath() const { return *m_filePath; }

  QVariant Settings::value(const QString& key, const QVariant& defaultValue) const
  {
    // The current name wins; the deprecated one is looked up only when the current one is absent,
    // and only for keys that start with "sql/".
    QVariant found = m_ini->value(key);
    if (!found.isValid() && key.startsWith(QLatin1String("sql/")))
    {
      // 4 is the length of "sql/", so "sql/host" becomes "tessary-connect-sql/host".
      const QString oldKey = s_deprecatedSqlPrefix + key.mid(4);
      found = m_ini->value(oldKey);
      if (found.isValid())
      {
        Torvik::Trace::warning(
          "Server configuration file %s uses deprecated key name '%s'. Please use the new name '%s' instead",
          m_filePath->toUtf8().constData(), oldKey.toUtf8().constData(), key.toUtf8().constData());
      }
    }
    // A found value is turned into text whatever type the document or a setter stored, so the
    // typed readers have one form to parse. The default is returned as it was passed, and an
    // invalid one stays invalid.
    if (found.isValid())
      return found.toString();
    return defaultValue;
  }

  // The key is written exactly as given. Once a "sql/" key has been written, `value` finds it
  // first and no longer consults the deprecated twin.
  void Settings::setValue(const QString& key, const QVariant& value) { m_ini->setValue(key, value); }

  // Typed access. Getters read through `value`, setters write the INI
  // document directly (so they never write the deprecated names).
  namespace
  {
    // A short-lived view that the getters build on the spot. It keeps a reference, so it must not
    // outlive the settings object it reads.
    struct Access
    {
      const Settings& settings;
      QString text(const char* key, const QString& def = QString()) const
      {
        return settings.value(QLatin1String(key), def).toString();
      }
      bool flag(const char* key, bool def) const
      {
        // An invalid variant as the default tells an absent key from one that is present but
        // empty; `number` and `real` use the same device.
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
        // The default covers an absent key only. Text that is present but does not parse as a
        // 32-bit integer gives 0: " 443 " reads as 443, while "abc", "12.5" and "3000000000" read
        // as 0. Getters for which 0 would be wrong must handle it themselves, as `clampLimit` and
        // `passwordThreadCount` do.
        return ok ? n : 0;
      }
      double real(const char* key, double def) const
      {
        const QVariant v = settings.value(QLatin1String(key), QVariant());
        if (!v.isValid())
          return def;
        bool ok = false;
        const double d = QLocale::c().toDouble(v.toString().trimmed(), &ok);
        // Same rule as for integers: unreadable text gives 0.0 and not the default.
        return ok ? d : 0.0;
      }
    };
  } // namespace

  // The keys of the table: their texts (Keys::getter) and defaults
  // (Defaults::getter()), the getters and setters of the plain rows.
  namespace
  {
    // The default of a row whose hand-written getter derives it.
    struct ComputedDefault
    {};
    // Stands in the default column of rows whose getter works out its own default. It has no
    // conversion to a number or text, so using it as a real default does not compile.
    constexpr ComputedDefault Computed{};

    namespace Keys
    {
#define TANDEL_KEY_TEXT(Kind, Type, getter, setter, key, def, share)                                                   \
  [[maybe_unused]] constexpr const char* getter = key;
      // Expands the table once into constants named after the getters, so the hand-written getters
      // below take their key text from the same row as everything else. The attribute avoids
      // warnings for constants that are not referenced by name.
      TANDEL_SETTINGS_KEYS(TANDEL_KEY_TEXT)
#undef TANDEL_KEY_TEXT
    } // namespace Keys

    namespace Defaults
    {
// The `auto` return type lets one macro serve defaults of every type in the table, including the
// `Computed` marker.
#define TANDEL_KEY_DEFAULT(Kind, Type, getter, setter, key, def, share)                                                \
  [[maybe_unused]] inline auto getter() { return def; }
      TANDEL_SETTINGS_KEYS(TANDEL_KEY_DEFAULT)
#undef TANDEL_KEY_DEFAULT
    } // namespace Defaults

    // Writes the two words that `textToBool` reads back as the same value.
    QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

    // The texts of the shared configuration.
    QByteArray sharedText(bool value) { return value ? QByteArray("true") : QByteArray("false"); }
    // In `sharedConfig` the return type of a row's getter selects among these overloads, so a
    // row's type decides how its value is spelled for the clients.
    QByteArray sharedText(int32_t value) { return QByteArray::number(value); }
    QByteArray sharedText(float value) { return floatText(value); }
    QByteArray sharedText(const QString& value) { return value.toUtf8(); }
    QByteArray sharedText(const QUrl& value) { return value.toString().toUtf8(); }
  } // namespace

// One macro for each value of the table's Kind column. The getter reads through `Access`, and so
// through `value` with its fallback; the setter writes to the document under the current key.
#define TANDEL_DEFINE_Text(getter, setter, key)                                                                        \
  QString Settings::getter() const { return Access{*this}.text(key, Defaults::getter()); }                             \
  void Settings::setter(const QString& v) { m_ini->setValue(QLatin1String(key), v); }
// Defines no setter; a row of this kind changes through `setValue` or through code such as
// `initSelfSignedCertFilenames`.
#define TANDEL_DEFINE_TextReadOnly(getter, setter, key)                                                                \
  QString Settings::getter() const { return Access{*this}.text(key, Defaults::getter()); }
#define TANDEL_DEFINE_Bool(getter, setter, key)                                                                        \
  bool Settings::getter() const { return Access{*this}.flag(key, Defaults::getter()); }                                \
  void Settings::setter(bool v) { m_ini->setValue(QLatin1String(key), boolText(v)); }
#define TANDEL_DEFINE_Int(getter, setter, key)                                                                         \
  int32_t Settings::getter() const { return Access{*this}.number(key, Defaults::getter()); }                           \
  void Settings::setter(int32_t v) { m_ini->setValue(QLatin1String(key), QString::number(v)); }
#define TANDEL_DEFINE_Double(getter, setter, key)                                                                      \
  double Settings::getter() const { return Access{*this}.real(key, Defaults::getter()); }                              \
  void Settings::setter(double v) { m_ini->setValue(QLatin1String(key), doubleText(v)); }
// Expands to nothing: the accessors of such a row are written by hand below. A declared accessor
// left undefined shows up only as a link error where it is used.
#define TANDEL_DEFINE_Custom(getter, setter, key)
// Pastes the Kind onto the macro name, so a new Kind in the table needs a matching macro above
// this line, or the expansion fails to compile.
#define TANDEL_DEFINE_KEY(Kind, Type, getter, setter, key, def, share) TANDEL_DEFINE_##Kind(getter, setter, key)
  TANDEL_SETTINGS_KEYS(TANDEL_DEFINE_KEY)
#undef TANDEL_DEFINE_KEY
#undef TANDEL_DEFINE_Text
#undef TANDEL_DEFINE_TextReadOnly
#undef TANDEL_DEFINE_Bool
#undef TANDEL_DEFINE_Int
#undef TANDEL_DEFINE_Double
#undef TANDEL_DEFINE_Custom

  // system
  QString Settings::root() const { return Access{*this}.text(Keys::root, programDataTessary()); }

  void Settings::setRoot(const QString& root)
  {
    m_ini->setValue(QLatin1String(Keys::root), root);
    // The cached id belongs to the old root's file. Clearing it makes the next `serverId` call
    // read or create the id under the new root; writing the key through `setValue` would leave the
    // old id cached.
    m_serverId->clear();
  }

  QString Settings::serverId()
  {
    // The id is fetched on first use and then kept, which is why this getter is not const: the
    // first call may read the id file or create it.
    if (m_serverId->isEmpty())
      initServerId();
    return *m_serverId;
  }

  void Settings::initServerId()
  {
    // Three outcomes lead on from here: a well-formed id in the file is adopted; a missing file
    // gets a new id without an error being logged; an unreadable or malformed one is logged and
    // then also replaced by a new id.
    const QString fileName = root() + QStringLiteral("/server/id");
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly))
    {
      // Reads at most 512 bytes, and the trim removes the newline that the write at the end of
      // this method adds.
      const QString text = QString::fromLocal8Bit(file.read(512).trimmed());
      // Accepts lower-case hexadecimal in groups of 8-4-4-4-12 with nothing around it. An id with
      // upper-case letters does not match and is replaced by a new one.
      static const QRegularExpression pattern(
        QStringLiteral("^([a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})$"));
      const QRegularExpressionMatch match = pattern.match(text);
      if (match.hasMatch())
      {
        *m_serverId = match.captured(1);
        return;
      }
      Torvik::Trace::error("Failed to parse server id from %s", fileName.toUtf8().constData());
      // Closed here because the same path is opened again below for writing.
      file.close();
    }
    else if (file.exists())
    {
      Torvik::Trace::error("Failed to open %s for reading: %s", fileName.toUtf8().constData(),
                           file.errorString().toUtf8().constData());
    }

    // Creates missing parent folders and succeeds when they already exist. A failure is not
    // reported here but surfaces when the file is opened below.
    QDir().mkpath(root() + QStringLiteral("/server"));
    *m_serverId = QString::fromLatin1(generateUuid());
    QFile out(fileName);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    {
      Torvik::Trace::error("Failed to open %s for writing: %s", fileName.toUtf8().constData(),
                           out.errorString().toUtf8().constData());
      // The new id is already set, so this object goes on using it. As it was not stored, the next
      // process will not find it and will generate another.
      return;
    }
    out.write(m_serverId->toLocal8Bit() + '\n');
  }

  QString Settings::assetDir() const
  {
    // The engine server's default asset folder.
    return Access{*this}.text(Keys::assetDir, programDataTessary() + QStringLiteral("/assets"));
  }

  void Settings::setAssetDir(const QString& dir) { m_ini->setValue(QLatin1String(Keys::assetDir), dir); }

  int32_t Settings::bgThreadCount() const
  {
    const int usable = Torvik::Thread::usableProcessorCount();
    // The floor of 4 applies to the default only: 2 usable processors give 4, 16 give 16, while a
    // configured 1 is returned as 1.
    return Access{*this}.number(Keys::bgThreadCount, usable > 4 ? usable : 4);
  }

  void Settings::setBgThreadCount(int32_t count)
  {
    m_ini->setValue(QLatin1String(Keys::bgThreadCount), QString::number(count));
  }


  QUrl Settings::sanitizeUrl(const QUrl& url)
  {
    // `StripTrailingSlash` keeps a path that is nothing but "/", so that last slash is chopped
    // separately below. `acsUrl` relies on this when it appends a path starting with "/";
    // otherwise the result would have two slashes.
    QString text = url.adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash).toString();
    if (text.endsWith(QLatin1Char('/')))
      text.chop(1);
    return QUrl(text, QUrl::TolerantMode);
  }

  QUrl Settings::externalURL() const
  {
    const QString configured = Access{*this}.text(Keys::externalURL);
    if (configured.isEmpty())
      return defaultExternalURL();
    // `fromUserInput` accepts text without a scheme, such as a bare host with a port, and supplies
    // http. The stored text is left as it is; the cleaning happens on each read.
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
    // Only the host is fixed for the process; scheme and port are read at each call and follow
    // later setter calls. With TLS on and no port configured, the result is https, the host name
    // and port 443.
    return QUrl(QStringLiteral("%1//%2:%3")
                  .arg(isSslAccessEnabled() ? QStringLiteral("https:") : QStringLiteral("http:"), host)
                  .arg(reverseProxyPort()),
                QUrl::TolerantMode);
  }

  void Settings::setExternalURL(const QUrl& url)
  {
    m_ini->setValue(QLatin1String(Keys::externalURL), sanitizeUrl(url).toString());
  }

  bool Settings::isHttpRedirectEnabled() const
  {
    // By default the redirect is on only when there is TLS to redirect to and the two ports
    // differ, since one port cannot serve both. With TLS on, ports 443 and 80 give on, while 443
    // and 443 give off. A configured value overrides this without the port check.
    const bool def = isSslAccessEnabled() && reverseProxyPort() != httpRedirectPort();
    return Access{*this}.flag(Keys::isHttpRedirectEnabled, def);
  }

  void Settings::setHttpRedirectEnabled(bool enabled)
  {
    m_ini->setValue(QLatin1String(Keys::isHttpRedirectEnabled), boolText(enabled));
  }


  int32_t Settings::reverseProxyPort() const
  {
    // The default follows the TLS switch, so turning TLS off moves an unconfigured port from 443
    // to 80, and with it the default external url.
    return Access{*this}.number(Keys::reverseProxyPort, isSslAccessEnabled() ? 443 : 80);
  }

  void Settings::setReverseProxyPort(int32_t port)
  {
    m_ini->setValue(QLatin1String(Keys::reverseProxyPort), QString::number(port));
  }

  bool Settings::isSslAccessEnabled() const
  {
    // "ssl/enabled" is the older name; it only serves as the default.
    const Access access{*this};
    // The inner read supplies the default of the outer one: the current key decides if present,
    // then the older name, and with both absent TLS is on.
    return access.flag(Keys::isSslAccessEnabled, access.flag("ssl/enabled", true));
  }

  void Settings::setSslAccessEnabled(bool enabled)
  {
    m_ini->setValue(QLatin1String(Keys::isSslAccessEnabled), boolText(enabled));
  }


  QString Settings::mipmapCacheDir() const
  {
    // An empty text counts as not configured here, so clearing the key brings back the folder
    // under the cache root.
    const QString configured = Access{*this}.text(Keys::mipmapCacheDir);
    if (!configured.isEmpty())
      return configured;
    return QStringLiteral("%1/server-mipmaps.0").arg(Torvik::CacheManager::instance()->cacheRoot());
  }

  void Settings::setMipmapCacheDir(const QString& dir) { m_ini->setValue(QLatin1String(Keys::mipmapCacheDir), dir); }

  uint64_t Settings::mipmapCacheSizeMB() const
  {
    // Parsed here because `Access::number` is limited to 32 bits and would turn a larger size into
    // 0. As there, an absent key gives the default and unreadable text gives 0.
    const QVariant v = value(QLatin1String(Keys::mipmapCacheSizeMB), QVariant());
    if (!v.isValid())
      return Defaults::mipmapCacheSizeMB();
    bool ok = false;
    const qulonglong n = v.toString().trimmed().toULongLong(&ok);
    return ok ? n : 0;
  }

  void Settings::setMipmapCacheSizeMB(uint64_t size)
  {
    m_ini->setValue(QLatin1String(Keys::mipmapCacheSizeMB), QString::number(qulonglong(size)));
  }

  int64_t Settings::maxBufferedBytesTotal() const
  {
    const QVariant v = value(QLatin1String(Keys::maxBufferedBytesTotal), QVariant());
    if (!v.isValid())
      return Defaults::maxBufferedBytesTotal();
    bool ok = false;
    // For this key 0 or less means no bound, so turning unreadable text into 0 would lift the
    // limit. "5 GB" therefore keeps the default, while an explicit "0" or "-1" passes through.
    const qlonglong n = v.toString().trimmed().toLongLong(&ok);
    // A budget that does not parse keeps the default rather than none.
    return ok ? int64_t(n) : Defaults::maxBufferedBytesTotal();
  }

  void Settings::setMaxBufferedBytesTotal(int64_t bytes)
  {
    m_ini->setValue(QLatin1String(Keys::maxBufferedBytesTotal), QString::number(qlonglong(bytes)));
  }

  // tcp

  // rest-api

  // reverse-proxy

  QUrl Settings::dashboardURL() const
  {
    return QUrl(Access{*this}.text(Keys::dashboardURL, QStringLiteral("http://127.0.0.1:5805")), QUrl::TolerantMode);
  }

  void Settings::setDashboardURL(const QUrl& url)
  {
    m_ini->setValue(QLatin1String(Keys::dashboardURL), url.toString());
  }

  // certificates

  QSslConfiguration Settings::sslConfiguration() const
  {
    // Returned on every failure below, so a caller sees either a complete configuration or a null
    // one. An unset file name is logged at debug level, since TLS files may simply not be
    // configured; a named file that fails is an error.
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
    // Reads every certificate in the file, so it may hold intermediates too. The server's own
    // certificate must come first, because Qt takes the head of the chain as the local
    // certificate.
    QList<QSslCertificate> chain = QSslCertificate::fromDevice(&certFile, QSsl::Pem);
    // An RSA key, or an EC key (the self-signed default's).
    const QByteArray keyPem = keyFile.readAll();
    // Qt must be told the key's algorithm and yields a null key when it does not fit, so RSA is
    // tried first and then EC. Both attempts use the bytes read once above, as the device is at
    // its end by then.
    QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (key.isNull())
      key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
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
    // A missing name is acceptable, but a named chain file must exist, open and hold at least one
    // certificate. Otherwise the whole configuration is refused instead of serving a shorter chain
    // than was asked for.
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
        // Chain files often repeat the server's certificate. A chain of [server] plus a file with
        // [server, intermediate] becomes [server, intermediate], with the order kept.
        if (!chain.contains(cert))
          chain << cert;
      }
    }
    QSslConfiguration config;
    config.setLocalCertificateChain(chain);
    Torvik::Trace::info("Serving a TLS certificate chain of %d certificate(s) from \"%s\"", int(chain.size()),
                        certName.toUtf8().constData());
    // This is the server side: it does not ask the connecting clients for certificates.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setPrivateKey(key);
    // SSL 3 and TLS 1.0/1.1 are broken; serve TLS 1.2 and later only.
    config.setProtocol(QSsl::TlsV1_2OrLater);
    return config;
  }

  void Settings::initSelfSignedCertFilenames()
  {
    // Sets only the two names, in memory; it creates no files and does not save. The names come
    // from the current external url and root, so set those first: a later change does not rename
    // anything. `toAce` turns an international host name into its ASCII form.
    const QString host = QString::fromLatin1(QUrl::toAce(externalURL().host()));
    const QString base = root() + QStringLiteral("/server/certificates/") +
                         Torvik::FileUtils::cleanFilename(host, QStringLiteral("-"), 256);
    m_ini->setValue(QLatin1String(Keys::sslCertificateKeyFile), base + QStringLiteral(".key.pem"));
    m_ini->setValue(QLatin1String(Keys::sslCertificateFile), base + QStringLiteral(".cert.pem"));
  }

  // sql

  QStringList Settings::sqlDocumentTypes() const
  {
    // Empty entries are dropped, so "a,,b" gives two types. Spaces are not trimmed: "a, b" gives
    // "a" and " b".
    return Access{*this}.text(Keys::sqlDocumentTypes).split(QLatin1Char(','), Qt::SkipEmptyParts);
  }

  void Settings::setSqlDocumentTypes(const QStringList& types)
  {
    m_ini->setValue(QLatin1String(Keys::sqlDocumentTypes), types.join(QLatin1Char(',')));
  }

  // json-storage

  QString Settings::jsonStorageRootDir() const
  {
    return Access{*this}.text(Keys::jsonStorageRootDir, Torvik::PlatformUtils::getModuleUserDataPath(nullptr, false) +
                                                          QStringLiteral("zorv-tessary-server/json-storage"));
  }

  void Settings::setJsonStorageRootDir(const QString& dir)
  {
    m_ini->setValue(QLatin1String(Keys::jsonStorageRootDir), dir);
  }

  // document-types
  QStringList Settings::documentTypeDirectories() const
  {
    return Access{*this}
      .text(Keys::documentTypeDirectories, QStringLiteral("wideshare:server"))
      .split(QLatin1Char(';'), Qt::SkipEmptyParts);
  }

  void Settings::setDocumentTypeDirectory(const QString& directories)
  {
    // Takes the whole list as one text already joined with ";", the separator that the getter
    // splits on, unlike the list setters that join for the caller.
    m_ini->setValue(QLatin1String(Keys::documentTypeDirectories), directories);
  }

  // backup

  // authentication

  QStringList Settings::whiteListDomains() const
  {
    // Accepts commas, spaces and line breaks in any mix, so "one, two three" gives three entries.
    // The expression is static so that it is compiled once.
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    return Access{*this}.text(Keys::whiteListDomains, QStringLiteral("*")).split(separators, Qt::SkipEmptyParts);
  }

  void Settings::setWhiteListDomains(const QStringList& domains)
  {
    // `simplified` folds tabs and line breaks into single spaces, so removing the spaces
    // afterwards clears all whitespace: {" a ", "b"} is stored as "a,b".
    QString text = domains.join(QLatin1Char(',')).simplified();
    text.remove(QLatin1Char(' '));
    m_ini->setValue(QLatin1String(Keys::whiteListDomains), text);
  }

  int32_t Settings::passwordThreadCount() const
  {
    // An absent key, unreadable text and an explicit 0 all arrive as 0, and negative values fail
    // the same test, so each of them gets the computed count.
    const int32_t count = Access{*this}.number(Keys::passwordThreadCount, 0);
    return count >= 1 ? count : PasswordExecutor::defaultThreadCount();
  }

  void Settings::setPasswordThreadCount(int32_t count)
  {
    m_ini->setValue(QLatin1String(Keys::passwordThreadCount), QString::number(count));
  }

  // password-security

  int32_t Settings::passwordHashTimeCost()
  {
    return Access{*this}.number(Keys::passwordHashTimeCost, Defaults::passwordHashTimeCost());
  }

  void Settings::setPasswordHashTimeCost(int32_t value)
  {
    m_ini->setValue(QLatin1String(Keys::passwordHashTimeCost), QString::number(value));
  }

  PasswordComplexity Settings::passwordComplexity() const
  {
    // Gathers the separate rules into a plain value; setters called afterwards do not change an
    // object already returned.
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
    const QString configured = Access{*this}.text(Keys::acsUrl);
    if (!configured.isEmpty())
      return configured;
    QUrl url = externalURL();
    // The path is taken fully decoded and set again in decoded mode, so escapes are made once:
    // "/a%20b" is read as "/a b" and encoded back, where mixing the modes could turn "%" into
    // "%25".
    url.setPath(url.path(QUrl::FullyDecoded) + QStringLiteral("/users/login/saml/callback"), QUrl::DecodedMode);
    return url.toString();
  }


  QString Settings::idpCertPem() const
  {
    // An empty result means either that no file is configured or that it could not be opened; only
    // the second case is logged. The content is returned as read, without being parsed.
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


  // mail

  // smtp

  Settings::SMTPSecurity Settings::smtpSecurityFromString(const QString& text)
  {
    // Matching ignores case but does not trim. An empty text means the same as "none".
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
    // Reached only by a value outside the enumerators, for instance one cast from an integer. The
    // switch has no default label, so compilers can warn when a new enumerator is left out.
    return QString();
  }

  Settings::SMTPSecurity Settings::smtpSecurity() const
  {
    // The default passes through its text form so that configured and default values take the same
    // parsing path.
    const QString def = smtpSecurityToString(Defaults::smtpSecurity());
    return smtpSecurityFromString(Access{*this}.text(Keys::smtpSecurity, def));
  }

  void Settings::setSmtpSecurity(SMTPSecurity security)
  {
    m_ini->setValue(QLatin1String(Keys::smtpSecurity), smtpSecurityToString(security));
  }

  // errors

  // pdf, video-streaming, widget

  float Settings::autoPinWidgetAfter() const
  {
    return float(Access{*this}.real(Keys::autoPinWidgetAfter, Defaults::autoPinWidgetAfter()));
  }

  // sync
  namespace
  {
    constexpr int32_t SyncMaxValueBytesLimit = 100'000'000;
    constexpr int32_t SyncMaxVectorElementsLimit = 10'000'000;

    // Values below 1 mean "use the default", which also catches the 0 that `Access::number` gives
    // for unreadable text; larger ones are cut to `upper`. With an upper limit of 100,000,000, a
    // value of 0 gives the default and 200,000,000 gives 100,000,000. The default itself is not
    // cut, so it must lie within the limit.
    int32_t clampLimit(int32_t value, int32_t defaultValue, int32_t upper)
    {
      if (value < 1)
        return defaultValue;
      return std::min(value, upper);
    }
  } // namespace

  int32_t Settings::syncMaxValueBytes() const
  {
    const int32_t def = Defaults::syncMaxValueBytes();
    return clampLimit(Access{*this}.number(Keys::syncMaxValueBytes, def), def, SyncMaxValueBytesLimit);
  }

  void Settings::setSyncMaxValueBytes(int32_t bytes)
  {
    m_ini->setValue(QLatin1String(Keys::syncMaxValueBytes), QString::number(bytes));
  }

  int32_t Settings::syncMaxVectorElements() const
  {
    const int32_t def = Defaults::syncMaxVectorElements();
    return clampLimit(Access{*this}.number(Keys::syncMaxVectorElements, def), def, SyncMaxVectorElementsLimit);
  }

  void Settings::setSyncMaxVectorElements(int32_t count)
  {
    m_ini->setValue(QLatin1String(Keys::syncMaxVectorElements), QString::number(count));
  }

  int32_t Settings::syncMaxTransactionActions() const
  {
    const int32_t def = Defaults::syncMaxTransactionActions();
    // This upper limit cuts nothing, so only the lower rule works here. "5000000000" does not fit
    // 32 bits, reads as 0 and so gives the default.
    return clampLimit(Access{*this}.number(Keys::syncMaxTransactionActions, def), def, INT32_MAX);
  }

  void Settings::setSyncMaxTransactionActions(int32_t count)
  {
    m_ini->setValue(QLatin1String(Keys::syncMaxTransactionActions), QString::number(count));
  }

  QMap<QByteArray, QByteArray> Settings::sharedConfig() const
  {
    QMap<QByteArray, QByteArray> config;
// Calls the getter instead of reading the document, so clients receive the effective value, with
// defaults and limits applied, even for a key that the file lacks.
#define TANDEL_SHARE_Shared(getter, key) config[key] = sharedText(getter());
// Rows marked Local expand to nothing and stay on the server. The table's share column alone
// decides what is sent, so a row that holds a secret must be Local.
#define TANDEL_SHARE_Local(getter, key)
#define TANDEL_SHARE_KEY(Kind, Type, getter, setter, key, def, share) TANDEL_SHARE_##share(getter, key)
    TANDEL_SETTINGS_KEYS(TANDEL_SHARE_KEY)
#undef TANDEL_SHARE_KEY
#undef TANDEL_SHARE_Shared
#undef TANDEL_SHARE_Local
    return config;
  }
} // namespace Tandel
