// RawEngineClient.hpp - a native client written from the wire forms alone:
// a plain socket, its own transport framing (protocol text, 8-byte frame
// headers, acknowledgements, ping replies) and its own bundle encoding of
// the handshake and flush messages. It shares no code with the transport or
// the message classes, so a test that passes through it checks the server
// against the protocol, not against itself.
//
// Single-threaded: every wait runs the calling thread's Qt events between
// polls of the socket, so a server on the same thread keeps working.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace RawEngine
{
  /// Bundle words as the engine writes them: little-endian 32-bit numbers and
  /// length-prefixed byte strings padded with zeros to 4 bytes.
  class Encoder
  {
  public:
    Encoder& u32(uint32_t value);
    Encoder& i32(int32_t value) { return u32(uint32_t(value)); }
    Encoder& bytes(const QByteArray& value);
    [[nodiscard]] const QByteArray& data() const { return m_data; }

  private:
    QByteArray m_data;
  };

  /// Reads the same words; `ok()` turns false on the first read past the end.
  class Decoder
  {
  public:
    explicit Decoder(QByteArray data) : m_data(std::move(data)) {}
    uint32_t u32();
    int32_t i32() { return int32_t(u32()); }
    QByteArray bytes();
    [[nodiscard]] bool atEnd() const { return m_pos >= m_data.size(); }
    [[nodiscard]] bool ok() const { return m_ok; }

  private:
    QByteArray m_data;
    int m_pos = 0;
    bool m_ok = true;
  };

  /// The 21-byte key every client of this system sends first.
  QByteArray sharedInitKey();

  // Message bodies, type first.
  QByteArray initKey(const QByteArray& key);
  QByteArray connect(const QList<QByteArray>& protocols);
  QByteArray reconnect(const QByteArray& token);
  QByteArray credentials(const QByteArray& connectionPassword, const QByteArray& accessToken);
  QByteArray migrationsList(const QMap<QByteArray, int32_t>& lists);
  QByteArray flush(uint32_t id);

  /// One decoded server message of the handshake or flush streams; fields
  /// not carried by its type stay empty.
  struct Message
  {
    int stream = -1;
    uint32_t type = 0;
    int32_t result = 0;
    QString text;
    QByteArray protocol;
    QByteArray serverVersion;
    QByteArray serverId;
    QString serverName;
    QMap<QByteArray, QByteArray> map;
    uint32_t number = 0;
    int32_t userId = 0;
    QString email;
    QString tokenText;
    QByteArray token;
    QString details;
  };

  /// Decodes every message of one delivery; nullopt when the bytes break
  /// the form of a known message or name an unknown type.
  std::optional<QList<Message>> decode(int stream, const QByteArray& bundle);

  class Client
  {
  public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Connects to 127.0.0.1:port and runs the transport's protocol-text
    /// exchange; false (with `error()`) on failure or after `timeoutMs`.
    bool connectTo(uint16_t port, int timeoutMs = 10000);
    /// Sends one message (or several concatenated) on a stream.
    bool send(int stream, const QByteArray& bundle);
    /// The next server message of a data stream, waiting up to `timeoutMs`.
    std::optional<Message> next(int timeoutMs = 10000);
    /// Waits for the next message of `type`, keeping the others queued.
    std::optional<Message> waitFor(uint32_t type, int timeoutMs = 10000);
    /// True once the server closed the connection (EOF), waiting up to
    /// `timeoutMs`; messages that arrive meanwhile stay queued.
    bool waitClosed(int timeoutMs = 10000);
    /// No message arrives within `ms` (used only for "nothing is sent").
    bool quietFor(int ms);
    void close();

    /// Runs the full handshake as a new client with a guest or token login;
    /// returns the credentials response (nullopt on a transport failure).
    struct Login
    {
      Message connectResponse;
      Message credentials;
      uint32_t connectionId = 0;
      QByteArray token;
      int configKeys = 0;
    };
    std::optional<Login> login(const QByteArray& accessToken = QByteArray(),
                               const QByteArray& connectionPassword = QByteArray(), int timeoutMs = 10000);

    [[nodiscard]] bool isOpen() const;
    [[nodiscard]] const QString& error() const;
    /// Frames that were not data, acknowledgement, ping or ping reply.
    [[nodiscard]] int protocolViolations() const;
    /// Pending messages in arrival order.
    [[nodiscard]] const QList<Message>& queued() const;

    /// Where waits run the caller's events; default: QCoreApplication events
    /// and the posted events of the thread.
    static void setEventPump(std::function<void()> pump);

  private:
    class D;
    std::unique_ptr<D> d;
  };
} // namespace RawEngine
