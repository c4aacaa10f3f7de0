// Courio/Sender.hpp - the one object through which the system sends e-mail:
// an attribute node with the SMTP settings, and the send queue with its
// worker thread.
#pragma once

#include <Courio/Message.hpp>

#include <Postwick/SmtpClient.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>
#include <Attrix/Node.hpp>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslError>

#include <memory>
#include <optional>

namespace Attrix
{
  class EnumNames;
}

namespace Email
{
  /// Settings are read and written on the owner's thread; a queued message
  /// carries a snapshot of them, so later changes do not touch it. Futures of
  /// `queueMessage` are fulfilled on the worker thread.
  class Sender : public Attrix::Node
  {
  public:
    enum EncryptionType
    {
      None = 0,
      Ssl = 1,
      Tls = 2,
      Auto = 3,
    };

    struct SendStatus
    {
      bool success = true;
      /// Empty on success; never holds the password.
      QString errorText;
    };

    /// Everything one send needs, taken when the message is queued.
    struct SMTPSettings
    {
      QString host;
      /// 0: chosen by the encryption type (`connectionPort`).
      int port = 587;
      EncryptionType encryptionType = None;
      QString username;
      QString password;
      bool ignoreSslErrors = false;
      QList<QSslError> ignoredSslErrors;
      std::optional<QNetworkProxy> networkProxy;
      float connectionTimeout = 60.0f;
      float responseTimeout = 60.0f;
      float sendMessageTimeout = 120.0f;
    };

    /// Starts the worker thread.
    Sender();
    /// Waits for the send in progress (bounded by its time-outs); messages
    /// still queued are not sent and their futures fail with BrokenPromise.
    ~Sender() override;

    [[nodiscard]] QString smtpUsername() const;
    void setSmtpUsername(const QString& username);
    [[nodiscard]] QString smtpPassword() const;
    void setSmtpPassword(const QString& password);
    [[nodiscard]] QString smtpHost() const;
    void setSmtpHost(const QString& host);
    [[nodiscard]] int smtpPort() const;
    void setSmtpPort(int port);
    [[nodiscard]] EncryptionType encryptionType() const;
    void setEncryptionType(EncryptionType type);
    /// Accept every TLS error (with a warning each), when the list below is empty.
    [[nodiscard]] bool ignoreSslErrors() const;
    void setIgnoreSslErrors(bool ignore);
    /// The TLS errors to accept; an entry without a certificate matches its
    /// error code with any certificate.
    [[nodiscard]] QList<QSslError> ignoredSslErrors() const;
    void setIgnoredSslErrors(const QList<QSslError>& errors);
    [[nodiscard]] std::optional<QNetworkProxy> networkProxy() const;
    void setNetworkProxy(const QNetworkProxy& proxy);
    [[nodiscard]] QString emailSenderName() const;
    void setEmailSenderName(const QString& name);
    [[nodiscard]] QString emailSenderAddress() const;
    void setEmailSenderAddress(const QString& address);
    [[nodiscard]] QString emailSubject() const;
    void setEmailSubject(const QString& subject);
    [[nodiscard]] QString emailTemplate() const;
    void setEmailTemplate(const QString& text);
    /// Seconds.
    [[nodiscard]] float connectionTimeout() const;
    void setConnectionTimeout(float seconds);
    [[nodiscard]] float responseTimeout() const;
    void setResponseTimeout(float seconds);
    [[nodiscard]] float sendMessageTimeout() const;
    void setSendMessageTimeout(float seconds);

    [[nodiscard]] SMTPSettings settings() const;
    /// A message with the default sender, subject and text.
    [[nodiscard]] Message templateMessage() const;
    /// Queues the message with the current settings; the future holds the
    /// outcome of its one SMTP conversation.
    [[nodiscard]] Async::Future<SendStatus> queueMessage(Message&& message);

    /// Done for a success, else failed with a std::runtime_error of the text.
    [[nodiscard]] static Async::Future<Async::Unit> toFuture(SendStatus status);

    class D;

  private:
    struct Attributes;

    std::unique_ptr<D> m_d;
    std::unique_ptr<Attributes> m_attributes;
  };

  /// The names of the encryption types ("none", "ssl", "tls", "auto").
  extern const Attrix::EnumNames s_encryptionTypes;

  /// The configured port, or for port 0: 465 for ssl, 25 for anything else.
  [[nodiscard]] int connectionPort(const Sender::SMTPSettings& settings);
  /// none: plain; ssl: TLS from the first byte; tls: STARTTLS; any other
  /// value: TLS from the first byte when the configured port is 465, else
  /// STARTTLS.
  [[nodiscard]] SmtpClient::ConnectionType connectionType(const Sender::SMTPSettings& settings);
  /// Seconds as whole milliseconds, truncated toward zero; negative and NaN
  /// give 0, values beyond the int range its maximum.
  [[nodiscard]] int timeoutMilliseconds(float seconds);
} // namespace Email
