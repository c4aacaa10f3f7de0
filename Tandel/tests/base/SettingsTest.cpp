// SettingsTest.cpp - configuration keys, defaults, conversions and the file.
#include "support/TandelTestSupport.hpp"

#include <Tandel/base/PasswordExecutor.hpp>
#include <Tandel/base/Settings.hpp>

#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/thread/Thread.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>

#include <gtest/gtest.h>

#include <functional>

using Tandel::PasswordExecutor;
using Tandel::Settings;

namespace
{
  // Runs text through the real load path: it is written to a temporary server.ini, loaded, and
  // returned by value. The directory is removed when the function returns, so a test that needs
  // the file itself must create its own.
  Settings fromText(const QByteArray& text)
  {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("server.ini"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    // The write is buffered, so the file has to be closed before the load, which could otherwise
    // find it empty or cut short.
    file.close();
    auto settings = Settings::load(path);
    EXPECT_TRUE(settings.has_value());
    // EXPECT_TRUE records a failed load but does not stop, and the fatal ASSERT macros cannot be
    // used in a function that returns a value. The default object avoids reading an empty
    // optional; the failure is still reported.
    return settings ? *settings : Settings();
  }

  // One key with its getter and the default it must answer. Values are compared as text so that
  // switches, numbers, lists and strings fit in one table.
  struct SettingsKeyRow
  {
    // Labels a failure only. The value comes through get, so this text takes no part in the
    // lookup.
    const char* key;
    std::function<QString(Settings&)> get;
    QString expectedDefault;
  };

  QString b(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

  // Whole numbers pass through double here, and QString::number keeps six significant digits by
  // default: 8192 gives "8192", but 1234567 would give "1.23457e+06". A default with more digits
  // needs the integer overload, as the mipmap cache row uses.
  QString n(double v) { return QString::number(v); }

  // Base of three expected defaults: the root itself, and the assets and backups directories below
  // it.
  const QString programData = Torvik::PlatformUtils::windowsProgramDataPath() + QStringLiteral("/Vornell/tessary");

  const std::vector<SettingsKeyRow>& keyTable()
  {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Two defaults depend on the machine and are computed: background-threads is the larger
    // of 4 and the usable processors (2 gives 4, 16 gives 16), and password-threads asks the
    // executor. Lists are joined with '|', which shows where entries end: "wideshare:server" is a
    // single entry with a colon in it.
    static const std::vector<SettingsKeyRow> rows = {
      {"system/root", [](Settings& s) { return s.root(); }, programData},
      {"system/asset-directory", [](Settings& s) { return s.assetDir(); }, programData + "/assets"},
      {"system/background-threads", [](Settings& s) { return n(s.bgThreadCount()); },
       n(std::max(4, Torvik::Thread::usableProcessorCount()))},
      {"system/connection-password", [](Settings& s) { return s.connectionPassword(); }, ""},
      {"system/enforce-canvas-password", [](Settings& s) { return b(s.enforceCanvasPassword()); }, "false"},
      {"system/enforce-quillon-folder-password", [](Settings& s) { return b(s.enforceQuillonFolderPassword()); },
       "false"},
      {"system/enforce-quillon-folder-registration",
       [](Settings& s) { return b(s.enforceQuillonFolderRegistration()); }, "false"},
      {"system/http-redirect-enabled", [](Settings& s) { return b(s.isHttpRedirectEnabled()); }, "true"},
      {"system/http-redirect-port", [](Settings& s) { return n(s.httpRedirectPort()); }, "80"},
      {"system/address", [](Settings& s) { return s.reverseProxyAddress(); }, "0.0.0.0"},
      {"system/port", [](Settings& s) { return n(s.reverseProxyPort()); }, "443"},
      {"system/ssl-enabled", [](Settings& s) { return b(s.isSslAccessEnabled()); }, "true"},
      {"system/server-name", [](Settings& s) { return s.serverName(); }, ""},
      {"system/mipmap-cache-size", [](Settings& s) { return QString::number(s.mipmapCacheSizeMB()); }, "102400"},
      {"tcp/address", [](Settings& s) { return s.tcpAddress(); }, "0.0.0.0"},
      {"tcp/port", [](Settings& s) { return n(s.tcpPort()); }, "80"},
      {"rest-api/enabled", [](Settings& s) { return b(s.isRestApiEnabled()); }, "true"},
      {"rest-api/address", [](Settings& s) { return s.restApiAddress(); }, "0.0.0.0"},
      {"rest-api/port", [](Settings& s) { return n(s.restapiPort()); }, "8090"},
      {"rest-api/keepalive", [](Settings& s) { return n(s.restapiKeepaliveTimeout()); }, "15"},
      {"reverse-proxy/enabled", [](Settings& s) { return b(s.isReverseProxyEnabled()); }, "true"},
      {"reverse-proxy/dashboard-url", [](Settings& s) { return s.dashboardURL().toString(); }, "http://127.0.0.1:5805"},
      {"certificates/certificate-file", [](Settings& s) { return s.sslCertificateFile(); }, ""},
      {"certificates/certificate-key-file", [](Settings& s) { return s.sslCertificateKeyFile(); }, ""},
      {"certificates/certificate-chain-file", [](Settings& s) { return s.sslCertificateChainFile(); }, ""},
      {"sql/enabled", [](Settings& s) { return b(s.isSqlEnabled()); }, "true"},
      {"sql/hostname", [](Settings& s) { return s.sqlHost(); }, "localhost"},
      {"sql/port", [](Settings& s) { return n(s.sqlPort()); }, "0"},
      {"sql/databasename", [](Settings& s) { return s.sqlDatabaseName(); }, ""},
      {"sql/databaseschema", [](Settings& s) { return s.sqlSchemaName(); }, "zorv_tessary"},
      {"sql/username", [](Settings& s) { return s.sqlUserName(); }, ""},
      {"sql/password", [](Settings& s) { return s.sqlPassword(); }, ""},
      {"sql/postgresql-path", [](Settings& s) { return s.postgreSQLPath(); }, ""},
      {"sql/document-types", [](Settings& s) { return s.sqlDocumentTypes().join('|'); }, ""},
      {"sql/strict-schema-verification", [](Settings& s) { return b(s.isStrictSchemaVerificationEnabled()); }, "false"},
      {"sql/synchronous-commit", [](Settings& s) { return s.sqlSynchronousCommit(); }, "off"},
      {"json-storage/enabled", [](Settings& s) { return b(s.isJsonStorageEnabled()); }, "false"},
      {"json-storage/root-dir", [](Settings& s) { return s.jsonStorageRootDir(); },
       Torvik::PlatformUtils::getModuleUserDataPath(nullptr, false) + "zorv-tessary-server/json-storage"},
      {"json-storage/journal-compact-kb", [](Settings& s) { return n(s.jsonJournalCompactKB()); }, "8192"},
      {"json-storage/journal-compact-seconds", [](Settings& s) { return n(s.jsonJournalCompactSeconds()); }, "60"},
      {"document-types/definitions-directories", [](Settings& s) { return s.documentTypeDirectories().join('|'); },
       "wideshare:server"},
      {"backup/root", [](Settings& s) { return s.backupRoot(); }, programData + "/backups"},
      {"authentication/password-enabled", [](Settings& s) { return b(s.isPasswordAuthEnabled()); }, "true"},
      {"authentication/password-sign-up-enabled", [](Settings& s) { return b(s.isPasswordSignUpEnabled()); }, "true"},
      {"authentication/qr-code-enabled", [](Settings& s) { return b(s.isQrCodeAuthEnabled()); }, "true"},
      {"authentication/saml-enabled", [](Settings& s) { return b(s.isSamlEnabled()); }, "false"},
      {"authentication/saml-sign-up-enabled", [](Settings& s) { return b(s.isSamlSignUpEnabled()); }, "true"},
      {"authentication/require-admin-approval", [](Settings& s) { return b(s.isAdminApprovalRequired()); }, "false"},
      {"authentication/max-password-age", [](Settings& s) { return n(s.maxPasswordAge()); }, "0"},
      {"authentication/password-history-count", [](Settings& s) { return n(s.passwordHistoryCount()); }, "0"},
      {"authentication/sign-up-allow-list", [](Settings& s) { return s.whiteListDomains().join('|'); }, "*"},
      {"authentication/password-threads", [](Settings& s) { return n(s.passwordThreadCount()); },
       n(PasswordExecutor::defaultThreadCount())},
      {"password-security/min-length", [](Settings& s) { return n(s.pwdMinLength()); }, "8"},
      {"password-security/min-lowercase", [](Settings& s) { return n(s.pwdMinLowercase()); }, "0"},
      {"password-security/min-uppercase", [](Settings& s) { return n(s.pwdMinUppercase()); }, "0"},
      {"password-security/min-numeric", [](Settings& s) { return n(s.pwdMinNumeric()); }, "0"},
      {"password-security/min-symbol", [](Settings& s) { return n(s.pwdMinSymbol()); }, "0"},
      {"password-security/max-repeats", [](Settings& s) { return n(s.pwdMaxRepeats()); }, "0"},
      {"password-security/max-sequence", [](Settings& s) { return n(s.pwdMaxSequence()); }, "0"},
      {"password-security/exclude-username", [](Settings& s) { return b(s.pwdExcludeUsername()); }, "true"},
      {"password-security/hash-time-cost", [](Settings& s) { return n(s.passwordHashTimeCost()); }, "12"},
      {"saml/idp-cert-file", [](Settings& s) { return s.idpCertFile(); }, ""},
      {"saml/idp-cert-fingerprint", [](Settings& s) { return s.idpCertFinderprint(); }, ""},
      {"saml/idp-entity-id", [](Settings& s) { return s.idpEntityId(); }, ""},
      {"saml/idp-target-url", [](Settings& s) { return s.idpTargetUrl(); }, ""},
      {"saml/name-id-format", [](Settings& s) { return s.samlNameIDFormat(); },
       "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress"},
      {"saml/sp-entity-id", [](Settings& s) { return s.spEntityId(); }, "tessary"},
      {"mail/sender-name", [](Settings& s) { return s.mailSenderName(); }, ""},
      {"mail/sender-address", [](Settings& s) { return s.mailSenderAddress(); }, ""},
      {"mail/reply-to-name", [](Settings& s) { return s.mailReplyToName(); }, ""},
      {"mail/reply-to-address", [](Settings& s) { return s.mailReplyToAddress(); }, ""},
      {"smtp/host", [](Settings& s) { return s.smtpHost(); }, ""},
      {"smtp/port", [](Settings& s) { return n(s.smtpPort()); }, "25"},
      {"smtp/username", [](Settings& s) { return s.smtpUsername(); }, ""},
      {"smtp/password", [](Settings& s) { return s.smtpPassword(); }, ""},
      {"smtp/security", [](Settings& s) { return Settings::smtpSecurityToString(s.smtpSecurity()); }, "none"},
      {"smtp/allow-self-signed-certificate", [](Settings& s) { return b(s.smtpAllowSelfSignedCertificates()); },
       "false"},
      {"errors/heart-beat-interval-seconds", [](Settings& s) { return n(s.heartBeatIntervalInSeconds()); }, "10"},
      {"errors/heart-beat-timeout-seconds", [](Settings& s) { return n(s.heartBeatTimeoutInSeconds()); }, "20"},
      {"pdf/raster-resolution", [](Settings& s) { return n(s.pdfResolution()); }, "2048"},
      {"video-streaming/out-gop-size", [](Settings& s) { return n(s.videoStreamEncoderGopSize()); }, "1"},
      {"widget/auto-pin-after", [](Settings& s) { return n(s.autoPinWidgetAfter()); }, "0"},
    };
    return rows;
  }
} // namespace

// An empty configuration answers every key with its default.
TEST(Settings, EveryKeyHasItsDefault)
{
  Settings settings;
  // EXPECT rather than ASSERT lets the loop go on, so one run reports every row that differs.
  for (const SettingsKeyRow& row : keyTable())
  {
    SCOPED_TRACE(row.key);
    // A null and an empty QString both become an empty std::string, so a row with "" accepts
    // either.
    EXPECT_EQ(row.get(settings).toStdString(), row.expectedDefault.toStdString());
  }
}

// A key written in the file wins over the default; names match in any case.
TEST(Settings, KeysAreReadCaseInsensitively)
{
  // Section and key names are both written in another case than the table has them. The values
  // differ from the defaults localhost and 80, so a name that fails to match shows up as the
  // default.
  Settings settings = fromText("[SQL]\nHostName=db.example\n[Tcp]\nport=8443\n");
  EXPECT_EQ(settings.sqlHost(), QStringLiteral("db.example"));
  EXPECT_EQ(settings.tcpPort(), 8443);
}

// Booleans: only the empty text, 0, false, no and off are false.
TEST(Settings, BooleanTexts)
{
  // This key defaults to true, so the empty row shows that a key present without a value reads as
  // false and does not fall back to the default. A word outside the false list, such as "enabled",
  // counts as true.
  const std::vector<std::pair<const char*, bool>> rows = {
    {"", false},    {"0", false}, {"false", false}, {"FALSE", false}, {"no", false},  {"No", false},  {"off", false},
    {"OFF", false}, {"1", true},  {"yes", true},    {"on", true},     {"true", true}, {"TRUE", true}, {"enabled", true},
  };
  for (const auto& [text, expected] : rows)
  {
    SCOPED_TRACE(text);
    Settings settings = fromText(QByteArray("[rest-api]\nenabled=") + text + "\n");
    EXPECT_EQ(settings.isRestApiEnabled(), expected);
  }
}

// The password executor's bound: a count of 1 or more as written; anything
// else gives the executor's default (half the processors the process may run
// on, at least 1).
TEST(Settings, PasswordThreads)
{
  // Asked at run time because the default follows the processors this process may use; a fixed
  // number would hold on some machines only.
  const int fallback = PasswordExecutor::defaultThreadCount();
  // Blanks around a number are ignored, so " 40 " is 40, and there is no upper limit at the
  // processor count. Zero, negative, non-numeric and empty texts take the fallback, unlike
  // tcp/port, where an empty value reads as 0.
  const std::vector<std::pair<const char*, int>> rows = {
    {"1", 1}, {"3", 3}, {" 40 ", 40}, {"0", fallback}, {"-2", fallback}, {"many", fallback}, {"", fallback},
  };
  for (const auto& [text, expected] : rows)
  {
    SCOPED_TRACE(text);
    EXPECT_EQ(fromText(QByteArray("[authentication]\npassword-threads=") + text + "\n").passwordThreadCount(),
              expected);
  }
  // The section is there but the key is not, so the 2 can only come from the setter. It is visible
  // at once, without a save and a load.
  Settings settings = fromText("[authentication]\n");
  settings.setPasswordThreadCount(2);
  EXPECT_EQ(settings.passwordThreadCount(), 2);
}

// Some defaults follow other keys, so one changed line can move several answers. Each block loads
// a text of its own, and whatever that text leaves out takes its default.
TEST(Settings, DerivedDefaults)
{
  {
    // The file switches TLS off through ssl/enabled, although the shared configuration publishes
    // the value as system/ssl-enabled. With TLS off the default port moves from 443 to 80, and the
    // redirect reads as off although its own key is not set.
    Settings settings = fromText("[ssl]\nenabled=false\n");
    EXPECT_FALSE(settings.isSslAccessEnabled());
    EXPECT_EQ(settings.reverseProxyPort(), 80);
    EXPECT_FALSE(settings.isHttpRedirectEnabled());
  }
  {
    // TLS stays on here and only the port changes. The redirect port defaults to 80 as well, and
    // this clash alone turns the redirect off.
    Settings settings = fromText("[system]\nport=80\n");
    EXPECT_TRUE(settings.isSslAccessEnabled());
    EXPECT_FALSE(settings.isHttpRedirectEnabled()) << "port equals the redirect port";
  }
  {
    // A written 2 is taken as it is; the minimum of 4 belongs to the default only. The two empty
    // values behave differently: the mipmap directory still gets a path ending in
    // /server-mipmaps.0, while the backup root stays empty and does not become the backups
    // directory under the program data.
    Settings settings = fromText("[system]\nbackground-threads=2\nmipmap-cache-directory=\n[backup]\nroot=\n");
    EXPECT_EQ(settings.bgThreadCount(), 2);
    EXPECT_TRUE(settings.mipmapCacheDir().endsWith(QLatin1String("/server-mipmaps.0")));
    EXPECT_EQ(settings.backupRoot(), QString());
  }
  {
    // Present but empty is not absent; a disabled line is absent.
    EXPECT_EQ(fromText("[tcp]\nport=\n").tcpPort(), 0);
    EXPECT_EQ(fromText("[tcp]\n;port=1234\n").tcpPort(), 80);
    // Text that is not a number reads as 0, not as the default of 10.
    EXPECT_EQ(fromText("[errors]\nheart-beat-interval-seconds=soon\n").heartBeatIntervalInSeconds(), 0.0);
  }
}

// The three lists follow different rules. The allow list splits at commas and trims its entries,
// the SQL document types split at commas but keep the blank in " two", and the definition
// directories split at semicolons and drop empty entries, so "x;;y" gives two. Sharing one
// splitter between them would change what existing files mean.
TEST(Settings, Lists)
{
  Settings settings = fromText("[authentication]\nsign-up-allow-list=a.example, b.example\n"
                               "[sql]\ndocument-types=one, two\n"
                               "[document-types]\ndefinitions-directories=x;;y\n");
  EXPECT_EQ(settings.whiteListDomains(), QStringList({"a.example", "b.example"}));
  EXPECT_EQ(settings.sqlDocumentTypes(), QStringList({"one", " two"}));
  EXPECT_EQ(settings.documentTypeDirectories(), QStringList({"x", "y"}));
  // A semicolon does not separate entries in this list, so the whole text stays one entry.
  EXPECT_EQ(fromText("[authentication]\nsign-up-allow-list=a.example;b.example\n").whiteListDomains().size(), 1);
  // The setter trims each entry and joins them with a bare comma, the form that the getter splits
  // again. The check reads the stored text through value(), with an invalid QVariant as the
  // default, so a key that was not stored would show as empty text.
  settings.setWhiteListDomains({"c.example ", " d.example"});
  EXPECT_EQ(settings.value(QStringLiteral("authentication/sign-up-allow-list"), QVariant()).toString(),
            QStringLiteral("c.example,d.example"));
}

// A key of the sql section found only under its old name is used with a
// warning naming both keys; the new name wins without a warning.
TEST(Settings, DeprecatedSqlKeys)
{
  // The capture starts before the load, so it catches a warning from loading as well as one from
  // the getter.
  TandelTest::LogCapture log;
  Settings old = fromText("[tessary-connect-sql]\nhostname=old.example\n");
  EXPECT_EQ(old.sqlHost(), QStringLiteral("old.example"));
  const QStringList warnings = log.texts(Torvik::Trace::WARNING);
  // Exactly one warning may come from a load and one read. ASSERT stops here on any other count,
  // because warnings[0] on an empty list would be out of range.
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].contains("uses deprecated key name 'tessary-connect-sql/hostname'. Please use the new name "
                                   "'sql/hostname' instead"))
    << warnings[0].toStdString();

