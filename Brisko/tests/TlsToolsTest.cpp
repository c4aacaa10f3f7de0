// The certificate tools: the self-signed certificate read back with OpenSSL
// (subject alternative names, validity, usage, signature), key reuse and
// replacement, owner-only key files, folder creation and failures, the
// X.509 error table and the OpenSSL error texts.
#include "TlsTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>

#include <Brisko/TlsTools.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtNetwork/QHostAddress>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Brisko;
using TestSupport::LogCapture;

namespace
{
  // Gives null both when the file cannot be opened and when it holds no readable PEM certificate,
  // so callers check the result before use. The caller owns the returned certificate and frees it
  // with X509_free.
  X509* readCertificate(const QString& path)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return nullptr;
    const QByteArray pem = file.readAll();
    // The memory BIO reads straight from the byte array without copying it, so the array has to
    // outlive the BIO.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
  }

  // Works like readCertificate, with null for an unreadable or unparsable file; the caller
  // releases the key with EVP_PKEY_free.
  EVP_PKEY* readKey(const QString& path)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return nullptr;
    const QByteArray pem = file.readAll();
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
  }

  /// The subject alternative names as "DNS:name" / "IP:address" texts.
  QStringList alternativeNames(X509* cert)
  {
    QStringList result;
    // Without the extension this is null. The count of a null stack is -1, so the loop is skipped,
    // the free does nothing and the list comes back empty.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i)
    {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type == GEN_DNS)
      {
        // The length is passed explicitly, so the text does not depend on a terminating zero and
        // an embedded one would not cut it short.
        result << "DNS:" + QString::fromUtf8(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                             ASN1_STRING_length(name->d.dNSName));
      }
      else if (name->type == GEN_IPADD)
      {
        const int length = ASN1_STRING_length(name->d.iPAddress);
        const unsigned char* bytes = ASN1_STRING_get0_data(name->d.iPAddress);
        QHostAddress address;
        // The address bytes are in network order, while the 32-bit setAddress takes a host-order
        // number: 127, 0, 0, 1 becomes 0x7F000001. With any length other than 4 or 16 the address
        // stays null and adds no text after "IP:".
        if (length == 4)
          address.setAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]);
        else if (length == 16)
          address.setAddress(bytes);
        result << "IP:" + address.toString();
      }
    }
    GENERAL_NAMES_free(names);
    return result;
  }

  QString commonName(X509* cert)
  {
    // The zeroed buffer yields an empty string when the subject has no common name; a name longer
    // than 255 bytes would be cut.
    char buffer[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof(buffer));
    return QString::fromUtf8(buffer);
  }
}

// The certificate names the host in its subject and its alternative name,
// typed by whether the host is an address literal, and is signed by the key.
TEST(TlsToolsTest, SelfSignedCertificateReadBack)
{
  struct Row
  {
    const char* name;
    const char* host;
    const char* san;
  };
  // The last host holds a comma and an "IP:" prefix, which OpenSSL's text form for alternative
  // names would split into two entries. It must stay one DNS name and add no address.
  const Row rows[] = {
    {"ipv4", "127.0.0.1", "IP:127.0.0.1"},
    {"ipv6", "::1", "IP:::1"},
    {"dns", "server.example", "DNS:server.example"},
    {"dns-with-separators", "a.example,IP:10.0.0.1", "DNS:a.example,IP:10.0.0.1"},
  };
  QTemporaryDir dir;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // The folder named after the row does not exist yet, so each pass also needs the call to
    // create it.
    const QString keyFile = dir.path() + "/" + row.name + "/key.pem";
    const QString certFile = dir.path() + "/" + row.name + "/cert.pem";
    ASSERT_TRUE(TlsTools::createSelfSignedCert(keyFile, certFile, QString::fromUtf8(row.host)));
    X509* cert = readCertificate(certFile);
    ASSERT_NE(cert, nullptr);
    // Comparing the whole list also catches an additional name, not just a missing one.
    EXPECT_EQ(alternativeNames(cert), QStringList{QString::fromUtf8(row.san)});
    EXPECT_EQ(commonName(cert), QString::fromUtf8(row.host));
    // The stored version counts from zero, so 2 means X.509 v3, the version that allows
    // extensions.
    EXPECT_EQ(X509_get_version(cert), 2);
    // Equal names only say that the certificate claims to be self-signed; X509_verify below proves
    // it against the key from the file.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);

    EVP_PKEY* key = readKey(keyFile);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
    EXPECT_EQ(X509_verify(cert, key), 1);
    EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);

    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    EXPECT_EQ(days, 825);
    const long serial = ASN1_INTEGER_get(X509_get0_serialNumber(cert));
    // The serial follows the clock: a certificate made at second 1611154210 is expected to carry
    // 100. The clock is read again after creation, hence the tolerance of five seconds.
    const long expectedSerial = long(QDateTime::currentSecsSinceEpoch()) - 1611154110;
    EXPECT_LE(std::abs(serial - expectedSerial), 5);

    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(keyFile).constData(), &info), 0);
    // The mask drops the file type bits and leaves the permissions, here read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EVP_PKEY_free(key);
    X509_free(cert);
  }
}

