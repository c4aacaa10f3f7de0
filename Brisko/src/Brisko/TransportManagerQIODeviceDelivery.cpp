// The hand-over to an I/O thread and back, and the delivery of the messages
// read there to the receivers' thread, with the pause of reading while the
// receivers' backlog is high.
#include <Brisko/TransportManagerQIODevicePrivate.hpp>

#include <Brisko/TransportWokenRounds.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TracePeerText.hpp>

#include <QtCore/QIODevice>
#include <QtCore/QThread>

#include <atomic>
#include <exception>
#include <functional>
#include <utility>

namespace
{
  /// Counts the transports handed to an I/O thread (see moveToIoThread).
  std::atomic<uint64_t> s_ioThreadStarts{0};

  /// Posts `call` to `target`'s thread. Out of line so that a thread
  /// checker's report of Qt's posted-event queue names the caller: the
  /// checker shows each of our frames by the line it was called from, so the
  /// function that calls into Qt shows as its caller's line (this one's, then).
  template <typename Call>
  [[gnu::noinline]] void postQueued(QObject* target, Call&& call)
  {
    QMetaObject::invokeMethod(target, std::forward<Call>(call), Qt::QueuedConnection);
  }
}

namespace Brisko
{
  bool TransportManagerQIODevice::D::backlogLow() const
  {
    return deliveryBacklog.load() + receiverHeld.load() <= deliveryResumeMark;
  }

  void TransportManagerQIODevice::D::resumeIfDrained()
  {
    if (!backlogLow() || !readPaused.exchange(false))
      return;
    if (!owner)
      return;
    std::weak_ptr<TransportManagerQIODevice> weak = owner->weak_from_this();
    QMetaObject::invokeMethod(
      this,
      [weak]() {
        if (const auto transport = weak.lock())
          transport->d->resumeReading();
      },
      Qt::QueuedConnection);
  }

  void TransportManagerQIODevice::D::resumeReading()
  {
    // Replies that waited unread while paused are no sign of a silent peer.
    const Torvik::TimeStamp now = shiftedNow();
    if (readPausedAt.value() != 0 && now > readPausedAt)
    {
      lastPingReply = lastPingReply + (now - readPausedAt);
      // Nor are the frames of unfinished messages that waited unread.
      for (Torvik::TimeStamp& at : lastPieceAt)
        at = at + (now - readPausedAt);
    }
    readPausedAt = Torvik::TimeStamp();
    if (dataReading && owner && owner->state() == STATE_CONNECTED)
      runReadRound();
  }

  void TransportManagerQIODevice::D::postDeliveries()
  {
    std::vector<Delivery> batch;
    batch.swap(deliveries);
    const int64_t bytes = unpostedBytes;
    unpostedBytes = 0;
    if (!owner || !deliveryTarget)
      return;
    // While the receivers have not taken this connection's last messages,
    // reading it sooner would only cut what it sends into smaller batches
    // (a fan-out each, where one batch makes one write per reader): it is
    // read in its turn until they have.
    markWriter(deliveryBacklog.load(std::memory_order_relaxed) == 0);
    // Reading pauses at the pause mark, so the backlog stays below it and
    // one message; a connection is never closed for receivers that are slow.
    deliveryBacklog.fetch_add(bytes);
    std::weak_ptr<TransportManagerQIODevice> weak = owner->weak_from_this();
    postQueued(deliveryTarget.get(), [weak, batch = std::move(batch)]() mutable {
      if (const auto transport = weak.lock())
        transport->d->deliver(batch);
    });
  }

  void TransportManagerQIODevice::D::markWriter(bool first)
  {
    postedSinceLook = true;
    if (TcpDirectSocket* socket = direct())
      socket->setReadFirst(first);
  }

  void TransportManagerQIODevice::D::lookAtWriter(Torvik::TimeStamp now)
  {
    if ((now - writerLookAt).secondsD() < WRITER_LOOK_SECONDS)
      return;
    writerLookAt = now;
    if (!postedSinceLook)
    {
      if (TcpDirectSocket* socket = direct())
        socket->setReadFirst(false);
    }
    postedSinceLook = false;
  }

  void TransportManagerQIODevice::D::deliver(std::vector<Delivery>& batch)
  {
    // The batch was made before the read round added it to the backlog, and
    // this reads the backlog before the batch: Qt's queue orders the two as
    // well, but under its own lock, which a thread checker cannot see.
    (void)deliveryBacklog.load(std::memory_order_acquire);
    // Several messages of one read round are handled back to back: what
    // they make the receivers send to other connections leaves as one
    // write per connection.
    const RoundsHold hold(batch.size() > 1);
    for (const Delivery& delivery : batch)
    {
      deliveryBacklog.fetch_sub(delivery.data.size());
      if (readPaused.load())
        resumeIfDrained();
      // As on the transport's own thread: nothing more after the
      // connection failed or closed.
      if (!owner || owner->state() == STATE_FAILED || owner->state() == STATE_CLOSED)
        continue;
      TransportReceiver* r = receivers[size_t(delivery.stream)];
      if (!r)
      {
        const auto action = noReceiverWarnings.next();
        if (action == Torvik::Trace::RepeatedMessageThrottle::LogWithDetails)
          Torvik::Trace::error("TransportManagerQIODevice::D::deliver # %s No receiver for stream index %d",
                               roleName.constData(), delivery.stream);
        else if (action == Torvik::Trace::RepeatedMessageThrottle::LogSummary)
          Torvik::Trace::error("TransportManagerQIODevice::D::deliver # %s # %llu messages for streams without a "
                               "receiver from %s so far",
                               roleName.constData(), (unsigned long long)noReceiverWarnings.count(),
                               owner->peerAddress().constData());
        continue;
      }
      try
      {
        r->receiveData(delivery.stream, delivery.data);
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("TransportManagerQIODevice::D::deliver # Exception! %s [%s] %d",
                             Torvik::Trace::escapedPeerText(QByteArray(e.what())).constData(), roleName.constData(),
                             delivery.stream);
        owner->closeConnection();
      }
      catch (...)
      {
        Torvik::Trace::error("TransportManagerQIODevice::D::deliver # Exception! %s [%s] %d", "unknown exception",
                             roleName.constData(), delivery.stream);
        owner->closeConnection();
      }
    }
  }