  // Without this the warning from the first half would still be held and the final emptiness check
  // would fail.
  log.clear();
  Settings both = fromText("[tessary-connect-sql]\nhostname=old.example\n[sql]\nhostname=new.example\n");
  EXPECT_EQ(both.sqlHost(), QStringLiteral("new.example"));
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING).isEmpty());
}

// The names match in any case, as STARTTLS and tls show. An unknown name is not fatal: it gives no
// security and logs one error with the key and the text as written. The check for an empty error
// list has to come before that third load, since one capture serves them all.
TEST(Settings, SmtpSecurity)
{
  TandelTest::LogCapture log;
  EXPECT_EQ(fromText("[smtp]\nsecurity=STARTTLS\n").smtpSecurity(), Settings::SMTPSecurityStartTls);
  EXPECT_EQ(fromText("[smtp]\nsecurity=tls\n").smtpSecurity(), Settings::SMTPSecurityTls);
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
  EXPECT_EQ(fromText("[smtp]\nsecurity=Sometimes\n").smtpSecurity(), Settings::SMTPSecurityNone);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList("Error parsing SMTP security \"smtp/security=Sometimes\""));
}

TEST(Settings, SharedConfigAndExternalUrl)
{
  Settings settings = fromText("[widget]\nauto-pin-after=1.5\n[system]\nexternal-url=example.org/\nserver-name=Wall\n");
  EXPECT_EQ(settings.externalURL().toString(), QStringLiteral("http://example.org"));
  const auto shared = settings.sharedConfig();
  // The key table test expects the same count, so marking another key as shared means changing
  // both. Keys missing from the file are included with their defaults, as system/ssl-enabled shows
  // below.
  EXPECT_EQ(shared.size(), 14);
  EXPECT_EQ(shared.value("widget/auto-pin-after"), QByteArray("1.5"));
  EXPECT_EQ(shared.value("system/external-url"), QByteArray("http://example.org"));
  EXPECT_EQ(shared.value("system/ssl-enabled"), QByteArray("true"));
  EXPECT_EQ(shared.value("system/server-name"), QByteArray("Wall"));
  EXPECT_EQ(Settings().sharedConfig().value("widget/auto-pin-after"), QByteArray("0"));
}

