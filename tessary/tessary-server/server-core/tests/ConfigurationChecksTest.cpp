// ConfigurationChecksTest.cpp - the configuration checks of the server object and
// the certificate checks, with certificates made by the openssl program.
#include <ZorvTessaryServerLib/TessaryServer.hpp>

#include <Tandel/base/Settings.hpp>

#include <TestSupport/LogCapture.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtNetwork/QSslCertificate>

#include <gtest/gtest.h>

namespace
{
  using Torvik::Trace::ERROR;
  using Torvik::Trace::WARNING;

  /// Keys of a configuration file, as "section/key" and value.
  using Keys = QList<QPair<QString, QString>>;

  /// What every check row starts from: file storage, no front ends, no TLS;
  /// the row's keys are set over these.
  const Keys BaseKeys = {{"json-storage/enabled", "true"},
                         {"sql/enabled", "false"},
                         {"rest-api/enabled", "false"},
                         {"reverse-proxy/enabled", "false"},
                         {"system/ssl-enabled", "false"}};

  // Success needs every byte written: a short write, or the -1 of a failed one, differs from the
  // size. Empty text gives 0 == 0 and counts as written, which the empty index file of the CA
  // relies on.
  bool writeText(const QString& path, const QByteArray& text)
  {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
  }

  // An unreadable file and an empty one both give an empty array, so a caller that compares
  // contents must first assert that they are not empty; otherwise two failed reads would look
  // equal.
  QByteArray readBytes(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  /// Runs openssl; false (with its output in the failure) when it fails.
  ::testing::AssertionResult openssl(const QStringList& arguments, const QString& workDir)
  {
    QProcess process;
    process.setWorkingDirectory(workDir);
    // openssl reports its errors on the error channel; merging it into the output lets the single
    // `readAll` below put them into the failure text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // The wait also returns false when the program could not be started, so a machine without
    // openssl fails here as well as a run longer than 60 seconds. The exit status comes before the
    // exit code because the code means something only after a normal exit.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
      return ::testing::AssertionFailure()
             << "openssl " << arguments.join(' ').toStdString() << ": " << process.readAll().toStdString();
    return ::testing::AssertionSuccess();
  }

  /// A self-signed certificate for `host` that is valid until `expiry` (UTC),
  /// made with openssl's CA command (the only one that takes an end date in
  /// the past), and its unencrypted key.
  struct CertFiles
  {
    QString cert;
    QString key;
  };
  ::testing::AssertionResult makeCertificate(const QString& folder, const QString& name, const QString& host,
                                             const QDateTime& expiry, CertFiles& out)
  {
    // Each certificate gets a CA folder named after it, such as "in30.ca", so the index and serial
    // number of one never affect the next.
    const QString work = QDir(folder).filePath(name + QStringLiteral(".ca"));
    QDir().mkpath(work);
    // The CA command needs its index and serial files to exist beforehand. The relative names in
    // the configuration resolve because openssl runs with this folder as its working directory.
    // `copy_extensions = copy` carries the alternative names of the request into the certificate;
    // without it the SAN line expected by the logging test would have nothing to show.
    if (!writeText(work + QStringLiteral("/ca.cnf"),
                   "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                   "default_md = sha256\npolicy = p\nunique_subject = no\ncopy_extensions = copy\n[p]\ncommonName = "
                   "supplied\n") ||
        !writeText(work + QStringLiteral("/index.txt"), "") || !writeText(work + QStringLiteral("/serial"), "01\n"))
      return ::testing::AssertionFailure() << "cannot write into " << work.toStdString();
    out.key = QDir(folder).filePath(name + QStringLiteral(".key.pem"));
    out.cert = QDir(folder).filePath(name + QStringLiteral(".cert.pem"));
    const QString csr = work + QStringLiteral("/request.csr");
    // First step: a new key and a signing request for it. `-nodes` leaves the key unencrypted, so
    // no passphrase is asked for, and the alternative names are one DNS name and one IP address,
    // which gives the logging test two kinds to group.
    auto made = openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", out.key, "-out", csr, "-subj",
                         "/CN=" + host, "-addext", "subjectAltName=DNS:" + host + ",IP:127.0.0.1"},
                        work);
    if (!made)
      return made;
    // Second step: the request is signed with its own key, and `-batch` suppresses the questions
    // that would otherwise wait for an answer. The fixed start in 2020 lies before even the
    // expired end dates. The end is written in whole UTC seconds, so 2 January 2030, 03:04:05
    // becomes "20300102030405Z" and any milliseconds are lost.
    return openssl({"ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", out.key, "-in", csr, "-out", out.cert,
                    "-notext", "-startdate", "20200101000000Z", "-enddate",
                    expiry.toUTC().toString(QStringLiteral("yyyyMMddHHmmss")) + QStringLiteral("Z")},
                   work);
  }

  /// A server object on a configuration file of `ini` (after the base keys);
  /// its settings loaded as `init` loads them.
  class CheckFixture
  {
  public:
    explicit CheckFixture(const Keys& keys = {}) { load(keys); }

    /// Writes the base keys and `keys` into the file and loads it.
    void load(const Keys& keys)
    {
      // This must be the path given to `server` below, because the certificate settings log names
      // that file as their source.
      const QString path = dir.filePath(QStringLiteral("server.ini"));
      Tandel::Settings written;
      // The order matters: a later `setValue` replaces an earlier one. With the base value
      // "system/ssl-enabled" = "false" and a row's "true", the file ends up with "true".
      for (const Keys& list : {BaseKeys, keys})
      {
        for (const auto& [key, value] : list)
          written.setValue(key, value);
      }
      // The certificate tests load a fixture twice. Removing the first file means that nothing of
      // it can survive, and that a failed save cannot pass unnoticed by leaving the old text to be
      // read back.
      QFile::remove(path);
      (void)written.save(path);
      std::optional<Tandel::Settings> loaded = Tandel::Settings::load(path);
      // When loading fails the server keeps the settings it had; only `loadedOk` tells a test that
      // its keys are not in force.
      if (loaded)
        server.settings() = *loaded;
      loadedOk = loaded.has_value();
    }

    // The folder must be declared before the server, whose initialiser takes its path from it.
    // Destruction runs the other way, so the server is gone before the folder is deleted.
    QTemporaryDir dir;
    TessaryServer::TessaryServer server{QFileInfo(dir.filePath(QStringLiteral("server.ini")))};
    bool loadedOk = false;
  };

  // Gives one "SEVERITY text" entry per message in logging order, for example "WARNING 'tcp/port'
  // configuration option has been ...". Severities below WARNING are dropped, so the tables need
  // not list informational lines.
  QStringList errorsAndWarnings(const TestSupport::LogCapture& log)
  {
    QStringList out;
    for (const Torvik::Trace::Message& message : log.messages())
    {
      if (message.severity >= WARNING)
        out << QString::fromLatin1(Torvik::Trace::severityText(message.severity)) + QStringLiteral(" ") + message.text;
    }
    return out;
  }
} // namespace

