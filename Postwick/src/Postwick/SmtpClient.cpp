// Postwick/SmtpClient.cpp - a blocking SMTP client.
#include <Postwick/SmtpClient.hpp>

#include <Postwick/EmailAddress.hpp>
#include <Postwick/HeaderTextPrivate.hpp>
#include <Postwick/MimeMessage.hpp>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDebug>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

namespace
{
  /// Every line end of the text as CR LF (a bare CR or LF included), and a
  /// "." added before every line that starts with one. Normalising first
  /// means that no "." line hidden behind a bare LF can end the data early
  /// at a server that takes a bare LF as a line end.
  QString transparentData(const QString& text)
  {
    QString out;
    out.reserve(text.size() + text.size() / 32 + 2);
    bool lineStart = true;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i)
    {
      const QChar c = text.at(i);
      if (c == QLatin1Char('\r') || c == QLatin1Char('\n'))
      {
        if (c == QLatin1Char('\r') && i + 1 < size && text.at(i + 1) == QLatin1Char('\n'))
          ++i;
        out += QLatin1String("\r\n");
        lineStart = true;
        continue;
      }
      if (lineStart && c == QLatin1Char('.'))
        out += QLatin1Char('.');
      out += c;
      lineStart = false;
    }
    return out;
  }

  /// An address that may go between the angle brackets of a command.
  bool isCommandSafeAddress(const QString& address)
  {
    return !Postwick::detail::holdsControlCharacter(address) && !address.contains(QLatin1Char('<')) &&
           !address.contains(QLatin1Char('>'));
  }

  /// The code of a reply line: its first three characters as a decimal
  /// number, 0 when they are not three digits.
  int replyCode(const QByteArray& line)
  {
    if (line.size() < 3)
      return 0;
    int code = 0;
    for (int i = 0; i < 3; ++i)
    {
      const char c = line.at(i);
      if (c < '0' || c > '9')
        return 0;
      code = code * 10 + (c - '0');
    }
    return code;
  }

  /// Whether the line ends its reply: a space after the code, or nothing at
  /// all after it ("250" CR LF), which some servers send as the last line.
  bool isFinalReplyLine(const QByteArray& line)
  {
    if (line.size() >= 4 && line.at(3) == ' ')
      return true;
    QByteArray bare = line;
    while (bare.endsWith('\n') || bare.endsWith('\r'))
      bare.chop(1);
    return bare.size() == 3;
  }
} // namespace

class SmtpClient::D
{
public:
  QTcpSocket* socket = nullptr;
  QString host;
  int port = 25;
  ConnectionType connectionType = PlainConnection;
  QString name = QStringLiteral("localhost");
  QString user;
  QString password;
  AuthMethod authMethod = AuthPlain;
  int connectionTimeout = 5000;
  int responseTimeout = 5000;
  int sendMessageTimeout = 60000;
  QString responseText;
  int responseCode = 0;
};

SmtpClient::SmtpClient(const QString& host, int port, ConnectionType connectionType) : m_d(std::make_unique<D>())
{
  m_d->host = host;
  m_d->port = port;
  m_d->connectionType = connectionType;
  createSocket();
  connect(m_d->socket, &QAbstractSocket::stateChanged, this, &SmtpClient::socketStateChanged);
  connect(m_d->socket, &QAbstractSocket::errorOccurred, this, &SmtpClient::socketError);
  connect(m_d->socket, &QIODevice::readyRead, this, &SmtpClient::socketReadyRead);
}

SmtpClient::~SmtpClient() = default;

void SmtpClient::createSocket()
{
  if (m_d->connectionType == PlainConnection)
    m_d->socket = new QTcpSocket(this);
  else
    m_d->socket = new QSslSocket(this);
}

const QString& SmtpClient::getHost() const { return m_d->host; }

void SmtpClient::setHost(const QString& host) { m_d->host = host; }

int SmtpClient::getPort() const { return m_d->port; }

void SmtpClient::setPort(int port) { m_d->port = port; }

SmtpClient::ConnectionType SmtpClient::getConnectionType() const { return m_d->connectionType; }

void SmtpClient::setConnectionType(ConnectionType type)
{
  m_d->connectionType = type;
  delete m_d->socket;
  createSocket();
}

const QString& SmtpClient::getName() const { return m_d->name; }

void SmtpClient::setName(const QString& name) { m_d->name = name; }

const QString& SmtpClient::getUser() const { return m_d->user; }

void SmtpClient::setUser(const QString& user) { m_d->user = user; }

const QString& SmtpClient::getPassword() const { return m_d->password; }

void SmtpClient::setPassword(const QString& password) { m_d->password = password; }

SmtpClient::AuthMethod SmtpClient::getAuthMethod() const { return m_d->authMethod; }

