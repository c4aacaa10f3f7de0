/*
 * Passes traffic between a wrapped socket and this one through two queues of timestamped chunks,
 * drained by a 10 ms timer. Written bytes wait in the outgoing queue until a tick hands them to
 * the wrapped socket. Bytes read from that socket wait in the incoming queue until a tick appends
 * them to the delivered buffer, from which reads are served. The wrapped socket's state, addresses
 * and errors are copied onto this object before its signals are relayed, so receivers can query
 * this socket alone.
 */
#include <Brisko/SlowSocket.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>

#include <cstring>
#include <deque>

namespace
{
  struct Chunk
  {
    QByteArray data;
    /// First byte not yet moved on.
    int offset = 0;
    Torvik::TimeStamp arrival;
  };

  /// Moves up to `budget` bytes of chunks at least `delay` seconds old to
  /// `out`, oldest first; a chunk larger than the budget moves in part.
  void move(std::deque<Chunk>& chunks, int budget, float delay, Torvik::TimeStamp now, QByteArray& out)
  {
    // With a budget of 20000 and old enough chunks of 15000 and 8000 bytes, the first goes whole,
    // leaving 5000. The second then gives 5000 bytes and stays in front with offset 5000 and 3000
    // bytes to go.
    while (budget > 0 && !chunks.empty())
    {
      Chunk& chunk = chunks.front();
      // Chunks are queued in order of arrival, so when the front one is too young, those behind it
      // are too.
      if ((now - chunk.arrival).secondsD() < double(delay))
        return;
      const int remaining = int(chunk.data.size()) - chunk.offset;
      if (remaining > budget)
      {
        out.append(chunk.data.constData() + chunk.offset, budget);
        chunk.offset += budget;
        return;
      }
      out.append(chunk.data.constData() + chunk.offset, remaining);
      budget -= remaining;
      chunks.pop_front();
    }
  }
}

namespace Brisko::TransportTestUtils
{
  class SlowSocket::D
  {
  public:
    std::deque<Chunk> incoming;
    std::deque<Chunk> outgoing;
    Torvik::TimeStamp lastTick;
    float writeBandwidth = 2000000.0f;
    float readBandwidth = 2000000.0f;
    float writeDelay = 0.0f;
    float readDelay = 0.0f;
    std::unique_ptr<QAbstractSocket> device;
    QTimer timer;
    QByteArray sendScratch;
    QByteArray delivered;
    // First byte of `delivered` not yet read; reads advance it instead of shifting the buffer.
    int readOffset = 0;
  };

  SlowSocket::SlowSocket() : QAbstractSocket(TcpSocket, nullptr), d(std::make_unique<D>())
  {
    // Reserved up front so that bursts do not reallocate.
    d->sendScratch.reserve(10000000);
    d->delivered.reserve(10000000);
    connect(&d->timer, &QTimer::timeout, this, &SlowSocket::tick);
    d->timer.start(10);
  }

  SlowSocket::~SlowSocket()
  {
    // Destroying the wrapped socket may emit signals, and the relays must not run on a partly
    // destroyed object.
    if (d->device)
      disconnect(d->device.get(), nullptr, this, nullptr);
  }

  void SlowSocket::setDevice(QAbstractSocket* socket) { setDevice(std::unique_ptr<QAbstractSocket>(socket)); }

