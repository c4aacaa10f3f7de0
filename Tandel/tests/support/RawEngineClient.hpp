// RawEngineClient.hpp - a native client written from the wire forms alone:
// a plain socket, its own transport framing (protocol text, 8-byte frame
// headers, acknowledgements, ping replies) and its own bundle encoding of
// the handshake and flush messages. It shares no code with the transport or
// the message classes, so a test that passes through it checks the server
// against the protocol, not against itself.
//
// Single-threaded: every wait runs the calling thread's Qt events between
// polls of the socket, so a server on the same thread keeps working.
//
// Besides the socket, the client can sit on an in-process transport pair
// (the engine's own thread-to-thread ends), either through the server's own
// intake and handshake or on a client connection made directly; then the
// transport framing is the engine's, the bundles are the same. Streams a
// test reads itself (node sync, the document stream) go to a handler of
// their own instead of the handshake decoder.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Brisko
{
  class TransportManagerThreadToThread;
}

namespace Tandel
{
  class ServerToClientConnection;
  class TandelServer;
}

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
    /// The local address the next `connectTo` binds to (another loopback
    /// address such as "127.0.0.7" makes the client a peer of its own).
    void setSourceAddress(const QByteArray& ipv4);
    /// Connects an in-process transport pair to the server's own intake;
    /// the handshake then runs over stream 0 as over TCP (`login`, or
    /// messages sent by the test).
    void connectInProcess(const std::shared_ptr<Tandel::TandelServer>& server, const QByteArray& name = "raw-engine");
    /// An in-process transport pair with the server's client connection made
    /// directly, as a finished handshake would make it: protocol 3.2.0, the
    /// data-model versions `migrations`, the user `userId` named
    /// "user<userId>". Returns the connection.
    std::shared_ptr<Tandel::ServerToClientConnection>
    attachInProcess(const std::shared_ptr<Tandel::TandelServer>& server, const QMap<QByteArray, int32_t>& migrations,
                    int32_t userId, const QByteArray& name = "raw-engine");
    /// Bundles that arrive on `stream` go to `handler` (null: back to the
    /// handshake decoder). Over TCP the socket is from then on also read
    /// from the Qt events, so a test's own wait loop sees what arrives.
    void onStream(int stream, std::function<void(const QByteArray&)> handler);
    /// Whether the event loop of the thread that made the client reads its
    /// socket (on once a stream handler is set). Off while another thread
    /// drives the client, so that only that thread reads it.
    void setWatched(bool watched);
    /// Sends one message (or several concatenated) on a stream.
    bool send(int stream, const QByteArray& bundle);
    /// From now on `send` over TCP splits each message into frames of at most
    /// `bytes` payload bytes (0: one frame per message, the default), so the
    /// server has to reassemble them.
    void setFramePayloadLimit(int bytes);
    /// Sends a bundle of any size on a stream over TCP, in as many frames
    /// as it takes (the last one ends the message).
    bool sendFragmented(int stream, const QByteArray& bundle);
    /// Sends `bytes` bytes of a message on a stream over TCP, in frames of
    /// 60000 bytes, none of which ends it: the server holds them unfinished.
    bool sendUnfinished(int stream, qsizetype bytes);
    /// Sends `count` ping frames over TCP (each asks for a 16-byte reply).
    bool sendPings(int count);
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
    /// The data-model versions the next `login` announces (by default
    /// "fabrel" 1 only).
    void setMigrationLists(const QMap<QByteArray, int32_t>& lists);
    std::optional<Login> login(const QByteArray& accessToken = QByteArray(),
                               const QByteArray& connectionPassword = QByteArray(), int timeoutMs = 10000);
    /// The handshake of `login` up to the credentials sent, without waiting
    /// for their answer (`waitFor` the credentials response); `out` gets the
    /// connect response and the connection id. False on a transport failure;
    /// true without credentials sent when the connect was refused.
    bool sendLogin(Login& out, const QByteArray& accessToken = QByteArray(),
                   const QByteArray& connectionPassword = QByteArray(), int timeoutMs = 10000);

    [[nodiscard]] bool isOpen() const;
    /// The connection id the last `login` received (0 before).
    [[nodiscard]] uint32_t connectionId() const;
    /// The client's end of an in-process pair (null over TCP).
    [[nodiscard]] std::shared_ptr<Brisko::TransportManagerThreadToThread> clientEnd() const;
    /// The server's end of an in-process pair (null over TCP).
    [[nodiscard]] std::shared_ptr<Brisko::TransportManagerThreadToThread> serverEnd() const;
    /// The client connection that `attachInProcess` made, else null.
    [[nodiscard]] std::shared_ptr<Tandel::ServerToClientConnection> attachedConnection() const;
    /// The server's connection of the given id (the one `login` reported),
    /// null when the server has none.
    static std::shared_ptr<Tandel::ServerToClientConnection> connectionOf(Tandel::TandelServer& server,
                                                                          uint32_t connectionId);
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
