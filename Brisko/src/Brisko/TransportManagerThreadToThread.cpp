/*
 * Moves bytes between two linked ends that may live on different threads. A write appends to the
 * receiving end's buffer for that stream, adds to that end's total and, unless a delivery is
 * already pending there, emits a signal that queues peerWroteNewData on that end's thread, where
 * the buffers are swapped out and handed to the receivers. Each end refers to the other only
 * weakly and locks it for the length of a call. Closing one end drops its link and queues the same
 * close on the other.
 */
#include <Brisko/TransportManagerThreadToThread.hpp>

#include <Brisko/TransportReceiver.hpp>
#include <Brisko/TransportStatistics.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QByteArray>

#include <array>
#include <atomic>
#include <exception>
#include <mutex>

namespace Brisko
{
  class TransportManagerThreadToThread::D
  {
  public:
    /// Bytes the peer has written on one stream and not yet taken, and the
    /// bytes being delivered; the two are swapped, not copied.
    struct Incoming
    {
      // Guards `written` alone; `taken` is touched only by the delivery on this end's thread, so a
      // receiver reads it without the lock.
      Torvik::Mutex mutex;
      QByteArray written;
      QByteArray taken;
    };

    /// The other end: read by writers on any thread (an asset reader sends
    /// from a worker) and cleared by a close on this end's thread.
    std::weak_ptr<TransportManagerThreadToThread> peer;
    mutable std::mutex peerMutex;
    QByteArray roleName;
    std::array<TransportReceiver*, STREAM_COUNT> receivers{};
    std::array<Incoming, STREAM_COUNT> incoming;
    /// A delivery call is queued on this end's thread.
    std::atomic<bool> notifyPending{false};
    /// Totals of bytes put into `incoming` by the peer and taken out here.
    std::atomic<int64_t> bytesWritten{0};
    std::atomic<int64_t> bytesTaken{0};
    int writeLimit = 2000000;
    QByteArray peerAddress = "local-thread";

    std::shared_ptr<TransportManagerThreadToThread> lockPeer() const
    {
      // One thread may not assign a weak_ptr while another reads it, hence the lock; the strong
      // reference returned keeps the peer alive after the lock is released.
      std::lock_guard lock(peerMutex);
      return peer.lock();
    }
    void setPeer(std::weak_ptr<TransportManagerThreadToThread> other)
    {
      std::lock_guard lock(peerMutex);
      peer = std::move(other);
    }
  };

  TransportManagerThreadToThread::TransportManagerThreadToThread(const char* roleName) : d(std::make_unique<D>())
  {
    d->roleName = roleName;
  }

  std::shared_ptr<TransportManagerThreadToThread> TransportManagerThreadToThread::create(const char* roleName)
  {
    return std::shared_ptr<TransportManagerThreadToThread>(new TransportManagerThreadToThread(roleName));
  }

  TransportManagerThreadToThread::~TransportManagerThreadToThread()
  {
    Torvik::Trace::debug("TransportManagerThreadToThread::~TransportManagerThreadToThread %s", d->roleName.constData());
    closeConnection();
  }

  void TransportManagerThreadToThread::setPeer(std::shared_ptr<TransportManagerThreadToThread> peer)
  {
    // This end must already be owned by a shared_ptr, as `create` ensures: otherwise
    // weak_from_this gives the peer an empty link.
    d->setPeer(peer);
    peer->d->setPeer(weak_from_this());

    std::weak_ptr<TransportManagerThreadToThread> weakPeer = peer;
    // The queued calls capture weak references: shared ones, stored in the two connections, would
    // make each end keep the other alive.
    connect(
      this, &TransportManagerThreadToThread::newDataWrittenToPeerBuffer, peer.get(),
      [weakPeer]() {
        if (auto p = weakPeer.lock())
          p->peerWroteNewData();
      },
      Qt::QueuedConnection);
    std::weak_ptr<TransportManagerThreadToThread> weakSelf = weak_from_this();
    connect(
      peer.get(), &TransportManagerThreadToThread::newDataWrittenToPeerBuffer, this,
      [weakSelf]() {
        if (auto p = weakSelf.lock())
          p->peerWroteNewData();
      },
      Qt::QueuedConnection);

    setState(STATE_CONNECTED);
    peer->setState(STATE_CONNECTED);
  }

  void TransportManagerThreadToThread::setPeerAddress(const QByteArray& address) { d->peerAddress = address; }

  bool TransportManagerThreadToThread::adoptTransport(std::shared_ptr<TransportManager>, const QByteArray&)
  {
    Torvik::Trace::fatal("TransportManagerThreadToThread::adoptTransport # %s Cannot be done", d->roleName.constData());
  }

  int TransportManagerThreadToThread::spaceInWriteStream(int stream)
  {
    auto peer = d->lockPeer();
    if (!peer)
      return -1;
    D::Incoming& in = peer->d->incoming[size_t(stream)];
    Torvik::Guard guard(in.mutex);
    // Nothing enforces the limit on a write, so the result can go below zero: 1,500,000 waiting
    // bytes leave 500,000, and 2,100,000 give -100,000.
    return d->writeLimit - int(in.written.size());
  }