void SmtpClient::setAuthMethod(AuthMethod method) { m_d->authMethod = method; }

int SmtpClient::getConnectionTimeout() const { return m_d->connectionTimeout; }

void SmtpClient::setConnectionTimeout(int msec) { m_d->connectionTimeout = msec; }

int SmtpClient::getResponseTimeout() const { return m_d->responseTimeout; }

void SmtpClient::setResponseTimeout(int msec) { m_d->responseTimeout = msec; }

int SmtpClient::getSendMessageTimeout() const { return m_d->sendMessageTimeout; }

void SmtpClient::setSendMessageTimeout(int msec) { m_d->sendMessageTimeout = msec; }

int SmtpClient::getResponseCode() const { return m_d->responseCode; }

const QString& SmtpClient::getResponseText() const { return m_d->responseText; }

QTcpSocket* SmtpClient::getSocket() { return m_d->socket; }

bool SmtpClient::connectToHost()
{
  if (Postwick::detail::holdsControlCharacter(m_d->name))
  {
    emit smtpError(ClientError);
    return false;
  }
  QDeadlineTimer connectDeadline(qMax(m_d->connectionTimeout, 0));
  if (m_d->connectionType == SslConnection)
  {
    auto* ssl = static_cast<QSslSocket*>(m_d->socket);
    ssl->connectToHostEncrypted(m_d->host, static_cast<quint16>(m_d->port));
    if (!ssl->waitForEncrypted(static_cast<int>(connectDeadline.remainingTime())))
    {
      emit smtpError(ConnectionTimeoutError);
      return false;
    }
  }
  else
  {
    m_d->socket->connectToHost(m_d->host, static_cast<quint16>(m_d->port));
    if (!m_d->socket->waitForConnected(static_cast<int>(connectDeadline.remainingTime())))
    {
      emit smtpError(ConnectionTimeoutError);
      return false;
    }
  }

  try
  {
    waitForResponse();
    if (m_d->responseCode != 220)
    {
      emit smtpError(ServerError);
      return false;
    }
    sendMessage(QLatin1String("EHLO ") + m_d->name);
    waitForResponse();
    if (m_d->responseCode != 250)
    {
      emit smtpError(ServerError);
      return false;
    }
    if (m_d->connectionType != StartTlsConnection)
      return true;

    sendMessage(QStringLiteral("STARTTLS"));
    waitForResponse();
    if (m_d->responseCode != 220)
    {
      emit smtpError(ServerError);
      return false;
    }
    auto* ssl = static_cast<QSslSocket*>(m_d->socket);
    ssl->startClientEncryption();
    if (!ssl->waitForEncrypted(qMax(m_d->connectionTimeout, 0)))
    {
      qDebug() << ssl->errorString();
      emit smtpError(ConnectionTimeoutError);
      return false;
    }
    sendMessage(QLatin1String("EHLO ") + m_d->name);
    waitForResponse();
    if (m_d->responseCode != 250)
    {
      emit smtpError(ServerError);
      return false;
    }
    return true;
  }
  catch (const ResponseTimeoutException&)
  {
    return false;
  }
  catch (const SendMessageTimeoutException&)
  {
    return false;
  }
}

bool SmtpClient::login() { return login(m_d->user, m_d->password, m_d->authMethod); }

bool SmtpClient::login(const QString& user, const QString& password, AuthMethod method)
{
  try
  {
    if (method == AuthPlain)
    {
      QByteArray credentials;
      credentials.append('\0');
      credentials.append(user.toUtf8());
      credentials.append('\0');
      credentials.append(password.toUtf8());
      sendMessage(QLatin1String("AUTH PLAIN ") + QString::fromLatin1(credentials.toBase64()));
      waitForResponse();
      if (m_d->responseCode != 235)
      {
        emit smtpError(AuthenticationFailedError);
        return false;
      }
      return true;
    }
    if (method == AuthLogin)
    {
      sendMessage(QStringLiteral("AUTH LOGIN"));
      waitForResponse();
      if (m_d->responseCode != 334)
      {
        emit smtpError(AuthenticationFailedError);
        return false;
      }
      sendMessage(QString::fromLatin1(user.toUtf8().toBase64()));
      waitForResponse();
      if (m_d->responseCode != 334)
      {
        emit smtpError(AuthenticationFailedError);
        return false;
      }
      sendMessage(QString::fromLatin1(password.toUtf8().toBase64()));
      waitForResponse();
      if (m_d->responseCode != 235)
      {
        emit smtpError(AuthenticationFailedError);
        return false;
      }
      return true;
    }
    return true;
  }
  catch (const ResponseTimeoutException&)
  {
    emit smtpError(AuthenticationFailedError);
    return false;
  }
  catch (const SendMessageTimeoutException&)
  {
    emit smtpError(AuthenticationFailedError);
    return false;
  }
}

