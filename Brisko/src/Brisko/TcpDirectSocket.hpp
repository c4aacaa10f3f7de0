// Brisko/TcpDirectSocket.hpp - the socket of a connection that a server accepted.
//
// A QTcpSocket without Qt's socket engine: it reads and writes its
// descriptor itself. A readable socket costs one recv() that takes whatever
// the kernel holds (Qt asks the kernel for the count first, then reads, for
// every small acknowledgement), and a write goes straight to the kernel;
// only what the kernel does not take waits here, with the write notifier on
// until it is gone. The connection's state, addresses, errors and signals
// are those of a QTcpSocket, so the transport treats both alike.
#pragma once

#include <QtNetwork/QTcpSocket>

#include <memory>

namespace Brisko
{
  class TcpDirectSocket : public QTcpSocket
  {
    Q_OBJECT

  public:
    /// Takes a connected descriptor (closed by this socket from now on);
    /// the state stays unconnected when the descriptor cannot be used.
    explicit TcpDirectSocket(int descriptor, QObject* parent = nullptr);
    ~TcpDirectSocket() override;

    /// Bytes read from the kernel that wait here before a stop; the read
    /// notifier rests while the buffer holds this many.
    static constexpr qint64 READ_BUFFER_LIMIT = 4 * 1024 * 1024;

    [[nodiscard]] int descriptor() const;

    /// Closes at once: unsent bytes are dropped (as abort() does).
    void abortNow();

    /// Called with `context` where readyRead() is emitted, before the
    /// signal: the socket's owner hears of new bytes without the signal's
    /// dispatch, which is most of what a small read costs besides the
    /// kernel. Receivers of readyRead() still get it (the signal is sent
    /// once something was connected to it). One handler at a time;
    /// null clears it. It may set another handler, or end the socket.
    /// `prefetch` (may be null) is called with the same context before each
    /// recv(), to ask for the memory the handler will touch: the system
    /// call hides the cache misses of a connection that was idle.
    using ReadHandler = void (*)(void* context);
    void setReadHandler(ReadHandler handler, void* context, ReadHandler prefetch = nullptr);
    /// Memory the next reads will touch beyond what `prefetch` finds
    /// without reading (the state an acknowledgement settles, which the
    /// owner knows once it has written): before each recv() the 128 bytes at
    /// `owner` and the 256 at `state` are asked for. Addresses of objects gone
    /// meanwhile cost nothing, as a hint never faults. Null leaves one out.
    /// The socket's thread only.
    void setReadHints(const void* owner, const void* state);
    /// Has an epoll dispatcher read this socket ahead of its thread's other
    /// ready sockets (Torvik::DirectSocketNotifier::setReadFirst), or no
    /// longer. The socket's thread only.
    void setReadFirst(bool first);
    [[nodiscard]] bool readsFirst() const;

    // The socket's owner reads and writes through these where it knows the
    // device is one of these sockets: they do what bytesAvailable(), read(),
    // write() and isOpen() do for it (the device is opened unbuffered, so
    // QIODevice keeps no bytes of its own), without QIODevice's layers,
    // whose state is a few cache lines of each socket more per small read.
    /// Bytes read from the kernel and not taken yet; 0 once closed.
    [[nodiscard]] qint64 inputBytes() const;
    /// Takes up to `maxSize` of them into `data`; -1 once closed.
    qint64 takeInput(char* data, qint64 maxSize);
    /// Writes all `length` bytes (what the kernel does not take waits
    /// here); -1 when the socket is closed or not connected.
    qint64 writeNow(const char* data, qint64 length);
    [[nodiscard]] bool openNow() const;

    // QIODevice
    [[nodiscard]] qint64 bytesAvailable() const override;
    [[nodiscard]] qint64 bytesToWrite() const override;
    [[nodiscard]] bool canReadLine() const override;
    [[nodiscard]] bool atEnd() const override;
    /// Unsent bytes still leave (as a QTcpSocket's do) before the
    /// descriptor closes; the device closes at once.
    void close() override;

    // QAbstractSocket
    /// Stops reading; the descriptor closes once the unsent bytes are gone.
    void disconnectFromHost() override;
    [[nodiscard]] qintptr socketDescriptor() const override;
    void setSocketOption(QAbstractSocket::SocketOption option, const QVariant& value) override;
    [[nodiscard]] QVariant socketOption(QAbstractSocket::SocketOption option) override;
    bool waitForReadyRead(int msecs = 30000) override;
    bool waitForBytesWritten(int msecs = 30000) override;

  protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 readLineData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 length) override;
    // QObject
    void connectNotify(const QMetaMethod& signal) override;

  private:
    class D;
    std::unique_ptr<D> d;
  };
}