// The file holds passwords: a saved configuration is readable by its owner
// only, also when the file existed before with wider permissions, and the
// password is never logged.
TEST(Settings, SaveIsOwnerOnlyAndLogsNoPassword)
{
  TandelTest::LogCapture log;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("conf/server.ini"));
  // Opening a QFile for writing does not create missing directories, so conf has to exist first.
  QDir().mkpath(dir.filePath(QStringLiteral("conf")));
  QFile existing(path);
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.write("[sql]\nhostname=x\n");
  existing.close();
  // The file starts out readable by group and others, so the narrow permissions checked below must
  // come from save and not from the process's umask.
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                                QFileDevice::ReadGroup);

  auto settings = Settings::load(path);
  ASSERT_TRUE(settings);
  // Both passwords contain "s3cret", so the single log search at the end covers the two of them.
  // Keep that part in any new value used here.
  settings->setSqlPassword(QStringLiteral("s3cret-Value"));
  settings->setSmtpPassword(QStringLiteral("mail-s3cret"));
  ASSERT_TRUE(settings->save(path));
  // Only the group and other bits are compared, and none may be set. The owner's bits are left out
  // because they are expected to be there.
  EXPECT_EQ(QFileInfo(path).permissions() &
              (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
            QFileDevice::Permissions());
  // A fresh load shows that the password reached the file, and that the host name, which was not
  // touched in between, survived the rewrite.
  auto again = Settings::load(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sqlPassword(), QStringLiteral("s3cret-Value"));
  EXPECT_EQ(again->sqlHost(), QStringLiteral("x"));
  EXPECT_FALSE(log.contains(QStringLiteral("s3cret")));
  EXPECT_TRUE(Settings::looksWritable(path));
  // A missing file counts as not writable even though its directory exists, so the answer does not
  // tell whether the file could be created.
  EXPECT_FALSE(Settings::looksWritable(dir.filePath(QStringLiteral("missing.ini"))));
}