  void SlowSocket::setDevice(std::unique_ptr<QAbstractSocket> socket)
  {
    if (d->device)
      disconnect(d->device.get(), nullptr, this, nullptr);
    d->device = std::move(socket);
    QAbstractSocket* device = d->device.get();
    if (!device)
      return;
    connect(device, &QAbstractSocket::connected, this, [this, device]() {
      setPeerAddress(device->peerAddress());
      setPeerPort(device->peerPort());
      setPeerName(device->peerName());
      setLocalAddress(device->localAddress());
      setLocalPort(device->localPort());
      Q_EMIT connected();
    });
    connect(device, &QAbstractSocket::disconnected, this, [this]() { Q_EMIT disconnected(); });
    // The state is set first, so a receiver that calls state() sees the new one.
    connect(device, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
      setSocketState(state);
      Q_EMIT stateChanged(state);
    });
    connect(device, &QAbstractSocket::errorOccurred, this, [this, device](QAbstractSocket::SocketError error) {
      setErrorString(device->errorString());
      Q_EMIT errorOccurred(error);
    });
    connect(device, &QIODevice::readyRead, this, [this, device]() {
      QByteArray bytes = device->readAll();
      // The read delay counts from this moment, when the bytes left the wrapped socket.
      if (!bytes.isEmpty())
        d->incoming.push_back({std::move(bytes), 0, Torvik::TimeStamp::currentTime()});
    });
    // A socket that is already connected won't emit connected() again, so its addresses are taken
    // here.
    if (device->state() == ConnectedState)
    {
      setPeerAddress(device->peerAddress());
      setPeerPort(device->peerPort());
      setLocalAddress(device->localAddress());
      setLocalPort(device->localPort());
    }
    setSocketState(device->state());
    QIODevice::open(QIODevice::ReadWrite);
  }

  void SlowSocket::setDelay(float seconds)
  {
    d->writeDelay = seconds;
    d->readDelay = seconds;
  }

  void SlowSocket::setBandWidth(int bytesPerSecond)
  {
    d->writeBandwidth = float(bytesPerSecond);
    d->readBandwidth = float(bytesPerSecond);
  }

  bool SlowSocket::isSequential() const { return true; }

  qint64 SlowSocket::bytesAvailable() const
  {
    // The base call counts what QIODevice has already pulled into its own read buffer.
    return QIODevice::bytesAvailable() + (d->delivered.size() - d->readOffset);
  }

  qint64 SlowSocket::bytesToWrite() const
  {
    qint64 bytes = QAbstractSocket::bytesToWrite();
    for (const Chunk& chunk : d->outgoing)
      bytes += chunk.data.size() - chunk.offset;
    return bytes;
  }

  qint64 SlowSocket::readData(char* data, qint64 maximum)
  {
    const qint64 unread = d->delivered.size() - d->readOffset;
    const qint64 count = std::min(maximum, unread);
    if (count > 0)
      memcpy(data, d->delivered.constData() + d->readOffset, size_t(count));
    d->readOffset += int(count);
    // Once all is read, the buffer restarts at zero; until then ticks append behind the unread
    // bytes.
    if (d->readOffset >= d->delivered.size())
    {
      d->delivered.resize(0);
      d->readOffset = 0;
    }
    return count;
  }

  qint64 SlowSocket::writeData(const char* data, qint64 length)
  {
    // The bytes are copied, as the caller's buffer need not outlive the call, and the full length
    // counts as written.
    if (length > 0)
      d->outgoing.push_back({QByteArray(data, int(length)), 0, Torvik::TimeStamp::currentTime()});
    return length;
  }

  void SlowSocket::tick()
  {
    if (!d->device || !d->device->isOpen())
      return;
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    const Torvik::TimeStamp previous = d->lastTick;
    d->lastTick = now;
    // The first tick only sets the starting time; measured from zero, the elapsed time would give
    // an enormous budget.
    if (previous.value() == 0)
      return;
    const float dt = float((now - previous).secondsD());

    d->sendScratch.resize(0);
    // The budget follows the time really elapsed: 10 ms at the default 2000000 bytes per second
    // allows about 20000 bytes.
    move(d->outgoing, int(dt * d->writeBandwidth), d->writeDelay, now, d->sendScratch);
    if (!d->sendScratch.isEmpty())
      d->device->write(d->sendScratch);

    move(d->incoming, int(dt * d->readBandwidth), d->readDelay, now, d->delivered);
    // Emitted on each tick that finds unread bytes, even when none were added, so a reader that
    // left some is told again.
    if (d->delivered.size() > d->readOffset)
      Q_EMIT readyRead();
  }
}
