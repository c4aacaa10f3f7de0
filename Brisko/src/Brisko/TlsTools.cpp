/*
 * Prepares OpenSSL, turns its errors into text or Qt kinds, and writes a self-signed server
 * certificate together with its key. createSelfSignedCert runs init, gets a key from privateKey
 * (read from the key file, or made and saved by newKey), has buildCertificate fill and sign the
 * certificate, and stores the PEM text through writeWholeFile. The helpers hand back OpenSSL
 * objects that the caller must free, or null on failure. Failure messages drain the calling
 * thread's OpenSSL queue through opensslErrors, so they are logged where the failing call was
 * made. Between calls only s_initialised is kept.
 */
#include <Brisko/TlsTools.hpp>

#include <Torvik/fs/FileReplacePrivate.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QString>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace
{
  // Set with release order once OpenSSL is set up, so a thread that reads true with acquire order
  // also sees the finished set-up.
  std::atomic<bool> s_initialised{false};

  /// Seconds taken off the serial number so that it stays small.
  constexpr long SERIAL_EPOCH = 1611154110;
  /// 825 days, the longest validity that clients accept for a server certificate.
  constexpr long VALIDITY_SECONDS = 71280000;

  /// The contents of a memory buffer.
  QByteArray memoryContents(BIO* bio)
  {
    char* data = nullptr;
    // The pointer leads into the buffer's own memory and dies with it, which is why the result is
    // a deep copy. An empty buffer gives an empty array.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
  }

  /// Wipes the bytes of a memory buffer that held key material.
  void cleanseMemory(BIO* bio)
  {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size > 0)
      OPENSSL_cleanse(data, size_t(size));
  }

  // Also true when the folder already exists, since mkpath counts that as success.
  bool makeFolderOf(const QString& file) { return QDir().mkpath(QFileInfo(file).absolutePath()); }

  /// Replaces `path` with `data` through the checked whole-file writer;
  /// logs "Failed to open %s for writing: %s" on failure.
  bool writeWholeFile(const QString& path, const QByteArray& data, Torvik::FileReplace::NewFileAccess access)
  {
    // `access` matters for a file that does not exist yet; a replaced file keeps the permissions
    // it has.
    const auto written = Torvik::FileReplace::replaceFile(path, data, access);
    if (written)
      return true;
    Torvik::Trace::error("Failed to open %s for writing: %s", path.toUtf8().constData(),
                         written.error().reason.toUtf8().constData());
    return false;
  }

  // Null for a file that cannot be opened as well as for one that holds no readable private key;
  // privateKey treats both as "make a new one". The caller frees the key.
  EVP_PKEY* readKey(const QString& keyFile)
  {
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly))
      return nullptr;
    QByteArray pem = file.readAll();
    // The buffer reads straight from the bytes of `pem` without copying them, so `pem` may be
    // wiped only after BIO_free. The parsed key has its own storage and survives the wipe.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(pem.data(), size_t(pem.size()));
    // A file that does not parse is replaced; its error texts say nothing useful.
    ERR_clear_error();
    return key;
  }

  // Stores the key as unencrypted PEM, so the copies made on the way are wiped and the file is
  // restricted to its owner. The key itself stays with the caller.
  bool writeKey(EVP_PKEY* key, const QString& keyFile)
  {
    if (!makeFolderOf(keyFile))
    {
      Torvik::Trace::error("Failed to open %s for writing: %s", keyFile.toUtf8().constData(),
                           "the folder cannot be created");
      return false;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    {
      Torvik::Trace::error("Failed to write SSL key to %s: %s", keyFile.toUtf8().constData(),
                           Brisko::TlsTools::opensslErrors().constData());
      // A failed write may already have left part of the key in the buffer. BIO_free accepts null,
      // but cleanseMemory must have a buffer to ask.
      if (bio)
        cleanseMemory(bio);
      BIO_free(bio);
      return false;
    }
    // From here the key text exists twice: this copy is needed for the file, while the buffer's
    // can be wiped at once.
    QByteArray pem = memoryContents(bio);
    cleanseMemory(bio);
    BIO_free(bio);
    // A replaced file keeps its permissions, so an old (unusable) key file is
    // made owner-only before the new key goes in.
    if (QFile::exists(keyFile))
      QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const bool written = writeWholeFile(keyFile, pem, Torvik::FileReplace::NewFileAccess::OwnerOnly);
    // Wiped whether or not the write succeeded; `written` was taken beforehand so that the result
    // survives the clean-up.
    OPENSSL_cleanse(pem.data(), size_t(pem.size()));
    return written;
  }

  // Returns a key only once it is on disk. A key that could not be saved is freed, because a
  // certificate made with it would have no matching key file.
  EVP_PKEY* newKey(const QString& keyFile)
  {
    // ECDSA P-256: a signature costs the server a small part of an RSA-2048
    // one, so a handshake flood costs it far less; a key file that holds an
    // RSA key is still read and used as it is.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key)
    {
      Torvik::Trace::error("Failed to generate new private key: %s", Brisko::TlsTools::opensslErrors().constData());
      return nullptr;
    }
    if (!writeKey(key, keyFile))
    {
      EVP_PKEY_free(key);
      return nullptr;
    }
    return key;
  }

  // Reusing the stored key means that a renewed certificate keeps its public key. Only when
  // reading yields nothing is the file written.
  EVP_PKEY* privateKey(const QString& keyFile)
  {
    if (EVP_PKEY* key = readKey(keyFile))
      return key;
    return newKey(keyFile);
  }

  /// The subject alternative name: an IP address entry for an address
  /// literal, a DNS entry otherwise. Built as a value rather than from a
  /// configuration text, so that a host containing "," or ":" cannot add
  /// entries of its own.
  GENERAL_NAMES* alternativeNames(const QByteArray& host)
  {
    // Both are allocated before the check; the free functions accept null, so one clean-up covers
    // either failure.
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!names || !name)
    {
      GENERAL_NAME_free(name);
      GENERAL_NAMES_free(names);
      return nullptr;
    }
    // Parses an IPv4 literal to 4 bytes and an IPv6 literal to 16; a name such as "localhost"
    // gives null and takes the DNS branch.
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.constData()))
    {
      // The set0 call hands `ip` over to `name`, so from here freeing `name` frees the address
      // too. The same holds for `dns` below.
      GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    }
    else
    {
      // The failed address parse may have queued errors. Left there, they would turn up in the
      // text of some later, unrelated failure.
      ERR_clear_error();
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns || ASN1_STRING_set(dns, host.constData(), int(host.size())) != 1)
      {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(name);
        GENERAL_NAMES_free(names);
        return nullptr;
      }
      GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    }
    // A successful push makes `names` the owner of `name`; after a failed one they are still
    // separate and both must be freed.
    if (sk_GENERAL_NAME_push(names, name) <= 0)
    {
      GENERAL_NAME_free(name);
      GENERAL_NAMES_free(names);
      return nullptr;
    }
    return names;
  }

  // Fills in the fields, adds the extensions and signs last, since the signature covers all that
  // comes before it. Returns a certificate that the caller frees, or null after logging. `key` is
  // only borrowed: the certificate stores its public half.
  X509* buildCertificate(EVP_PKEY* key, const QString& host)
  {
    using Brisko::TlsTools::opensslErrors;
    X509* cert = X509_new();
    if (!cert)
    {
      Torvik::Trace::error("X509_new failed: %s", opensslErrors().constData());
      return nullptr;
    }
    const QByteArray hostUtf8 = host.toUtf8();
    const long now = long(QDateTime::currentSecsSinceEpoch());
    // The serial number is the seconds since SERIAL_EPOCH: at 1700000000 it is 1700000000 -
    // 1611154110 = 88845890. Version 2 is the encoded value of X.509 v3, which the extensions
    // below require. The && chain stops at the first failing call.
    bool ok = ASN1_INTEGER_set(X509_get_serialNumber(cert), now - SERIAL_EPOCH) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), VALIDITY_SECONDS) && X509_set_version(cert, 2) == 1 &&
              X509_set_pubkey(cert, key) == 1;
    if (ok)
    {
      // This is the certificate's own name object, not a copy, so the entry added lands in the
      // certificate and the name must not be freed. Using it as the issuer too makes the
      // certificate self-issued. OpenSSL limits a common name to 64 characters, so a longer host
      // fails here.
      X509_NAME* name = X509_get_subject_name(cert);
      ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(hostUtf8.constData()),
                                      int(hostUtf8.size()), -1, 0) == 1 &&
           X509_set_issuer_name(cert, name) == 1;
    }
    if (!ok)
    {
      Torvik::Trace::error("X509_new failed: %s", opensslErrors().constData());
      X509_free(cert);
      return nullptr;
    }

    GENERAL_NAMES* names = alternativeNames(hostUtf8);
    // The extension is encoded into the certificate, so `names` is freed afterwards on success and
    // failure alike. The 0 marks it as not critical.
    const bool sanAdded = names && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
    if (!sanAdded)
    {
      Torvik::Trace::error("Failed to add subjectAltName to SSL certificate: %s", opensslErrors().constData());
      X509_free(cert);
      return nullptr;
    }

    X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, "serverAuth");
    // X509_add_ext adds a duplicate, so `usage` remains ours to free; -1 appends it after the name
    // extension.
    const bool usageAdded = usage && X509_add_ext(cert, usage, -1) == 1;
    X509_EXTENSION_free(usage);
    if (!usageAdded)
    {
      Torvik::Trace::error("Failed to add extendedKeyUsage to SSL certificate: %s", opensslErrors().constData());
      X509_free(cert);
      return nullptr;
    }

    // X509_sign returns the signature's size, not 1, hence the test for <= 0. A change to the
    // certificate after this point would invalidate the signature.
    if (X509_sign(cert, key, EVP_sha256()) <= 0)
    {
      Torvik::Trace::error("Certificate signing failed: %s", opensslErrors().constData());
      X509_free(cert);
      return nullptr;
    }
    return cert;
  }

  struct ErrorKind
  {
    int code;
    QSslError::SslError kind;
  };

  // Searched from the top by x509ErrorToQSslError; a code without a row becomes UnspecifiedError.
  // X509_V_OK has its row so that success maps to NoError and not to that fallback.
  constexpr ErrorKind s_errorKinds[] = {
    {X509_V_OK, QSslError::NoError},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, QSslError::UnableToGetIssuerCertificate},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, QSslError::UnableToDecryptCertificateSignature},
    {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, QSslError::UnableToDecodeIssuerPublicKey},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, QSslError::CertificateSignatureFailed},
    {X509_V_ERR_CERT_NOT_YET_VALID, QSslError::CertificateNotYetValid},
    {X509_V_ERR_CERT_HAS_EXPIRED, QSslError::CertificateExpired},
    {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, QSslError::InvalidNotBeforeField},
    {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, QSslError::InvalidNotAfterField},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, QSslError::SelfSignedCertificate},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, QSslError::SelfSignedCertificateInChain},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, QSslError::UnableToGetLocalIssuerCertificate},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, QSslError::UnableToVerifyFirstCertificate},
    {X509_V_ERR_CERT_REVOKED, QSslError::CertificateRevoked},
    {X509_V_ERR_PATH_LENGTH_EXCEEDED, QSslError::PathLengthExceeded},
    {X509_V_ERR_INVALID_PURPOSE, QSslError::InvalidPurpose},
    {X509_V_ERR_CERT_UNTRUSTED, QSslError::CertificateUntrusted},
    {X509_V_ERR_CERT_REJECTED, QSslError::CertificateRejected},
    {X509_V_ERR_SUBJECT_ISSUER_MISMATCH, QSslError::SubjectIssuerMismatch},
    {X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH, QSslError::AuthorityIssuerSerialNumberMismatch},
    {X509_V_ERR_HOSTNAME_MISMATCH, QSslError::HostNameMismatch},
    {X509_V_ERR_INVALID_CA, QSslError::InvalidCaCertificate},
  };
}

