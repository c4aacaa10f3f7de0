// ScriptedRestPeer.hpp - an HTTP/1.1 peer on 127.0.0.1 (plain or TLS) that
// stands where the server's REST front end will be: it records every
// request (method, path, headers, body) and answers from a handler, or
// accepts and never answers (a silent server).
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>

#include <cstdint>
#include <functional>
#include <memory>

namespace CommandsTest
{
  struct RecordedRequest
  {
    QByteArray method;
    QByteArray path;
    /// Header names in lower case.
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
  };

  struct Answer
  {
    int status = 200;
    QByteArray body;
  };

  class ScriptedRestPeer
  {
  public:
    ScriptedRestPeer();
    ~ScriptedRestPeer();
    ScriptedRestPeer(const ScriptedRestPeer&) = delete;
    ScriptedRestPeer& operator=(const ScriptedRestPeer&) = delete;

    /// Serves TLS with this certificate and key from then on.
    void useTls(const QSslCertificate& certificate, const QSslKey& key);
    /// Accepts connections and reads requests but never answers.
    void setSilent(bool silent);
    /// The answer to each request; the default answers 200 with "{}".
    void setHandler(std::function<Answer(const RecordedRequest&)> handler);

    [[nodiscard]] uint16_t port() const;
    [[nodiscard]] QList<RecordedRequest> requests() const;

  private:
    class Server;
    std::unique_ptr<Server> m_server;
  };

  /// A self-signed certificate and key, made by openssl, in the files
  /// "<name>.cert.pem" and "<name>.key.pem"; its common name is
  /// `commonName`, or `name` when that is empty.
  struct CertificatePair
  {
    QString certificateFile;
    QString keyFile;
    QSslCertificate certificate;
    QSslKey key;
  };
  CertificatePair makeCertificate(const QString& folder, const QString& name, const QString& commonName = QString());
} // namespace CommandsTest
