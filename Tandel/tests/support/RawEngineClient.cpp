/*
 * Speaks the engine's wire protocol by hand, over a loopback TCP socket or an in-process transport
 * pair, so that tests control the messages sent and see the answers. Builders such as `connect`
 * and `credentials` encode messages, and `Client::send` frames them for TCP or hands them to the
 * in-process end. In the other direction `pump` fills a buffer, `takeFrames` cuts it into frames,
 * acknowledges and joins them, and `deliver` passes whole messages to a stream handler or,
 * decoded, to the queue that `next` and `waitFor` take from. In-process data skips the framing and
 * enters at `deliver`. Waiting calls keep running the event pump, which lets a server on the same
 * thread make progress.
 */
#include "support/RawEngineClient.hpp"

#include <Tandel/accounts/User.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace RawEngine
{
  namespace
  {
    // Transport frame types above the sixteen stream numbers.
    constexpr uint16_t FRAME_ACK = 61000;
    // A ping is answered with a reply that carries the same sequence number; replies that come in
    // are skipped.
    constexpr uint16_t FRAME_PING = 61001;
    constexpr uint16_t FRAME_PING_REPLY = 61002;
    // Accepted and ignored; other unknown types from 16 upwards count as protocol violations.
    constexpr uint16_t FRAME_RESERVED = 61003;

    // The message numbers this client speaks.
    constexpr uint32_t HAND_SHAKE_CONNECT = 500;
    constexpr uint32_t HAND_SHAKE_RECONNECT = 501;
    constexpr uint32_t HAND_SHAKE_CONNECT_RESPONSE = 502;
    constexpr uint32_t HAND_SHAKE_SET_TOKEN = 503;
    constexpr uint32_t HAND_SHAKE_SET_CONNECTION_ID = 504;
    constexpr uint32_t HAND_SHAKE_INIT_KEY = 505;
    constexpr uint32_t HAND_SHAKE_CREDENTIALS_SEND = 506;
    constexpr uint32_t HAND_SHAKE_CREDENTIALS_RESPONSE = 507;
    constexpr uint32_t CONNECTION_SHUTDOWN = 508;
    constexpr uint32_t HAND_SHAKE_CONFIG = 509;
    constexpr uint32_t FABREL_MIGRATIONS_LIST = 510;
    constexpr uint32_t FLUSH = 700;
    constexpr uint32_t FLUSH_RESPONSE = 701;

    /// The version a.b.c as a * 10000 + b * 100 + c; 0 for other texts.
    uint32_t versionNumber(const QByteArray& text)
    {
      // Empty parts are kept by the split, so "3..0" has three parts and fails at the middle one,
      // which is no number.
      const QList<QByteArray> parts = text.split('.');
      if (parts.size() != 3)
        return 0;
      uint32_t number = 0;
      for (const QByteArray& part : parts)
      {
        bool ok = false;
        const uint32_t value = part.toUInt(&ok);
        if (!ok)
          return 0;
        // "3.2.0" goes 3, 302, 30200. The order of versions is kept only while the second and
        // third parts stay below 100.
        number = number * 100 + value;
      }
      return number;
    }

    // Low byte first, whatever the host's byte order: 0x1234 goes out as 34 12.
    void putU16(QByteArray& out, uint16_t value)
    {
      out.append(char(value & 0xff));
      out.append(char(value >> 8));
    }

    // The bytes pass through uint8_t because char may be signed, and 0xff would then fill the
    // upper bits as well.
    uint16_t getU16(const char* in) { return uint16_t(uint8_t(in[0]) | (uint16_t(uint8_t(in[1])) << 8)); }

    // Builds the eight-byte header (type, sequence, end mark, payload length) and appends the
    // payload. A ping with sequence 3 is 49 EE 03 00 01 00 00 00. The length field has 16 bits, so
    // callers must keep a payload within 65535 bytes.
    QByteArray frame(uint16_t type, uint16_t sequence, uint16_t end, const QByteArray& payload)
    {
      QByteArray out;
      putU16(out, type);
      putU16(out, sequence);
      putU16(out, end);
      putU16(out, uint16_t(payload.size()));
      return out + payload;
    }

    // Holds the one pump that all clients of the process share; by default it runs Qt events for
    // up to 5 ms. It is returned by reference so that `setEventPump` can replace it. It is called
    // without a check, so it must not be set to an empty function.
    std::function<void()>& eventPump()
    {
      static std::function<void()> pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
      return pump;
    }
  } // namespace

  Encoder& Encoder::u32(uint32_t value)
  {
    for (int i = 0; i < 4; ++i)
      m_data.append(char((value >> (8 * i)) & 0xff));
    return *this;
  }

  // Writes the length, the data and zeros up to a multiple of four: "abc" becomes 03 00 00 00 61
  // 62 63 00. The loop looks at the whole buffer, which works because each item before it also
  // left a multiple of four.
  Encoder& Encoder::bytes(const QByteArray& value)
  {
    u32(uint32_t(value.size()));
    m_data.append(value);
    while (m_data.size() % 4)
      m_data.append('\0');
    return *this;
  }

  uint32_t Decoder::u32()
  {
    // A failure sticks: later reads return 0 or empty bytes too, so a caller can read several
    // fields and check once at the end.
    if (!m_ok || m_pos + 4 > m_data.size())
    {
      m_ok = false;
      return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
      value |= uint32_t(uint8_t(m_data[m_pos + i])) << (8 * i);
    m_pos += 4;
    return value;
  }

  QByteArray Decoder::bytes()
  {
    const uint32_t length = u32();
    // A length of 5 takes 8 bytes. The sum is done in 64 bits, since a length near the 32-bit
    // limit would otherwise wrap to a small number and pass the check below.
    const int64_t padded = (int64_t(length) + 3) / 4 * 4;
    if (!m_ok || m_pos + padded > m_data.size())
    {
      m_ok = false;
      return {};
    }
    const QByteArray out = m_data.mid(m_pos, int(length));
    m_pos += int(padded);
    return out;
  }

  QByteArray sharedInitKey() { return QByteArrayLiteral("Tandel-Handshake-Key1"); }

  QByteArray initKey(const QByteArray& key) { return Encoder().u32(HAND_SHAKE_INIT_KEY).bytes(key).data(); }

  QByteArray connect(const QList<QByteArray>& protocols)
  {
    Encoder e;
    e.u32(HAND_SHAKE_CONNECT).u32(uint32_t(protocols.size()));
    for (const QByteArray& protocol : protocols)
      e.bytes(protocol);
    return e.data();
  }

  QByteArray reconnect(const QByteArray& token) { return Encoder().u32(HAND_SHAKE_RECONNECT).bytes(token).data(); }

  QByteArray credentials(const QByteArray& connectionPassword, const QByteArray& accessToken)
  {
    return Encoder().u32(HAND_SHAKE_CREDENTIALS_SEND).bytes(connectionPassword).bytes(accessToken).data();
  }

  // A map iterates in key order, so the same lists give the same bytes however they were filled.
  QByteArray migrationsList(const QMap<QByteArray, int32_t>& lists)
  {
    Encoder e;
    e.u32(FABREL_MIGRATIONS_LIST).u32(uint32_t(lists.size()));
    for (auto it = lists.cbegin(); it != lists.cend(); ++it)
      e.bytes(it.key()).i32(it.value());
    return e.data();
  }

  QByteArray flush(uint32_t id) { return Encoder().u32(FLUSH).u32(id).data(); }

  // A bundle is a row of messages without separators or total lengths, so where one ends is known
  // only by reading its fields. An unknown type or a short field therefore gives up the whole
  // bundle, including messages already decoded.
  std::optional<QList<Message>> decode(int stream, const QByteArray& bundle)
  {
    Decoder in(bundle);
    QList<Message> out;
    while (!in.atEnd())
    {
      Message m;
      m.stream = stream;
      m.type = in.u32();
      switch (m.type)
      {
      case HAND_SHAKE_CONNECT_RESPONSE:
      {
        m.result = in.i32();
        m.text = QString::fromUtf8(in.bytes());
        m.protocol = in.bytes();
        // The chosen protocol decides which fields follow: from 1.9.0 (10900) the server version,
        // from 3.0.0 (30000) also the id, the name and a map. An empty protocol counts as 0 and
        // has none of these.
        const uint32_t version = versionNumber(m.protocol);
        if (version >= 10900)
          m.serverVersion = in.bytes();
        if (version >= 30000)
        {
          m.serverId = in.bytes();
          m.serverName = QString::fromUtf8(in.bytes());
          const uint32_t count = in.u32();
          // The check of `in.ok()` ends the loop at the first short read, so a large count in a
          // truncated message does not run on.
          for (uint32_t i = 0; i < count && in.ok(); ++i)
          {
            // The key is read in a statement of its own because the order in which call arguments
            // are evaluated is unspecified; two reads inside `insert` could swap key and value.
            const QByteArray key = in.bytes();
            m.map.insert(key, in.bytes());
          }
        }
        break;
      }
      case HAND_SHAKE_SET_TOKEN:
        m.token = in.bytes();
        break;
      case HAND_SHAKE_SET_CONNECTION_ID:
      case FLUSH_RESPONSE:
        m.number = in.u32();
        break;
      case HAND_SHAKE_CREDENTIALS_RESPONSE:
        m.text = QString::fromUtf8(in.bytes());
        m.userId = in.i32();
        m.email = QString::fromUtf8(in.bytes());
        m.tokenText = QString::fromUtf8(in.bytes());
        m.result = in.i32();
        break;
      case CONNECTION_SHUTDOWN:
        m.text = QString::fromUtf8(in.bytes());
        m.details = QString::fromUtf8(in.bytes());
        break;
      case HAND_SHAKE_CONFIG:
      {
        const uint32_t count = in.u32();
        for (uint32_t i = 0; i < count && in.ok(); ++i)
        {
          const QByteArray key = in.bytes();
          m.map.insert(key, in.bytes());
        }
        break;
      }
      default:
        return std::nullopt;
      }
      // One check covers all the fields of the message, since a failed read makes the later ones
      // fail too.
      if (!in.ok())
        return std::nullopt;
      out.append(m);
    }
    return out;
  }

  // The state behind `Client`. It is itself the receiver of the in-process end, while the socket
  // side feeds the same `deliver` through `takeFrames`.
  class Client::D : public Brisko::TransportReceiver
  {
  public:
    // Stays -1 for an in-process client, which is how the socket-only calls recognise that they
    // cannot run.
    int fd = -1;
    bool eof = false;
    QString error;
    // Received bytes not yet cut into frames; during `connectTo` also the protocol selection text.
    QByteArray in;
    // Counted per stream and across all ways of sending; after 65535 a counter goes on at 0.
    uint16_t sendSequence[16] = {};
    /// Payload bytes per frame of `send` over TCP; 0: one frame per message.
    int framePayloadLimit = 0;
    /// The data-model versions `login` announces.
    QMap<QByteArray, int32_t> migrationLists{{"fabrel", 1}};
    /// The local IPv4 address `connectTo` binds to; empty: any.
    QByteArray sourceAddress;
    // The payloads of a message so far, per stream, until its last frame arrives. Frames of
    // different streams may therefore be mixed.
    QByteArray reassembly[16];
    QList<Message> queue;
    // Counts messages that do not decode and frames of unknown type; reading goes on after either.
    int violations = 0;
    uint32_t connectionId = 0;
    /// Streams read by a handler of the test instead of `decode`.
    std::function<void(const QByteArray&)> handlers[16];
    /// Reads the socket from the Qt events once a stream has a handler.
    std::unique_ptr<QSocketNotifier> notifier;
    // The in-process pair, when the client sits on one.
    std::shared_ptr<Brisko::TransportManagerThreadToThread> clientEnd;
    std::shared_ptr<Brisko::TransportManagerThreadToThread> serverEnd;
    std::shared_ptr<Tandel::ServerToClientConnection> connection;

    ~D() override
    {
      // The transport end is shared and may live longer than this object, so it is told to drop
      // its receiver; a later delivery would otherwise reach a destroyed one.
      closeSocket();
      if (clientEnd)
        clientEnd->setAllReceivers(nullptr);
      if (connection)
        connection->close();
    }

    void closeSocket()
    {
      // The notifier goes before the descriptor is closed, since the system may hand the same
      // number to another file.
      notifier.reset();
      if (fd >= 0)
        ::close(fd);
      fd = -1;
    }

    /// One whole message of a stream: to its handler, else decoded.
    void deliver(int stream, const QByteArray& message)
    {
      // A handler takes its stream completely: those messages reach neither the queue nor
      // `waitFor`. In-process stream numbers arrive unchecked, hence the range test before the
      // array is used.
      if (stream >= 0 && stream < 16 && handlers[stream])
        handlers[stream](message);
      else if (const auto messages = decode(stream, message))
        queue += *messages;
      else
        ++violations;
    }

    // Brisko::TransportReceiver (the in-process end)
    void receiveData(int stream, const QByteArray& data) override { deliver(stream, data); }

    void makeInProcessPair(const QByteArray& name)
    {
      clientEnd = Brisko::TransportManagerThreadToThread::create(name + "-client");
      serverEnd = Brisko::TransportManagerThreadToThread::create(name + "-server");
      clientEnd->setPeer(serverEnd);
      // The receiver is in place before the server is given its end, so the server's first message
      // already has somewhere to go.
      clientEnd->setAllReceivers(this);
    }

    [[nodiscard]] bool inProcessClosed() const
    {
      const auto state = clientEnd->state();
      return state == Brisko::TransportManager::STATE_CLOSED || state == Brisko::TransportManager::STATE_FAILED;
    }

    /// Reads what the socket has now, without waiting.
    void readSocket()
    {
      char buffer[65536];
      for (;;)
      {
        // Reads until nothing is left. Zero means the peer closed its side; a negative result, as
        // when no data is waiting, just ends the loop.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
        {
          in.append(buffer, int(n));
          continue;
        }
        if (n == 0)
          eof = true;
        break;
      }
    }

    void watchSocket()
    {
      // Does nothing without a socket, so a handler set before `connectTo` does not start the
      // watching; until another `onStream` call after it, the stream is read only by the waiting
      // calls.
      if (fd < 0 || notifier)
        return;
      notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
      QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] {
        readSocket();
        takeFrames();
        // A closed socket stays readable: stop watching it.
        if (eof && notifier)
          notifier->setEnabled(false);
      });
    }

    /// Sends one message as frames of at most `payload` bytes (the last
    /// one ends it).
    bool writeInFrames(int stream, const QByteArray& bundle, int payload)
    {
      // With 60000 bytes per frame, a message of 130000 becomes parts of 60000, 60000 and 10000
      // with end marks 0, 0 and 1. `payload` must be positive, and an empty message produces no
      // frame.
      QByteArray frames;
      for (qsizetype at = 0; at < bundle.size(); at += payload)
      {
        const QByteArray part = bundle.mid(at, payload);
        const uint16_t end = at + part.size() >= bundle.size() ? 1 : 0;
        frames += frame(uint16_t(stream), sendSequence[stream]++, end, part);
      }
      return writeAll(frames);
    }

    /// Frames written while a write waits for the socket (acknowledgements
    /// and ping replies of what the waiting loop reads) go after the frame
    /// being written, never into its middle.
    bool writing = false;
    QByteArray deferred;

    bool writeAll(const QByteArray& bytes)
    {
      // Reached again when `writeNow` runs events and the notifier answers frames in between. True
      // then means queued, not sent; the outer call writes it.
      if (writing)
      {
        deferred += bytes;
        return true;
      }
      writing = true;
      bool ok = writeNow(bytes);
      // Sending the deferred bytes can wait and defer more, hence a loop; the exchange empties the
      // buffer first, so new entries are not lost.
      while (ok && !deferred.isEmpty())
        ok = writeNow(std::exchange(deferred, QByteArray()));
      writing = false;
      return ok;
    }

    bool writeNow(const QByteArray& bytes)
    {
      int done = 0;
      while (done < bytes.size())
      {
        // A partial send moves `done` on and the loop sends the rest. MSG_NOSIGNAL turns a write
        // to a closed connection into an error instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
        {
          // A server in this process reads only while its events run.
          eventPump()();
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 10);
          continue;
        }
        if (n <= 0)
        {
          error = QString::fromLatin1(std::strerror(errno));
          return false;
        }
        done += int(n);
      }
      return true;
    }

    /// Reads what the socket has, after one round of the caller's events.
    void pump(int pollMs)
    {
      // Events run first, even with a wait of 0, because a server on this thread answers only
      // through them. What is read here only lands in the buffer; the caller follows with
      // `takeFrames`.
      eventPump()();
      if (clientEnd)
      {
        // In-process data arrives by `receiveData`, so only the state is looked up here. The short
        // sleep keeps a waiting loop from using a full core.
        eof = inProcessClosed();
        if (!eof && pollMs > 0)
          QThread::msleep(1);
        return;
      }
      if (fd < 0 || eof)
        return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, pollMs) <= 0)
        return;
      readSocket();
    }

    /// Takes the whole frames of `in`, answering acknowledgements and pings.
    void takeFrames()
    {
      // Collects a pair of stream and sequence, four bytes, for each data frame; they leave
      // together in one acknowledgement after the loop.
      QByteArray acks;
      while (in.size() >= 8)
      {
        const uint16_t type = getU16(in.constData());
        const uint16_t sequence = getU16(in.constData() + 2);
        const uint16_t end = getU16(in.constData() + 4);
        const uint16_t length = getU16(in.constData() + 6);
        // An incomplete frame stays in the buffer, header included, until a later read brings the
        // rest.
        if (in.size() < 8 + length)
          break;
        const QByteArray payload = in.mid(8, length);
        // Removed before it is handled, because a handler may send, and a send that waits can lead
        // back here; the nested call then starts at the next frame.
        in.remove(0, 8 + length);
        if (type < 16)
        {
          putU16(acks, type);
          putU16(acks, sequence);
          reassembly[type] += payload;
          if (end == 1)
            deliver(type, std::exchange(reassembly[type], QByteArray()));
        }
        else if (type == FRAME_PING)
        {
          // 40.24 fixed-point seconds since 1970.
          const int64_t ms = QDateTime::currentMSecsSinceEpoch();
          // 16777216 is 2 to the 24th, so milliseconds become a binary fraction: 1500 ms gives
          // 16777216 + 8388608 = 25165824.
          const int64_t now = ((ms / 1000) << 24) + (ms % 1000) * 16777216 / 1000;
          QByteArray stamp(8, '\0');
          for (int i = 0; i < 8; ++i)
            stamp[i] = char((uint64_t(now) >> (8 * i)) & 0xff);
          writeAll(frame(FRAME_PING_REPLY, sequence, 1, stamp));
        }
        else if (type != FRAME_ACK && type != FRAME_PING_REPLY && type != FRAME_RESERVED)
        {
          ++violations;
        }
      }
      if (!acks.isEmpty())
        writeAll(frame(FRAME_ACK, 0, 1, acks));
    }
  };

  void Client::setEventPump(std::function<void()> pump) { eventPump() = std::move(pump); }

  Client::Client() : d(std::make_unique<D>()) {}

  // Defined here, where D is complete; the unique_ptr could not delete it from the header's
  // forward declaration.
  Client::~Client() = default;

  // Returns true only after the server has selected the protocol, with the handshake messages
  // still to come. Connecting and waiting for the selection share one time limit.
  bool Client::connectTo(uint16_t port, int timeoutMs)
  {
    d->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d->fd < 0)
    {
      d->error = QString::fromLatin1(std::strerror(errno));
      return false;
    }
    if (!d->sourceAddress.isEmpty())
    {
      // The port stays 0, so the system picks a free one; only the address is fixed.
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, d->sourceAddress.constData(), &local.sin_addr) != 1 ||
          ::bind(d->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      {
        d->error = QStringLiteral("cannot bind to %1").arg(QString::fromLatin1(d->sourceAddress));
        d->closeSocket();
        return false;
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking connect, so that a server on this thread can accept.
    ::fcntl(d->fd, F_SETFL, ::fcntl(d->fd, F_GETFL) | O_NONBLOCK);
    if (::connect(d->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
    {
      d->error = QString::fromLatin1(std::strerror(errno));
      d->closeSocket();
      return false;
    }
    QElapsedTimer timer;
    timer.start();
    for (;;)
    {
      eventPump()();
      pollfd p{d->fd, POLLOUT, 0};
      // Writable means that the attempt is over, not that it worked; SO_ERROR below tells which.
      if (::poll(&p, 1, 5) > 0)
        break;
      if (timer.elapsed() > timeoutMs)
      {
        d->error = QStringLiteral("connect timed out");
        d->closeSocket();
        return false;
      }
    }
    int soError = 0;
    socklen_t length = sizeof soError;
    ::getsockopt(d->fd, SOL_SOCKET, SO_ERROR, &soError, &length);
    if (soError != 0)
    {
      d->error = QString::fromLatin1(std::strerror(soError));
      d->closeSocket();
      return false;
    }
    // Sends small frames at once instead of holding them back to be joined with later data.
    const int one = 1;
    ::setsockopt(d->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The length 28 is the 27 characters of the text and its terminating zero byte.
    if (!d->writeAll(QByteArray("brisko-protocol-offer:1.0.0", 28)))
      return false;
    // The selection text ends with a zero byte; frames may follow it.
    while (!d->eof && timer.elapsed() <= timeoutMs)
    {
      d->pump(5);
      const int zero = d->in.indexOf('\0');
      if (zero < 0)
        continue;
      const QByteArray select = d->in.left(zero);
      // Takes the text with its zero byte; bytes after it are the first frames and stay for
      // `takeFrames`.
      d->in.remove(0, zero + 1);
      if (!select.startsWith("brisko-select-protocol:1.0.0:"))
      {
        d->error = QStringLiteral("unexpected protocol selection: ") + QString::fromLatin1(select);
        return false;
      }
      return true;
    }
    d->error = QStringLiteral("no protocol selection");
    return false;
  }

  void Client::connectInProcess(const std::shared_ptr<Tandel::TandelServer>& server, const QByteArray& name)
  {
    d->makeInProcessPair(name);
    server->connectTransport(d->serverEnd);
  }

  // Joins a connection without any handshake messages: the handler is given protocol and
  // migrations directly, and the user is made up from the id. `connectionId()` of this client
  // stays 0, as only a login sets it; use the id of the returned connection.
  std::shared_ptr<Tandel::ServerToClientConnection>
  Client::attachInProcess(const std::shared_ptr<Tandel::TandelServer>& server,
                          const QMap<QByteArray, int32_t>& migrations, int32_t userId, const QByteArray& name)
  {
    d->makeInProcessPair(name);
    auto handshake = std::make_shared<Tandel::ServerHandShakeHandler>(server, d->serverEnd,
                                                                      Tandel::TandelServer::newConnectionId(), false);
    handshake->setDeadlineMs(0);
    (void)handshake->selectProtocol("3.2.0");
    handshake->migrationListsReceived(migrations);
    Tandel::User user;
    user.id = userId;
    user.fullName = QStringLiteral("user%1").arg(userId);
    d->connection =
      Tandel::ServerToClientConnection::create(server, d->serverEnd, handshake, handshake->connectionId(), user);
    return d->connection;
  }

  // Streams outside 0 to 15 are ignored. A new handler replaces the old one, an empty one returns
  // the stream to decoding, and messages already in the queue stay there.
  void Client::onStream(int stream, std::function<void(const QByteArray&)> handler)
  {
    if (stream < 0 || stream >= 16)
      return;
    d->handlers[stream] = std::move(handler);
    d->watchSocket();
  }

  void Client::setWatched(bool watched)
  {
    // After the peer has closed, watching is not switched on again: the socket would report itself
    // readable without end. While unwatched, the waiting calls still read it.
    if (d->notifier)
      d->notifier->setEnabled(watched && !d->eof);
  }

  std::shared_ptr<Brisko::TransportManagerThreadToThread> Client::clientEnd() const { return d->clientEnd; }

  std::shared_ptr<Brisko::TransportManagerThreadToThread> Client::serverEnd() const { return d->serverEnd; }

  std::shared_ptr<Tandel::ServerToClientConnection> Client::attachedConnection() const { return d->connection; }

  std::shared_ptr<Tandel::ServerToClientConnection> Client::connectionOf(Tandel::TandelServer& server,
                                                                         uint32_t connectionId)
  {
    for (const auto& connection : server.connections())
    {
      if (connection->connectionId() == connectionId)
        return connection;
    }
    return nullptr;
  }

  // The in-process end takes the message as it is. Over TCP it is framed, and the stream must be 0
  // to 15 because it indexes the sequence counters. Without a frame limit a message has to fit one
  // frame, at most 65527 bytes here.
  bool Client::send(int stream, const QByteArray& bundle)
  {
    if (d->clientEnd)
      return !d->inProcessClosed() && d->clientEnd->addDataToWriteStream(stream, bundle);
    if (d->fd < 0)
      return false;
    if (d->framePayloadLimit > 0)
      return d->writeInFrames(stream, bundle, d->framePayloadLimit);
    // Messages of this client are small: one frame each.
    if (bundle.size() > 65535 - 8)
      return false;
    return d->writeAll(frame(uint16_t(stream), d->sendSequence[stream]++, 1, bundle));
  }

  void Client::setFramePayloadLimit(int bytes) { d->framePayloadLimit = bytes; }

  // Uses frames of 60000 bytes whatever limit is set, and works only over TCP.
  bool Client::sendFragmented(int stream, const QByteArray& bundle)
  {
    if (d->fd < 0)
      return false;
    return d->writeInFrames(stream, bundle, 60000);
  }

  bool Client::sendUnfinished(int stream, qsizetype bytes)
  {
    if (d->fd < 0)
      return false;
    // Every frame carries end mark 0, so the receiver is left with a message that does not finish.
    // Asking for 150000 bytes sends 60000, 60000 and 30000.
    const QByteArray part(60000, 'u');
    QByteArray frames;
    for (qsizetype sent = 0; sent < bytes; sent += part.size())
    {
      const QByteArray payload = part.left(int(std::min<qsizetype>(part.size(), bytes - sent)));
      frames += frame(uint16_t(stream), d->sendSequence[stream]++, 0, payload);
      // Writes out whenever 1 MiB has gathered, which keeps memory small for large amounts: a full
      // frame is 60008 bytes, so that is after every 18 frames.
      if (frames.size() >= 1024 * 1024 && !d->writeAll(std::exchange(frames, QByteArray())))
        return false;
    }
    return frames.isEmpty() || d->writeAll(frames);
  }

  bool Client::sendPings(int count)
  {
    if (d->fd < 0)
      return false;
    QByteArray frames;
    frames.reserve(count * 8);
    for (int i = 0; i < count; ++i)
      frames += frame(FRAME_PING, uint16_t(i), 1, QByteArray());
    return d->writeAll(frames);
  }

  std::optional<Message> Client::next(int timeoutMs)
  {
    QElapsedTimer timer;
    timer.start();
    for (;;)
    {
      d->takeFrames();
      // The queue is looked at before the end of the connection, so messages received before a
      // close are still handed out.
      if (!d->queue.isEmpty())
        return d->queue.takeFirst();
      if (d->eof || (d->fd < 0 && !d->clientEnd) || timer.elapsed() > timeoutMs)
        return std::nullopt;
      d->pump(5);
    }
  }

  std::optional<Message> Client::waitFor(uint32_t type, int timeoutMs)
  {
    QElapsedTimer timer;
    timer.start();
    for (;;)
    {
      d->takeFrames();
      // Messages of other types stay queued in their order, so a caller may wait for two types in
      // either order of arrival.
      for (int i = 0; i < d->queue.size(); ++i)
      {
        if (d->queue.at(i).type == type)
          return d->queue.takeAt(i);
      }
      if (d->eof || (d->fd < 0 && !d->clientEnd) || timer.elapsed() > timeoutMs)
        return std::nullopt;
      d->pump(5);
    }
  }

  bool Client::waitClosed(int timeoutMs)
  {
    QElapsedTimer timer;
    timer.start();
    while (!d->eof && (d->fd >= 0 || d->clientEnd) && timer.elapsed() <= timeoutMs)
    {
      d->pump(5);
      d->takeFrames();
    }
    d->takeFrames();
    // True only if the peer's close was seen. After this client's own `close` on a socket, the
    // loop does not run and the earlier state is returned.
    return d->eof;
  }

  bool Client::quietFor(int ms)
  {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
    {
      d->pump(5);
      d->takeFrames();
      // A message that was queued before the call also counts as noise; one taken by a stream
      // handler does not.
      if (!d->queue.isEmpty())
        return false;
    }
    return true;
  }

  void Client::close()
  {
    d->closeSocket();
    if (d->clientEnd)
      d->clientEnd->closeConnection();
  }

  void Client::setMigrationLists(const QMap<QByteArray, int32_t>& lists) { d->migrationLists = lists; }

  void Client::setSourceAddress(const QByteArray& ipv4) { d->sourceAddress = ipv4; }

  // True means that the exchange went through, not that the server agreed: a refusal also returns
  // true, with only `connectResponse` filled and nothing more sent. Callers must check its result.
  bool Client::sendLogin(Login& out, const QByteArray& accessToken, const QByteArray& connectionPassword, int timeoutMs)
  {
    // The key and the connect message travel as one bundle of two messages, with the protocols
    // listed newest first.
    if (!send(0, initKey(sharedInitKey()) + connect({"3.2.0", "3.1.1", "3.1.0", "3.0.0"})))
      return false;
    auto response = waitFor(HAND_SHAKE_CONNECT_RESPONSE, timeoutMs);
    if (!response)
      return false;
    out.connectResponse = *response;
    if (response->result != 1)
      return true;
    // Both waits leave other messages in the queue, so it does not matter which of the two arrives
    // first.
    const auto config = waitFor(HAND_SHAKE_CONFIG, timeoutMs);
    const auto id = waitFor(HAND_SHAKE_SET_CONNECTION_ID, timeoutMs);
    if (!config || !id)
      return false;
    out.configKeys = int(config->map.size());
    out.connectionId = id->number;
    d->connectionId = id->number;
    return send(0, migrationsList(d->migrationLists)) && send(0, credentials(connectionPassword, accessToken));
  }

  // No value means a failed send or a missing answer; a refusal comes back as a Login to inspect.
  // Each of up to five waits gets the full time, so a limit of 1000 ms can add up to about five
  // seconds.
  std::optional<Client::Login> Client::login(const QByteArray& accessToken, const QByteArray& connectionPassword,
                                             int timeoutMs)
  {
    Login out;
    if (!sendLogin(out, accessToken, connectionPassword, timeoutMs))
      return std::nullopt;
    if (out.connectResponse.result != 1)
      return out;
    const auto answer = waitFor(HAND_SHAKE_CREDENTIALS_RESPONSE, timeoutMs);
    if (!answer)
      return std::nullopt;
    out.credentials = *answer;
    // A token is awaited only after result 0; with another result it stays empty, and waiting for
    // it would just use up the time.
    if (answer->result == 0)
    {
      const auto token = waitFor(HAND_SHAKE_SET_TOKEN, timeoutMs);
      if (!token)
        return std::nullopt;
      out.token = token->token;
    }
    return out;
  }

  uint32_t Client::connectionId() const { return d->connectionId; }

  bool Client::isOpen() const
  {
    if (d->clientEnd)
      return !d->inProcessClosed();
    // For a socket this reflects the last read, so a close by the peer shows only after a call
    // that reads. The in-process branch asks the transport itself.
    return d->fd >= 0 && !d->eof;
  }

  const QString& Client::error() const { return d->error; }

  int Client::protocolViolations() const { return d->violations; }

  const QList<Message>& Client::queued() const { return d->queue; }
} // namespace RawEngine
