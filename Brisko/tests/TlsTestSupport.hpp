// TlsTestSupport.hpp - certificates made with OpenSSL for the TLS tests, and
// Debian's `openssl s_server` run on a free loopback port.
#pragma once

#include "BriskoTestSupport.hpp"

#include <TestSupport/WaitUntil.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/net/TCPServerSocket.hpp>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslCertificate>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace BriskoTest
{
  /// The TLS socket sets its connections up on the shared background
  /// scheduler; other tests may have shut it down.
  inline void ensureBackgroundWorkers() { Torvik::BGThread::instance()->run(2); }

  /// A key and certificate pair held in PEM files of a temporary folder.
  struct TestCertificate
  {
    QString keyFile;
    QString certFile;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    TestCertificate() = default;
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;
    ~TestCertificate()
    {
      X509_free(cert);
      EVP_PKEY_free(key);
    }

    QSslCertificate qt() const
    {
      const QList<QSslCertificate> list = QSslCertificate::fromPath(certFile);
      return list.isEmpty() ? QSslCertificate() : list.first();
    }
  };

  /// Makes a certificate for `commonName` with the subject alternative names
  /// `san` (OpenSSL's form, e.g. "DNS:localhost,IP:127.0.0.1"), valid from
  /// `notBefore` to `notAfter` seconds from now, signed by `issuer` (self-signed
  /// without one). `ca` marks a certificate authority.
  inline std::unique_ptr<TestCertificate> makeCertificate(const QString& folder, const QString& name,
                                                          const char* commonName, const char* san,
                                                          const TestCertificate* issuer = nullptr, long notBefore = 0,
                                                          long notAfter = 86400, bool ca = false)
  {
    static long serial = 1000;
    auto result = std::make_unique<TestCertificate>();
    result->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    X509* cert = X509_new();
    result->cert = cert;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
    X509_set_version(cert, 2);
    X509_set_pubkey(cert, result->key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : subject);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer->cert : cert, cert, nullptr, nullptr, 0);
    auto addExtension = [&](int nid, const char* value) {
      if (X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value))
      {
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
      }
    };
    if (san)
      addExtension(NID_subject_alt_name, san);
    addExtension(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca)
      addExtension(NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(cert, issuer ? issuer->key : result->key, EVP_sha256());

    result->keyFile = folder + "/" + name + "-key.pem";
    result->certFile = folder + "/" + name + "-cert.pem";
    auto write = [](const QString& path, auto writer) {
      BIO* bio = BIO_new(BIO_s_mem());
      writer(bio);
      char* data = nullptr;
      const long size = BIO_get_mem_data(bio, &data);
      QFile file(path);
      if (file.open(QIODevice::WriteOnly))
        file.write(data, size);
      BIO_free(bio);
    };
    write(result->keyFile,
          [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, result->key, nullptr, nullptr, 0, nullptr, nullptr); });
    write(result->certFile, [&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    return result;
  }

  /// `openssl s_server` on 127.0.0.1 at a free port, for one connection.
  /// What a client sends shows in `output()`; `send` types into its input.
  class SServer
  {
  public:
    /// Starts it with the certificate and key files and `extra` arguments;
    /// false when it did not listen within the bounded wait.
    bool start(const QString& certFile, const QString& keyFile, const QStringList& extra = {})
    {
      for (int attempt = 0; attempt < 5; ++attempt)
      {
        m_port = Torvik::TCPServerSocket::randomOpenTCPPort();
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        QStringList arguments = {"s_server", "-accept",  QStringLiteral("127.0.0.1:%1").arg(m_port),
                                 "-cert",    certFile,   "-key",
                                 keyFile,    "-naccept", "1"};
        arguments += extra;
        m_process->start(QStringLiteral("/usr/bin/openssl"), arguments);
        if (!m_process->waitForStarted(10000))
          return false;
        const bool listening = TestSupport::waitUntil(
          [&] {
            m_output += m_process->readAllStandardOutput();
            return m_output.contains("ACCEPT") || m_process->state() == QProcess::NotRunning;
          },
          15000);
        if (listening && m_output.contains("ACCEPT"))
          return true;
        stop();
      }
      return false;
    }

    ~SServer() { stop(); }

    void stop()
    {
      if (!m_process)
        return;
      if (m_process->state() != QProcess::NotRunning)
      {
        m_process->kill();
        m_process->waitForFinished(5000);
      }
      m_process.reset();
    }

    int port() const { return m_port; }
    void send(const QByteArray& bytes)
    {
      m_process->write(bytes);
      m_process->waitForBytesWritten(5000);
    }
    /// Everything the server printed so far (received data among it).
    QByteArray output()
    {
      if (m_process)
        m_output += m_process->readAllStandardOutput();
      return m_output;
    }
    bool isRunning() const { return m_process && m_process->state() != QProcess::NotRunning; }

  private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    int m_port = 0;
  };
}
