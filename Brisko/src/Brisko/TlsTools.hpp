// Brisko/TlsTools.hpp - OpenSSL set-up, error texts and the self-signed server certificate.
//
// Free functions around OpenSSL 3: one-time initialisation, the text of the
// calling thread's queued OpenSSL errors, the Qt kind of an X.509
// verification error, and the creation of a self-signed certificate (with its
// private key) for the server's host.
#pragma once

#include <QtNetwork/QSslError>

class QByteArray;
class QString;

namespace Brisko::TlsTools
{
  /// Initialises OpenSSL once per process; any thread.
  void init();

  /// Empties the calling thread's OpenSSL error queue and returns its texts
  /// joined with ", "; empty when the queue was empty.
  QByteArray opensslErrors();

  /// The Qt error kind of an X.509 verification error code; codes without a
  /// kind of their own (the IP-address mismatch among them) give
  /// UnspecifiedError.
  QSslError::SslError x509ErrorToQSslError(int error);

  /// Writes a self-signed server certificate for `host` (PEM) to `certFile`,
  /// signed with the private key in `keyFile`. A key file that parses is
  /// reused unchanged; otherwise a new RSA key of 2048 bits is made and
  /// written there, readable by the owner only. A host that is an IP address
  /// literal (IPv4 or IPv6) is named as an IP address in the subject
  /// alternative name, anything else as a DNS name. Missing folders are
  /// created; both files are replaced whole or not at all. False on any
  /// failure, which is logged.
  bool createSelfSignedCert(const QString& keyFile, const QString& certFile, const QString& host);
}