namespace Brisko::TlsTools
{
  // The first check spares later callers the lock. Threads that arrive together during set-up
  // queue on the mutex, and the second check sends the latecomers away.
  void init()
  {
    if (s_initialised.load(std::memory_order_acquire))
      return;
    Torvik::Guard guard(Torvik::s_onceMutex);
    // Relaxed order is enough here, because the mutex already orders this read after the store of
    // the thread that held it before.
    if (s_initialised.load(std::memory_order_relaxed))
      return;
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    s_initialised.store(true, std::memory_order_release);
  }

  QByteArray opensslErrors()
  {
    QList<QByteArray> texts;
    // ERR_get_error removes the oldest entry and returns 0 when none is left, so the texts come
    // out in the order the errors arose. A second call straight after gives an empty array.
    while (const unsigned long code = ERR_get_error())
    {
      char buffer[256];
      // Cuts a longer text to fit and always ends it with a zero byte, so the conversion to
      // QByteArray stops inside the buffer.
      ERR_error_string_n(code, buffer, sizeof(buffer));
      texts << QByteArray(buffer);
    }
    return texts.join(", ");
  }

  QSslError::SslError x509ErrorToQSslError(int error)
  {
    for (const ErrorKind& entry : s_errorKinds)
    {
      if (entry.code == error)
        return entry.kind;
    }
    return QSslError::UnspecifiedError;
  }

  // The key is on disk before the certificate is built. If a later step fails, the key file stays
  // and the next call reuses it.
  bool createSelfSignedCert(const QString& keyFile, const QString& certFile, const QString& host)
  {
    init();
    EVP_PKEY* key = privateKey(keyFile);
    if (!key)
      return false;
    X509* cert = buildCertificate(key, host);
    if (!cert)
    {
      EVP_PKEY_free(key);
      return false;
    }

    // Stays false on the two logged branches, so they share the clean-up below with the successful
    // path.
    bool ok = false;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || PEM_write_bio_X509(bio, cert) != 1)
    {
      Torvik::Trace::error("Failed to write SSL certificate to %s: %s", certFile.toUtf8().constData(),
                           opensslErrors().constData());
    }
    else if (!makeFolderOf(certFile))
    {
      Torvik::Trace::error("Failed to open %s for writing: %s", certFile.toUtf8().constData(),
                           "the folder cannot be created");
    }
    else
    {
      // The certificate holds no secret, so it gets default access and its buffer is not wiped,
      // unlike the key's.
      ok = writeWholeFile(certFile, memoryContents(bio), Torvik::FileReplace::NewFileAccess::Default);
    }
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
  }
}