// A key file that parses is reused unchanged; one that does not is replaced by
// a new owner-only key, even where the old file was readable by others.
TEST(TlsToolsTest, KeyReuseAndReplacement)
{
  QTemporaryDir dir;
  const QString keyFile = dir.path() + "/key.pem";
  const QString certFile = dir.path() + "/cert.pem";
  ASSERT_TRUE(TlsTools::createSelfSignedCert(keyFile, certFile, "first.example"));
  QFile file(keyFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray firstKey = file.readAll();
  file.close();

  // The same key file goes with a new certificate path, so the first certificate remains for the
  // comparison of public keys.
  ASSERT_TRUE(TlsTools::createSelfSignedCert(keyFile, dir.path() + "/second.pem", "second.example"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), firstKey);
  file.close();
  X509* first = readCertificate(certFile);
  X509* second = readCertificate(dir.path() + "/second.pem");
  ASSERT_TRUE(first && second);
  // EVP_PKEY_eq can return negative values as well as 0, so only 1 counts as equal. The get0 keys
  // belong to their certificates and must be compared before those are freed.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(first), X509_get0_pubkey(second)), 1);
  X509_free(first);
  X509_free(second);

  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("not a key");
  file.close();
  // Truncating and rewriting a file keeps its mode, so without this step the final check could
  // pass merely on the permissions left by the first call.
  ASSERT_EQ(::chmod(QFile::encodeName(keyFile).constData(), 0644), 0);
  ASSERT_TRUE(TlsTools::createSelfSignedCert(keyFile, certFile, "third.example"));
  EVP_PKEY* key = readKey(keyFile);
  EXPECT_NE(key, nullptr);
  EVP_PKEY_free(key);
  struct stat info{};
  ASSERT_EQ(::stat(QFile::encodeName(keyFile).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A certificate path whose folder cannot be made fails with the open message;
// no key material shows in the log.
TEST(TlsToolsTest, UnwritableCertificatePathFails)
{
  QTemporaryDir dir;
  // A regular file stands where the certificate's folder would have to be. This blocks the folder
  // even for root, whom permission bits would not stop.
  QFile blocker(dir.path() + "/file");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString certFile = dir.path() + "/file/cert.pem";
  LogCapture log;
  EXPECT_FALSE(TlsTools::createSelfSignedCert(dir.path() + "/key.pem", certFile, "host.example"));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Failed to open " + certFile + " for writing: "));
  // Only error-level texts are searched, for the words found in a PEM private key header.
  for (const QString& text : log.texts(Torvik::Trace::ERROR))
    EXPECT_FALSE(text.contains("PRIVATE KEY"));
  EXPECT_FALSE(QFileInfo::exists(certFile));
}

// Checks direct matches as well as the fallback: codes without a counterpart in the table,
// including the unknown -5, must give UnspecifiedError and never NoError.
TEST(TlsToolsTest, X509ErrorKinds)
{
  struct Row
  {
    int code;
    QSslError::SslError kind;
  };
  const Row rows[] = {
    {X509_V_OK, QSslError::NoError},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, QSslError::SelfSignedCertificate},
    {X509_V_ERR_CERT_HAS_EXPIRED, QSslError::CertificateExpired},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, QSslError::UnableToGetLocalIssuerCertificate},
    {X509_V_ERR_HOSTNAME_MISMATCH, QSslError::HostNameMismatch},
    {X509_V_ERR_INVALID_CA, QSslError::InvalidCaCertificate},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, QSslError::UnspecifiedError},
    {X509_V_ERR_CERT_CHAIN_TOO_LONG, QSslError::UnspecifiedError},
    {-5, QSslError::UnspecifiedError},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(TlsTools::x509ErrorToQSslError(row.code), row.kind);
  }
}

// The error texts empty the queue; an empty queue gives an empty text.
TEST(TlsToolsTest, OpensslErrorTexts)
{
  TlsTools::init();
  // OpenSSL keeps its error queue per thread, so entries left by earlier work would otherwise show
  // up in the first check.
  ERR_clear_error();
  EXPECT_TRUE(TlsTools::opensslErrors().isEmpty());
  const unsigned char garbage[] = {1, 2, 3};
  // d2i_X509 takes the address of a pointer it may advance, so the array needs a separate pointer.
  const unsigned char* p = garbage;
  // These three bytes are no DER certificate; the failed parse is what fills the queue for the
  // checks below.
  EXPECT_EQ(d2i_X509(nullptr, &p, sizeof(garbage)), nullptr);
  const QByteArray text = TlsTools::opensslErrors();
  EXPECT_FALSE(text.isEmpty());
  EXPECT_TRUE(text.startsWith("error:")) << text.toStdString();
  EXPECT_TRUE(TlsTools::opensslErrors().isEmpty());
}