// One row per rule: the keys after the base configuration, the result of
// `verifySettings` and every warning and error it logs, in order.
TEST(ConfigurationChecks, VerifySettingsTable)
{
  // One configuration and its complete expected outcome.
  struct Row
  {
    const char* name;
    Keys keys;
    bool result;
    // An empty list is a check too: the row then fails on any warning or error at all.
    QStringList logged;
  };
  // Each row reads on top of the base keys. "tcp/port" = 5801 alone meets the default public port
  // 80 and conflicts; adding "system/port" = 5801 makes both equal, so only a warning is left.
  // Likewise "sql/enabled" = "true" joins the JSON storage already on in the base, while
  // "json-storage/enabled" = "false" leaves none. Rows about one rule also set what the other
  // rules need: the redirect row turns the REST API on so that the missing TLS is its only error.
  const Row rows[] = {
    {"nothing superseded", {}, true, {}},
    {"old native port with the public default in force (TLS off: 80)",
     {{"tcp/port", "5801"}},
     false,
     {"ERROR Configuration option 'tcp/port' has been superseded by 'system/port' but now they have conflicting "
      "values",
      "ERROR Please remove 'tcp/port' from the configuration file"}},
    {"old native port equal to the public port",
     {{"tcp/port", "5801"}, {"system/port", "5801"}},
     true,
     {"WARNING 'tcp/port' configuration option has been superseded by 'system/port'"}},
    {"old REST flag equal to TLS in force",
     {{"rest-api/enable-https", "false"}},
     true,
     {"WARNING 'rest-api/enable-https' configuration option has been superseded by 'system/ssl-enabled'"}},
    {"old dashboard address differs from the default",
     {{"dashboard/address", "10.1.1.1"}},
     false,
     {"ERROR Configuration option 'dashboard/address' has been superseded by 'system/address' but now they have "
      "conflicting values",
      "ERROR Please remove 'dashboard/address' from the configuration file"}},
    {"removed keys only warn, the access tokens among the REST keys",
     {{"dashboard/port", "1"},
      {"dashboard/enable-http", "true"},
      {"dashboard/json-api-enabled", "true"},
      {"dashboard/admin_username", "a"},
      {"dashboard/admin_password", "b"},
      {"rest-api/auth-tokens", "x"}},
     true,
     {"WARNING Configuration option 'rest-api/auth-tokens' has been removed, configure the access tokens using the "
      "dashboard",
      "WARNING Configuration option 'dashboard/enable-http' has been removed",
      "WARNING Configuration option 'dashboard/json-api-enabled' has been removed",
      "WARNING Configuration option 'dashboard/port' has been removed",
      "WARNING Configuration options 'dashboard/admin_username' and 'dashboard/admin_password' have been removed. "
      "You need to have a Tessary user account to sign in to Tessary dashboard"}},
    {"moved registration flag with the new key absent",
     {{"system/enforce-personal-folder-registration", "true"}},
     true,
     {"WARNING 'system/enforce-personal-folder-registration' configuration option has been superseded by "
      "'system/enforce-quillon-folder-registration'"}},
    {"moved password flag conflicting with the new key",
     {{"system/enforce-personal-folder-password", "true"}, {"system/enforce-quillon-folder-password", "false"}},
     false,
     {"ERROR Configuration option 'system/enforce-personal-folder-password' has been superseded by "
      "'system/enforce-quillon-folder-password' but now they have conflicting values",
      "ERROR Please remove 'system/enforce-personal-folder-password' from the configuration file"}},
    {"both storage modes",
     {{"sql/enabled", "true"}},
     false,
     {"ERROR Exactly one of SQL or JSON storage must be enabled. Make sure both are not disabled or enabled at the "
      "same time!"}},
    {"no storage mode",
     {{"json-storage/enabled", "false"}},
     false,
     {"ERROR Exactly one of SQL or JSON storage must be enabled. Make sure both are not disabled or enabled at the "
      "same time!"}},
    {"TLS without certificate files",
     {{"system/ssl-enabled", "true"}, {"system/port", "443"}},
     false,
     {"ERROR SSL certificate must be configured to enable SSL or HTTPS"}},
    {"reverse proxy without the REST API",
     {{"reverse-proxy/enabled", "true"}},
     false,
     {"ERROR REST API must be enabled if Dashboard is enabled"}},
    {"redirect without TLS",
     {{"reverse-proxy/enabled", "true"}, {"rest-api/enabled", "true"}, {"system/http-redirect-enabled", "true"}},
     false,
     {"ERROR Configuration option 'system/http-redirect-enabled' needs 'system/ssl-enabled' to be true"}},
    {"REST API on alone", {{"rest-api/enabled", "true"}}, true, {}},
    {"reverse proxy and REST API on, every other rule passed",
     {{"reverse-proxy/enabled", "true"}, {"rest-api/enabled", "true"}},
     true,
     {}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // A new fixture for each row, because `verifySettings` may change the settings it checks and
    // one row's changes must not reach the next.
    CheckFixture f(row.keys);
    // A fatal failure leaves the whole test function, so the rows after a file that does not load
    // are not run.
    ASSERT_TRUE(f.loadedOk);
    // Capturing starts after the fixture has loaded its file, so that messages from loading do not
    // count as messages of the check.
    TestSupport::LogCapture log;
    EXPECT_EQ(f.server.verifySettings(), row.result);
    // Comparing the joined text checks content, number and order together, and a mismatch prints
    // as readable lines.
    EXPECT_EQ(errorsAndWarnings(log).join('\n').toStdString(), row.logged.join('\n').toStdString());
  }
}

// The "REST API must be enabled" error is logged under the proxy's module
// name; a moved flag reads true afterwards; a removed canvas-password flag
// that was on is turned off in the settings in force.
TEST(ConfigurationChecks, ChangesTheChecksMakeInTheSettings)
{
  {
    CheckFixture f(Keys{{"reverse-proxy/enabled", "true"}});
    TestSupport::LogCapture log;
    EXPECT_FALSE(f.server.verifySettings());
    const auto messages = log.messages();
    // `back` on an empty list is undefined, hence the fatal check before it. The message looked at
    // is the last of any severity, not the last error.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().module, QByteArray("ReverseProxy"));
  }
  {
    CheckFixture f(Keys{{"system/enforce-personal-folder-registration", "true"}});
    // The old key alone does not set the new flag when the file is loaded; the pair of checks
    // around `verifySettings` shows that the call itself carries the value over.
    EXPECT_FALSE(f.server.settings().enforceQuillonFolderRegistration());
    EXPECT_TRUE(f.server.verifySettings());
    EXPECT_TRUE(f.server.settings().enforceQuillonFolderRegistration());
  }
  {
    // Unlike a moved flag, this one has no successor: the configuration still passes, with a
    // warning, but the "true" from the file does not stay in force.
    CheckFixture f(Keys{{"system/enforce-canvas-password", "true"}});
    TestSupport::LogCapture log;
    EXPECT_TRUE(f.server.verifySettings());
    EXPECT_FALSE(f.server.settings().enforceCanvasPassword());
    EXPECT_TRUE(log.contains(WARNING, "Configuration option 'system/enforce-canvas-password' has been removed"));
  }
}

namespace
{
  // Makes certificates in a folder of its own and points a server at them. The test framework
  // builds a new object for each test, so no files are shared between tests.
  class CertificateChecks : public ::testing::Test
  {
  protected:
    // The check inside is non-fatal because a fatal one needs a function that returns nothing.
    // After a failure the caller still receives the paths, which may be empty or name missing
    // files.
    CertFiles certificate(const QString& name, const QDateTime& expiry)
    {
      CertFiles files;
      EXPECT_TRUE(makeCertificate(certs.path(), name, QStringLiteral("canvas.test"), expiry, files));
      return files;
    }

    /// A server whose configuration names these files, with TLS on.
    void configure(CheckFixture& f, const QString& cert, const QString& key)
    {
      // This replaces the fixture's whole configuration rather than adding to it. No chain file is
      // set, which is why the logs expect "(not configured)" and "(not set)".
      f.load({{"system/ssl-enabled", "true"},
              {"system/port", "443"},
              {"certificates/certificate-file", cert},
              {"certificates/certificate-key-file", key}});
    }

    QTemporaryDir certs;
  };
} // namespace

// The certificate table: the expiry warnings at 30 and 31 days, the error of
// an expired certificate (which still passes), a key file without a key, and
// missing files.
TEST_F(CertificateChecks, ExpiryAndKeyFileTable)
{
  // One moment serves all four certificates, taken before the keys are made. When the checks run,
  // each certificate therefore has slightly less time left than its name says.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const CertFiles in30 = certificate(QStringLiteral("in30"), now.addDays(30));
  // A little under 31 days remain by the time of the check, and that must still not fall into the
  // 30-day warning.
  const CertFiles in31 = certificate(QStringLiteral("in31"), now.addDays(31));
  const CertFiles expired = certificate(QStringLiteral("expired"), now.addDays(-1));
  // Ten seconds is far less than a day, yet the expected text says "1 days ago", the same as for
  // the certificate that expired a day earlier. The row pins down that the count does not show 0.
  const CertFiles justExpired = certificate(QStringLiteral("just-expired"), now.addSecs(-10));
  struct Row
  {
    const char* name;
    QString cert;
    QString key;
    bool result;
    QStringList logged;
  };
  // Expected texts contain the temporary paths, so the table is built after the certificates. The
  // two swapped files are not treated alike: a key file without a key fails, while a certificate
  // file that cannot be parsed only costs the subject and expiry and passes with a warning. For a
  // missing file exactly one error is expected, naming that file.
  const Row rows[] = {
    {"expires in 30 days",
     in30.cert,
     in30.key,
     true,
     {"WARNING SSL certificate " + in30.cert + " expires in 30 days, renew it before then"}},
    {"expires in 31 days", in31.cert, in31.key, true, {}},
    {"expired yesterday",
     expired.cert,
     expired.key,
     true,
     {"ERROR SSL certificate " + expired.cert + " expired 1 days ago, clients will refuse to connect"}},
    {"expired seconds ago",
     justExpired.cert,
     justExpired.key,
     true,
     {"ERROR SSL certificate " + justExpired.cert + " expired 1 days ago, clients will refuse to connect"}},
    {"key file holds only a certificate",
     in31.cert,
     in31.cert,
     false,
     {"ERROR SSL certificate-key-file " + in31.cert +
      " contains no private key (no PEM block ending in \"PRIVATE KEY\"). The certificate must be exported "
      "together with its private key, for example as a .pfx with \"Yes, export the private key\", then converted "
      "to PEM."}},
    {"certificate file holds only a key",
     in31.key,
     in31.key,
     true,
     {"WARNING Could not parse SSL certificate " + in31.key + " as PEM, so its subject and expiry are unknown"}},
    {"certificate file missing",
     certs.filePath("none.pem"),
     in31.key,
     false,
     {"ERROR " + certs.filePath("none.pem") + " does not exist"}},
    {"key file missing",
     in31.cert,
     certs.filePath("none.key"),
     false,
     {"ERROR " + certs.filePath("none.key") + " does not exist"}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    CheckFixture f;
    configure(f, row.cert, row.key);
    TestSupport::LogCapture log;
    // The certificate check is called directly, so the rules of `verifySettings` add no messages
    // to the comparison.
    EXPECT_EQ(f.server.verifyCertFiles(), row.result);
    EXPECT_EQ(errorsAndWarnings(log).join('\n').toStdString(), row.logged.join('\n').toStdString());
  }
}

// The details of the served certificate: subject, alternative names grouped
// by kind, expiry as ISO text with its days.
TEST_F(CertificateChecks, LogsTheServedCertificate)
{
  // A hundred days is well clear of the 30-day warning, so this is the plain case of a valid
  // certificate.
  const QDateTime expiry = QDateTime::currentDateTimeUtc().addDays(100);
  const CertFiles files = certificate(QStringLiteral("served"), expiry);
  CheckFixture f;
  configure(f, files.cert, files.key);
  TestSupport::LogCapture log;
  f.server.logSslCertificateInfo();
  // The expected expiry is read back from the file, so the test compares with what the certificate
  // really holds, in whole seconds, and not with the requested time.
  const QDateTime stored = QSslCertificate::fromPath(files.cert).value(0).expiryDate();
  EXPECT_EQ(log.texts(Torvik::Trace::INFO),
            (QStringList{"Using SSL certificate " + files.cert, "  key:     " + files.key,
                         "  chain:   (not configured)", "  subject: canvas.test", "  SAN:     canvas.test, 127.0.0.1",
                         "  expires: " + stored.toUTC().toString(Qt::ISODate) + " (100 days)"}));

  // Without this the lines of the first call would still be in the list compared below.
  log.clear();
  f.server.logConfiguredCertificateSettings();
  EXPECT_EQ(log.texts(Torvik::Trace::INFO),
            (QStringList{"SSL certificate configuration read from " + f.dir.filePath("server.ini"),
                         "  certificate-file:       " + files.cert, "  certificate-key-file:   " + files.key,
                         "  certificate-chain-file: (not set)"}));
}

// The self-signed certificate: made on the first start for the external
// host, reused unchanged while valid, replaced (keeping its key) once expired.
TEST_F(CertificateChecks, SelfSignedCertificateIsMadeReusedAndRenewed)
{
  CheckFixture f;
  const Keys selfSigned = {{"system/ssl-enabled", "true"},
                           {"system/port", "443"},
                           {"system/external-url", "https://board.test"},
                           {"system/root", f.dir.filePath(QStringLiteral("root"))}};
  f.load(selfSigned);
  const QString base = f.dir.filePath(QStringLiteral("root/server/certificates/board.test"));
  {
    TestSupport::LogCapture log;
    ASSERT_TRUE(f.server.generateSelfSignedCertIfNeeded());
    EXPECT_TRUE(log.contains(Torvik::Trace::INFO, "Creating a new self-signed certificate " + base + ".cert.pem"));
  }
  // No certificate files were configured, so these paths can only have been entered into the
  // settings by the call above.
  EXPECT_EQ(f.server.settings().sslCertificateFile(), base + QStringLiteral(".cert.pem"));
  EXPECT_EQ(f.server.settings().sslCertificateKeyFile(), base + QStringLiteral(".key.pem"));
  const QByteArray cert = readBytes(base + QStringLiteral(".cert.pem"));
  const QByteArray key = readBytes(base + QStringLiteral(".key.pem"));
  // Two failed reads would compare equal further down, so both contents must be present before
  // they serve as the reference.
  ASSERT_FALSE(cert.isEmpty());
  ASSERT_FALSE(key.isEmpty());
  // The mask keeps just the read bits of group and others; a result of 0 means that neither may
  // read the private key.
  EXPECT_EQ(QFileInfo(base + QStringLiteral(".key.pem")).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
  EXPECT_TRUE(f.server.verifyCertFiles());

  // A second server on the same root reuses the pair and writes nothing.
  CheckFixture again;
  again.load(selfSigned);
  {
    TestSupport::LogCapture log;
    ASSERT_TRUE(again.server.generateSelfSignedCertIfNeeded());
    EXPECT_TRUE(
      log.contains(Torvik::Trace::INFO, "Using automatically created self-signed certificate " + base + ".cert.pem"));
    // Searched without a severity, so the text must not appear at any level.
    EXPECT_FALSE(log.contains("Creating a new"));
  }
  // Equal bytes show real reuse: a new certificate for the same host would differ at least in its
  // contents, even under the same name.
  EXPECT_EQ(readBytes(base + QStringLiteral(".cert.pem")), cert);
  EXPECT_EQ(readBytes(base + QStringLiteral(".key.pem")), key);

  // An expired certificate in its place is replaced at the next start.
  const CertFiles old = certificate(QStringLiteral("old"), QDateTime::currentDateTimeUtc().addDays(-2));
  // `QFile::copy` does not overwrite an existing file, so the valid certificate has to go first.
  // The key file is left alone, which lets the last check of this test tell a kept key from a new
  // one.
  ASSERT_TRUE(QFile::remove(base + QStringLiteral(".cert.pem")));
  ASSERT_TRUE(QFile::copy(old.cert, base + QStringLiteral(".cert.pem")));
  {
    TestSupport::LogCapture log;
    ASSERT_TRUE(again.server.generateSelfSignedCertIfNeeded());
    EXPECT_TRUE(log.contains(Torvik::Trace::INFO, "Creating a new self-signed certificate " + base + ".cert.pem"));
  }
  const QSslCertificate renewed = QSslCertificate::fromPath(base + QStringLiteral(".cert.pem")).value(0);
  // `value(0)` gives a null certificate when the file holds none that can be read, and its expiry
  // would say nothing.
  ASSERT_FALSE(renewed.isNull());
  // The bound of 800 days rules out the expired certificate put in place above without fixing the
  // exact lifetime of a generated one.
  EXPECT_GT(renewed.expiryDate(), QDateTime::currentDateTimeUtc().addDays(800));
  EXPECT_EQ(readBytes(base + QStringLiteral(".key.pem")), key);
}
