// Postwick/SmtpClient.hpp - a blocking SMTP client: one connection (plain,
// TLS from the first byte or STARTTLS), AUTH PLAIN or LOGIN, and messages.
//
// Every operation runs to its end inside the call, waiting on the socket with
// time-outs; no event loop is needed. The client and its socket belong to the
// thread that made them. Failures are `false` results and the `smtpError`
// signal (emitted directly, on the calling thread); the last reply line stays
// readable through `getResponseCode` and `getResponseText`.
#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtNetwork/QAbstractSocket>

#include <memory>

class MimeMessage;
class QTcpSocket;

class SmtpClient : public QObject
{
  Q_OBJECT

public:
  enum ConnectionType
  {
    PlainConnection = 0,
    SslConnection = 1,
    StartTlsConnection = 2,
  };

  enum AuthMethod
  {
    AuthPlain = 0,
    AuthLogin = 1,
  };

  enum SmtpError
  {
    ConnectionTimeoutError = 0,
    ResponseTimeoutError = 1,
    SendDataTimeoutError = 2,
    AuthenticationFailedError = 3,
    ServerError = 4,
    ClientError = 5,
  };

  /// Thrown by the internal steps when a wait ends without its data; the
  /// public operations catch them.
  class ResponseTimeoutException
  {};
  class SendMessageTimeoutException
  {};

  /// The longest reply line taken, its line end included. RFC 5321 allows
  /// 512 bytes; a longer line fails the step, so a flooding server cannot
  /// make the client buffer without bound.
  static constexpr int maxReplyLineLength = 4096;

  explicit SmtpClient(const QString& host = QStringLiteral("localhost"), int port = 25,
                      ConnectionType connectionType = PlainConnection);
  ~SmtpClient() override;

  [[nodiscard]] const QString& getHost() const;
  void setHost(const QString& host);
  [[nodiscard]] int getPort() const;
  void setPort(int port);
  [[nodiscard]] ConnectionType getConnectionType() const;
  /// Replaces the socket by a new one of the class the type needs.
  void setConnectionType(ConnectionType type);
  /// The name sent with EHLO; "localhost" unless set.
  [[nodiscard]] const QString& getName() const;
  void setName(const QString& name);
  [[nodiscard]] const QString& getUser() const;
  void setUser(const QString& user);
  [[nodiscard]] const QString& getPassword() const;
  void setPassword(const QString& password);
  [[nodiscard]] AuthMethod getAuthMethod() const;
  void setAuthMethod(AuthMethod method);
  /// Milliseconds for the connection and every TLS handshake (5000).
  [[nodiscard]] int getConnectionTimeout() const;
  void setConnectionTimeout(int msec);
  /// Milliseconds within which each whole reply must arrive (5000).
  [[nodiscard]] int getResponseTimeout() const;
  void setResponseTimeout(int msec);
  /// Milliseconds within which each written command must have left (60000).
  [[nodiscard]] int getSendMessageTimeout() const;
  void setSendMessageTimeout(int msec);
  /// The code of the last reply line read (0 when it had none).
  [[nodiscard]] int getResponseCode() const;
  /// The last reply line read, its line end included.
  [[nodiscard]] const QString& getResponseText() const;
  /// A QSslSocket for the TLS connection types, so that the owner can decide
  /// on certificate errors.
  [[nodiscard]] QTcpSocket* getSocket();

  /// Connects, reads the greeting and sends EHLO (and for STARTTLS upgrades
  /// the connection and sends EHLO again). A name holding a line end or a
  /// control character is refused before anything is sent (`ClientError`).
  bool connectToHost();
  bool login();
  bool login(const QString& user, const QString& password, AuthMethod method = AuthPlain);
  /// MAIL FROM, RCPT TO for To, Cc, then Bcc, DATA, the text with every line
  /// end as CR LF and lines starting with "." doubled, and the final ".".
  /// An address holding CR, LF, NUL, another control character, "<" or ">"
  /// is refused before MAIL FROM (`ClientError`), so no address can end a
  /// command early or add one.
  bool sendMail(MimeMessage& email);
  /// Sends QUIT without waiting for the reply.
  void quit();

signals:
  void smtpError(SmtpClient::SmtpError e);

protected slots:
  void socketStateChanged(QAbstractSocket::SocketState state);
  void socketError(QAbstractSocket::SocketError error);
  void socketReadyRead();

protected:
  /// Writes the text and CR LF and waits until it has left.
  void sendMessage(const QString& text);
  /// Reads one whole reply (all its lines); the time-out counts from the
  /// start of the wait, not per arriving byte.
  void waitForResponse();

private:
  void createSocket();

  class D;
  std::unique_ptr<D> m_d;
};

Q_DECLARE_METATYPE(SmtpClient::SmtpError)
