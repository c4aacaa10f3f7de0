// SmtpTestSupport.hpp - the SMTP peers of the e-mail tests: the recording sink
// (a real SMTP server in a child process), test certificates, and a scripted
// raw peer that plays fixed bytes and records what the client sent.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <vector>

namespace SmtpTest
{
  /// Certificates made once per test program with openssl in a temporary
  /// folder: a self-signed one for "localhost", and one for
  /// "mail.other.test" signed by a test CA that nobody trusts.
  struct Certificates
  {
    QString selfSignedCert;
    QString selfSignedKey;
    QString otherHostCert;
    QString otherHostKey;
  };
  const Certificates& certificates();

  /// The sink's fixed account for AUTH.
  inline const char* const sinkUser = "mailer";
  inline const char* const sinkPassword = "s3cret pass";

  struct SinkOptions
  {
    /// "none", "starttls" or "implicit".
    QString tls = QStringLiteral("none");
    /// Certificate and key for TLS; the self-signed pair when empty.
    QString cert;
    QString key;
    bool auth = false;
    QStringList refuseRecipients;
    bool mail4xx = false;
  };

  /// The sink on 127.0.0.1 at a free port, for the lifetime of the object.
  class Sink
  {
  public:
    explicit Sink(const SinkOptions& options = SinkOptions());
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    /// False (with the reason in `error`) when it did not start.
    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] QString error() const;
    [[nodiscard]] int port() const;
    /// Every record so far, in order.
    [[nodiscard]] QList<QJsonObject> records() const;
    /// Waits (bounded) until `count` records of `event` are there.
    bool waitForEvents(const QString& event, int count = 1, int timeoutMs = 10000) const;
    /// The events of one connection, in order, as "EHLO", "STARTTLS", ...
    [[nodiscard]] QStringList eventsOf(int connection) const;
    /// The received text of every "message" record.
    [[nodiscard]] QList<QByteArray> messages() const;

  private:
    struct D;
    std::unique_ptr<D> m_d;
  };

  /// One step of a raw peer's script.
  struct Step
  {
    enum Kind
    {
      Send,
      ReadLine,
      ReadData,
      Trickle,
      Hold,
    };
    Kind kind;
    QByteArray bytes;
    int intervalMs = 0;
  };
  Step send(const QByteArray& bytes);
  Step readLine();
  /// Reads up to and including the CR LF "." CR LF that ends DATA.
  Step readData();
  /// Sends the bytes one at a time, `intervalMs` apart, until done or the
  /// client closes.
  Step trickle(const QByteArray& bytes, int intervalMs);
  /// Waits until the client closes (at most 15 s).
  Step hold();

  /// Listens on 127.0.0.1 at a free port, takes one connection, plays the
  /// script on a thread of its own, then records what else arrives until the
  /// client closes. Every wait is bounded, so a broken test ends.
  class ScriptedPeer
  {
  public:
    explicit ScriptedPeer(std::vector<Step> script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    [[nodiscard]] int port() const;
    /// Waits for the script and the connection to end; then every byte the
    /// client sent.
    QByteArray transcript();
    /// Waits (bounded) until the bytes received so far contain `part`.
    bool waitForReceived(const QByteArray& part, int timeoutMs = 10000);

  private:
    struct D;
    std::unique_ptr<D> m_d;
  };

  /// A port on 127.0.0.1 where nothing listens (bound and closed again).
  int unusedPort();
} // namespace SmtpTest