  bool TransportManagerQIODevice::D::pullToCurrentThread()
  {
    QThread* here = QThread::currentThread();
    if (thread() == here)
      return true;
    QThread* there = thread();
    if (!there || !there->isRunning())
      return false;
    // The blocking call's hand-over goes through Qt's locks; the atomic
    // makes it visible to the thread checker as well.
    std::atomic<bool> moved{false};
    QMetaObject::invokeMethod(
      this,
      [this, here, &moved]() {
        writeTimer.stop();
        if (device)
          device->moveToThread(here);
        // A form that is itself an object (it hears its socket) goes along,
        // as does the status logger, which reads the statistics.
        if (auto* object = dynamic_cast<QObject*>(owner))
          object->moveToThread(here);
        if (statusLogger)
          statusLogger->moveToThreadPaused(here);
        moveToThread(here);
        homeThread.store(thread(), std::memory_order_relaxed);
        moved.store(true, std::memory_order_release);
      },
      Qt::BlockingQueuedConnection);
    (void)moved.load(std::memory_order_acquire);
    if (thread() != here)
      return false;
    writeTimer.moveToCurrentThread();
    if (statusLogger)
      statusLogger->resume();
    return true;
  }

  void TransportManagerQIODevice::D::startOnThisThread()
  {
    writeTimer.moveToCurrentThread();
    std::atomic_store(&ioRounds, WokenRounds::forThisThread());
    ioRoundsHint.store(WokenRounds::forThisThread().get(), std::memory_order_release);
    if (statusLogger)
      statusLogger->resume();
    if (!owner || !device || owner->state() == STATE_FAILED || owner->state() == STATE_CLOSED)
      return;
    writeTimer.start(WRITE_ROUND_MS);
    // Bytes that came while the transport moved wait in the device.
    if (device->bytesAvailable() > 0)
    {
      if (handshakeDone)
        runReadRound();
      else
        readHandshakeFromDevice();
    }
    if (handshakeDone && owner)
      owner->writePendingData();
  }

  int64_t TransportManagerQIODevice::deliveryBacklogBytes() const { return d->deliveryBacklog.load(); }

  bool TransportManagerQIODevice::isReadingPaused() const { return d->readPaused.load(); }

  int64_t TransportManagerQIODevice::receiverHeldBytes() const { return d->receiverHeld.load(); }

  void TransportManagerQIODevice::setReceiverHeldBytes(int64_t bytes)
  {
    d->receiverHeld.store(std::max<int64_t>(0, bytes));
    if (d->readPaused.load())
      d->resumeIfDrained();
  }

  void TransportManagerQIODevice::moveToIoThread(QThread* thread, std::shared_ptr<QObject> deliveryTarget)
  {
    if (!thread || !deliveryTarget || thread == d->thread())
      return;
    if (d->device && d->device->parent())
    {
      Torvik::Trace::error("TransportManagerQIODevice::moveToIoThread # %s # The device has a parent, the transport "
                           "stays on its thread",
                           d->roleName.constData());
      return;
    }
    d->ioThread = thread;
    d->deliveryTarget = deliveryTarget;
    if (!d->forwarder)
      d->forwarder = std::make_unique<D::Forwarder>(*d);
    std::weak_ptr<TransportManagerQIODevice> weak = weak_from_this();
    setEventPoster([weak, deliveryTarget](std::function<void()> task) {
      if (QThread::currentThread() == deliveryTarget->thread())
      {
        task();
        return;
      }
      QMetaObject::invokeMethod(
        deliveryTarget.get(),
        [weak, task = std::move(task)]() {
          if (const auto transport = weak.lock())
            task();
        },
        Qt::QueuedConnection);
    });
    d->writeTimer.stop();
    if (d->device)
      d->device->moveToThread(thread);
    // A form that is itself an object (it hears its socket) goes along, as
    // does the status logger, which reads the statistics.
    if (auto* object = dynamic_cast<QObject*>(this))
      object->moveToThread(thread);
    if (d->statusLogger)
      d->statusLogger->moveToThreadPaused(thread);
    d->moveToThread(thread);
    d->homeThread.store(d->thread(), std::memory_order_relaxed);
    // Qt's queue orders the start after everything done here, under a lock
    // the thread checker cannot see; the counter shows it that order too.
    s_ioThreadStarts.fetch_add(1, std::memory_order_release);
    QMetaObject::invokeMethod(
      d.get(),
      [weak]() {
        s_ioThreadStarts.load(std::memory_order_acquire);
        if (const auto transport = weak.lock())
          transport->d->startOnThisThread();
      },
      Qt::QueuedConnection);
  }
}