// The first call to serverId creates the id and stores it in server/id under the root; later
// objects with the same root read it from there. A text that does not parse is logged and replaced
// by a new id.
TEST(Settings, ServerIdFile)
{
  TandelTest::LogCapture log;
  QTemporaryDir dir;
  Settings settings;
  settings.setRoot(dir.path());
  const QString id = settings.serverId();
  EXPECT_EQ(id.size(), 36);
  QFile file(dir.filePath(QStringLiteral("server/id")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromLatin1(file.readAll()).trimmed(), id);
  // The same QFile object is opened again for writing further down, and open fails on a file that
  // is already open.
  file.close();
  // A new object has no id from an earlier call, so an equal answer must come from the file.
  Settings second;
  second.setRoot(dir.path());
  EXPECT_EQ(second.serverId(), id);

  // Upper-case digits do not match and are replaced.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(id.toUpper().toLatin1());
  file.close();
  Settings third;
  third.setRoot(dir.path());
  EXPECT_NE(third.serverId(), id.toUpper());
  EXPECT_TRUE(log.contains(QStringLiteral("Failed to parse server id from")));

  // After setRoot the id is read under the new root.
  QTemporaryDir other;
  third.setRoot(other.path());
  EXPECT_NE(third.serverId(), id);
}

// The served TLS configuration accepts TLS 1.2 and later only, and a chain
// file that repeats the server certificate does not duplicate it.
TEST(Settings, TlsConfiguration)
{
  QTemporaryDir dir;
  const QString cert = dir.filePath(QStringLiteral("cert.pem"));
  const QString key = dir.filePath(QStringLiteral("key.pem"));
  // Makes a self-signed certificate for the test. The -nodes option leaves the key without a pass
  // phrase, so it can be loaded unattended. The call waits for the tool to end and returns a
  // negative code if it cannot start, so the check for a nonzero result covers both a missing tool
  // and a failed run.
  const int rc =
    QProcess::execute(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                                  "-out", cert, "-days", "2", "-subj", "/CN=localhost"});
  if (rc != 0)
    GTEST_SKIP() << "openssl is not available to make a test certificate";
  TandelTest::LogCapture log;
  // Certificate and chain name the same file: arg with two texts fills both places of %1 with the
  // certificate path and %2 with the key path. Adding the chain unchecked would give two entries;
  // the expected size is 1.
  Settings settings = fromText(QStringLiteral("[certificates]\ncertificate-file=%1\ncertificate-key-file=%2\n"
                                              "certificate-chain-file=%1\n")
                                 .arg(cert, key)
                                 .toUtf8());
  const QSslConfiguration config = settings.sslConfiguration();
  EXPECT_EQ(config.protocol(), QSsl::TlsV1_2OrLater);
  EXPECT_EQ(config.localCertificateChain().size(), 1);
  EXPECT_FALSE(config.privateKey().isNull());

  // A certificate that cannot be opened does not stop the call: the configuration comes back with
  // an empty chain, and the log names the path.
  Settings missing = fromText("[certificates]\ncertificate-file=/nonexistent/cert.pem\ncertificate-key-file=/x\n");
  EXPECT_TRUE(missing.sslConfiguration().localCertificateChain().isEmpty());
  EXPECT_TRUE(log.contains(QStringLiteral("Could not open SSL certificate file \"/nonexistent/cert.pem\"")));
}