bool SmtpClient::sendMail(MimeMessage& email)
{
  const EmailAddress* sender = email.getSender();
  bool addressesSafe = sender && isCommandSafeAddress(sender->getAddress());
  for (const auto type : {MimeMessage::To, MimeMessage::Cc, MimeMessage::Bcc})
    for (const EmailAddress* recipient : email.getRecipients(type))
      addressesSafe = addressesSafe && isCommandSafeAddress(recipient->getAddress());
  if (!addressesSafe)
  {
    emit smtpError(ClientError);
    return false;
  }

  try
  {
    sendMessage(QLatin1String("MAIL FROM: <") + sender->getAddress() + QLatin1Char('>'));
    waitForResponse();
    if (m_d->responseCode != 250)
      return false;

    const auto sendRecipients = [this](const QList<EmailAddress*>& list, QLatin1String command) {
      for (const EmailAddress* recipient : list)
      {
        sendMessage(command + recipient->getAddress() + QLatin1Char('>'));
        waitForResponse();
        if (m_d->responseCode != 250)
          return false;
      }
      return true;
    };
    if (!sendRecipients(email.getRecipients(MimeMessage::To), QLatin1String("RCPT TO:<")) ||
        !sendRecipients(email.getRecipients(MimeMessage::Cc), QLatin1String("RCPT TO:<")) ||
        !sendRecipients(email.getRecipients(MimeMessage::Bcc), QLatin1String("RCPT TO: <")))
      return false;

    sendMessage(QStringLiteral("DATA"));
    waitForResponse();
    if (m_d->responseCode != 354)
      return false;
    sendMessage(transparentData(email.toString()));
    sendMessage(QStringLiteral("."));
    waitForResponse();
    return m_d->responseCode == 250;
  }
  catch (const ResponseTimeoutException&)
  {
    return false;
  }
  catch (const SendMessageTimeoutException&)
  {
    return false;
  }
}

void SmtpClient::quit()
{
  try
  {
    sendMessage(QStringLiteral("QUIT"));
  }
  catch (const SendMessageTimeoutException&)
  {
    const auto state = m_d->socket->state();
    if (state == QAbstractSocket::ConnectedState || state == QAbstractSocket::ConnectingState ||
        state == QAbstractSocket::HostLookupState)
      m_d->socket->disconnectFromHost();
  }
}

void SmtpClient::sendMessage(const QString& text)
{
  QByteArray bytes = text.toUtf8();
  bytes.append("\r\n", 2);
  m_d->socket->write(bytes);
  QDeadlineTimer deadline(qMax(m_d->sendMessageTimeout, 0));
  while (m_d->socket->bytesToWrite() > 0)
  {
    if (deadline.hasExpired() || !m_d->socket->waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
    {
      emit smtpError(SendDataTimeoutError);
      throw SendMessageTimeoutException();
    }
  }
}

void SmtpClient::waitForResponse()
{
  // One deadline for the whole reply: a server that trickles bytes (or a
  // continuation line at a time) cannot stretch the wait beyond it.
  QDeadlineTimer deadline(qMax(m_d->responseTimeout, 0));
  for (;;)
  {
    while (m_d->socket->canReadLine())
    {
      const QByteArray line = m_d->socket->readLine(maxReplyLineLength + 1);
      if (line.size() > maxReplyLineLength || !line.endsWith('\n'))
      {
        m_d->responseText = QString::fromUtf8(line.left(maxReplyLineLength));
        m_d->responseCode = 0;
        emit smtpError(ServerError);
        throw ResponseTimeoutException();
      }
      m_d->responseText = QString::fromUtf8(line);
      m_d->responseCode = replyCode(line);
      if (m_d->responseCode >= 400 && m_d->responseCode <= 499)
        emit smtpError(ServerError);
      else if (m_d->responseCode >= 500 && m_d->responseCode <= 599)
        emit smtpError(ClientError);
      if (isFinalReplyLine(line))
        return;
    }
    if (m_d->socket->bytesAvailable() > maxReplyLineLength)
    {
      m_d->responseCode = 0;
      emit smtpError(ServerError);
      throw ResponseTimeoutException();
    }
    if (deadline.hasExpired() || !m_d->socket->waitForReadyRead(static_cast<int>(deadline.remainingTime())))
    {
      emit smtpError(ResponseTimeoutError);
      throw ResponseTimeoutException();
    }
  }
}

void SmtpClient::socketStateChanged(QAbstractSocket::SocketState) {}

void SmtpClient::socketError(QAbstractSocket::SocketError) {}

void SmtpClient::socketReadyRead() {}