  bool TransportManagerThreadToThread::addDataToWriteStream(int stream, const QByteArray& data)
  {
    auto peer = d->lockPeer();
    if (!peer)
    {
      if (state() != STATE_CLOSED)
        Torvik::Trace::error("TransportManagerThreadToThread::addDataToWriteStream # %s Null peer",
                             d->roleName.constData());
      return false;
    }
    if (!peer->addDataToWriteStreamImpl(stream, data))
      return false;
    // Only the write that turns the flag from false to true emits, so a burst of writes queues one
    // call, not one per message.
    if (!peer->d->notifyPending.exchange(true))
      Q_EMIT newDataWrittenToPeerBuffer();
    return true;
  }

  bool TransportManagerThreadToThread::addDataToWriteStreamImpl(int stream, const QByteArray& data)
  {
    // An end that has closed has cleared its own link, so it refuses bytes even if the writer
    // still holds a reference to it.
    if (!d->lockPeer())
      return false;
    D::Incoming& in = d->incoming[size_t(stream)];
    {
      Torvik::Guard guard(in.mutex);
      in.written.append(data);
    }
    d->bytesWritten.fetch_add(data.size());
    return true;
  }

  void TransportManagerThreadToThread::peerWroteNewData()
  {
    // Holds this end while receivers run: one of them may drop the last
    // outside reference.
    auto keepAlive = weak_from_this().lock();
    // Compares for difference, not order: a round can take bytes between their append and their
    // count, which puts the taken total ahead for a moment.
    while (d->bytesTaken.load() != d->bytesWritten.load())
    {
      for (int i = 0; i < STREAM_COUNT; ++i)
      {
        D::Incoming& in = d->incoming[size_t(i)];
        {
          Torvik::Guard guard(in.mutex);
          // Emptied first so that the swap leaves `written` empty. Writes of 2 and 3 bytes since
          // the last swap arrive as one delivery of 5.
          in.taken.clear();
          in.taken.swap(in.written);
        }
        if (in.taken.isEmpty())
          continue;
        // Counted before the receiver is looked up: bytes dropped for want of a receiver must
        // count as taken too, or the totals would never meet and the loop would not end.
        d->bytesTaken.fetch_add(in.taken.size());
        TransportReceiver* r = d->receivers[size_t(i)];
        if (!r)
        {
          Torvik::Trace::warning("TransportManagerThreadToThread::D::peerWroteNewData # %s No receiver for stream %d",
                                 d->roleName.constData(), i);
          continue;
        }
        try
        {
          // Runs without the stream's mutex, so writers can go on appending meanwhile.
          r->receiveData(i, in.taken);
        }
        catch (const std::exception& e)
        {
          Torvik::Trace::error("TransportManagerThreadToThread::D::peerWroteNewData # %s Exception! %s (stream %d), "
                               "closing the connection",
                               d->roleName.constData(), e.what(), i);
          closeConnection();
          return;
        }
        catch (...)
        {
          Torvik::Trace::error("TransportManagerThreadToThread::D::peerWroteNewData # %s Unknown exception (stream "
                               "%d), closing the connection",
                               d->roleName.constData(), i);
          closeConnection();
          return;
        }
      }
      // Cleared before the loop condition is read again, so bytes counted during this round by a
      // writer that found the flag set lead to another round.
      d->notifyPending.store(false);
    }
  }

  bool TransportManagerThreadToThread::writePendingData() { return true; }

  void TransportManagerThreadToThread::setReceiver(int stream, TransportReceiver* receiver)
  {
    // Stored without a lock and read by the delivery on this end's thread. Null unbinds the
    // stream, whose bytes are then dropped with a warning.
    d->receivers[size_t(stream)] = receiver;
  }

  TransportReceiver* TransportManagerThreadToThread::receiver(int stream) { return d->receivers[size_t(stream)]; }

  Torvik::TimeStamp TransportManagerThreadToThread::currentPeerTime() const { return Torvik::TimeStamp::currentTime(); }

  void TransportManagerThreadToThread::getPacketRoundTripHistogram(int, RoundTripHistogram& out) { out.clear(); }

  const TransportStatistics& TransportManagerThreadToThread::getTansportStatistics()
  {
    static const TransportStatistics s_zero;
    return s_zero;
  }

  void TransportManagerThreadToThread::closeConnection()
  {
    if (state() == STATE_CLOSED)
      return;
    // Set before the peer is told: the peer's own close may queue one back here, which then ends
    // at the check above.
    setState(STATE_CLOSED);
    if (auto peer = d->lockPeer())
    {
      // The captured strong reference keeps the peer alive until its close has run on its own
      // thread.
      QMetaObject::invokeMethod(peer.get(), [peer]() { peer->closeConnection(); }, Qt::QueuedConnection);
    }
    d->setPeer({});
  }

  QByteArray TransportManagerThreadToThread::peerAddress() const { return d->peerAddress; }
}
