// Write rounds: the queued streams' frames within the budget the send backlog
// allows, paced by the write timer and woken by queued messages, and the
// limit on output the peer does not take.
#include <Brisko/TransportManagerQIODevicePrivate.hpp>

#include <Brisko/TcpDirectSocket.hpp>
#include <Brisko/TransportWokenRounds.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/memory/Prefetch.hpp>

#include <QtCore/QIODevice>
#include <QtCore/QThread>
#include <QtNetwork/QAbstractSocket>

#include <algorithm>
#include <bit>
#include <memory>

namespace
{
  /// True when `weak` was taken from a shared owner (expired or not),
  /// without reading the owner's counts: only the control block's address
  /// is compared with that of an empty pointer.
  template <typename T>
  bool hasOwner(const std::weak_ptr<T>& weak)
  {
    const std::weak_ptr<T> empty;
    return weak.owner_before(empty) || empty.owner_before(weak);
  }
}

namespace Brisko
{
  void TransportManagerQIODevice::D::abortDevice(QIODevice& device)
  {
    if (auto* direct = qobject_cast<Brisko::TcpDirectSocket*>(&device))
      direct->abortNow();
    else if (auto* socket = qobject_cast<QAbstractSocket*>(&device))
      socket->abort();
    else
      device.close();
  }

  void TransportManagerQIODevice::D::pauseWhenIdle(Torvik::TimeStamp now)
  {
    // Idle connections would otherwise wake every write round for nothing; with
    // hundreds of them that is a core's worth of work. A message queued
    // meanwhile (on any thread) wakes a round of its own (wake()).
    const bool pending = !acknowledgementsDue.empty() || output.bufferedBytes() > 0 || performanceLog ||
                         queuedStreams.load(std::memory_order_relaxed) != 0;
    if (pending)
    {
      if (writeTimer.interval() != WRITE_ROUND_MS)
        writeTimer.start(WRITE_ROUND_MS);
      return;
    }
    // The next round an idle connection needs: its next ping, or the moment
    // a peer that stopped answering passes the ping timeout (checkPing).
    // Nothing else falls due while nothing is queued, and a round every
    // half second would make a thousand idle connections two thousand
    // wake-ups a second for nothing.
    double seconds = pingInterval - (now - lastPingSent).secondsD();
    if (pingsSent > 0 && !readPaused.load(std::memory_order_relaxed))
      seconds = std::min(seconds, pingTimeout - (now - lastPingReply).secondsD());
    // ... or the moment an unfinished message passes its time-out (a ping
    // figure that is not a number gives way to it too).
    if (const double due = secondsToUnfinishedTimeout(now); due >= 0.0 && !(seconds <= due))
      seconds = due;
    // Not a number (a timeout from the settings) waits the longest.
    if (!(seconds >= 0.0))
      seconds = seconds < 0.0 ? 0.0 : double(IDLE_ROUND_LONGEST_MS) / 1000.0;
    const int64_t ms = std::clamp<int64_t>(int64_t(std::min(seconds * 1000.0, double(IDLE_ROUND_LONGEST_MS))) + 1,
                                           WRITE_ROUND_MS, IDLE_ROUND_LONGEST_MS);
    // An idle timer that falls due no later than a restart would set it
    // stays as it is: the rounds a fan-out wakes would otherwise restart it
    // twice each. The comparison is with the restart's due time, which
    // the timer rounds up to its grid, not with the unrounded wait: a timer
    // set for the same ping is due at that rounded time, later than the
    // wait, and would be restarted by every round. Coming early only means
    // one more idle round, which sets the timer anew. A timer whose period
    // is shorter than the wait is restarted, though: it repeats, and kept
    // it would wake the idle connection every period (one set while the
    // next ping was close kept waking it every few milliseconds for good).
    if (writeTimer.interval() > WRITE_ROUND_MS && writeTimer.interval() >= int(ms) &&
        writeTimer.dueNoLaterThanStart(int(ms)))
      return;
    if (writeTimer.interval() != int(ms))
      writeTimer.start(int(ms));
  }

  void TransportManagerQIODevice::D::wake()
  {
    // Queued bytes go out in a round of their own at the end of the current
    // event-loop pass, not at the next write round: a handshake
    // or a change fanned out to many connections would otherwise wait for
    // the grid on every hop. Everything queued before that round runs (one
    // fan-out, a whole read round of replies) leaves in one write.
    if (roundPosted.exchange(true, std::memory_order_acq_rel))
      return;
    // On the connection's own thread the rounds of one pass share a single
    // posted event (a fan-out to a thousand connections posts one, not a
    // thousand); from another thread, or for a transport nobody holds by a
    // shared pointer, the round is posted to the connection itself.
    // A connection on an I/O thread woken by the thread of its receivers
    // joins that thread's rounds too: its round then starts when that
    // thread's pass is over, as on one thread, and the rounds of a pass
    // reach each I/O thread as one batch.
    QThread* current = QThread::currentThread();
    const bool here = current == homeThread.load(std::memory_order_relaxed);
    if (owner && (here || (deliveryTarget && current == deliveryTarget->thread())))
    {
      // The round borrows the transport's weak pointer (see wakeHandle); a
      // held one was taken from a transport owned by a shared pointer.
      std::weak_ptr<TransportManagerQIODevice> weak;
      if (wakeHandleHeld)
      {
        weak = std::move(wakeHandle);
        wakeHandleHeld = false;
      }
      else
      {
        weak = owner->weak_from_this();
      }
      // Only whether the pointer has an owner at all is asked: expired()
      // would read the owner's use count, a line the transport's thread
      // writes at every round (its lock of this pointer), and so a cache
      // miss for every message of a fan-out. A transport that is going
      // away meanwhile has its round skipped when the round cannot lock it.
      if (hasOwner(weak))
      {
        const std::shared_ptr<WokenRounds>& rounds = WokenRounds::forThisThread();
        WokenRounds::Entry entry{std::move(weak), this, owner};
        if (here || !rounds->addElsewhere(entry))
          rounds->add(std::move(entry));
        return;
      }
    }
    QMetaObject::invokeMethod(
      this,
      [this]() {
        if (!owner)
          return;
        auto keepAlive = owner->weak_from_this().lock();
        runWokenRound();
      },
      Qt::QueuedConnection);
  }

  void TransportManagerQIODevice::D::runWokenRound(std::weak_ptr<TransportManagerQIODevice>* handle)
  {
    if (handle)
    {
      wakeHandle = std::move(*handle);
      wakeHandleHeld = true;
    }
    // The handle is back before the flag clears: the next wake-up takes it.
    roundPosted.store(false, std::memory_order_release);
    // A stopped timer means the connection is not writing (not yet
    // connected, failed or stopped); its own restart sends the bytes.
    if (!owner || !writeTimer.isActive())
      return;
    owner->writePendingData();
  }

  void TransportManagerQIODevice::D::prefetchRound(int step) const
  {
    const uint32_t queued = queuedStreams.load(std::memory_order_relaxed);
    if (step == 0)
    {
      for (uint32_t q = queued; q != 0; q &= q - 1)
        Torvik::prefetchWrite(&writeBuffers[size_t(std::countr_zero(q))]);
      Torvik::prefetchWrite(&output);
      Torvik::prefetchRead(device.get());
      return;
    }
    for (uint32_t q = queued; q != 0; q &= q - 1)
    {
      const WritePacketBufferQIO& buffer = writeBuffers[size_t(std::countr_zero(q))];
      buffer.prefetch();
      buffer.prefetchQueued();
    }
  }

  bool TransportManagerQIODevice::D::checkUnsentOutput(const char* context)
  {
    const int64_t backlog = (device ? int64_t(device->bytesToWrite()) : 0) + int64_t(output.bufferedBytes());
    deviceBacklog.store(backlog, std::memory_order_relaxed);
    const int64_t unsent = backlog + queuedBytes.load(std::memory_order_relaxed);
    settleAccount(unsent + unfinishedBytes);
    if (unsent <= unsentOutputLimit.load(std::memory_order_relaxed))
      return true;
    failOutputOverflow(unsent, context);
    return false;
  }

  void TransportManagerQIODevice::D::failOutputOverflow(int64_t unsent, const char* context)
  {
    if (outputOverflow.exchange(true))
      return;
    Torvik::Trace::error("TransportManagerQIODevice::D::%s # %s # %lld bytes of output not taken by the peer, more "
                         "than the limit of %lld: closing the connection to %s",
                         context, roleName.constData(), (long long)unsent, (long long)unsentOutputLimit.load(),
                         owner ? owner->peerAddress().constData() : "");
    writeTimer.stop();
    output.clear();
    for (int i = 0; i < STREAM_COUNT; ++i)
      writeBuffers[size_t(i)].reset(i);
    deviceBacklog.store(0);
    if (device)
      abortDevice(*device);
    if (owner)
    {
      owner->setProtocolFailure(true);
      owner->setState(STATE_FAILED);
    }
  }

  void TransportManagerQIODevice::stop() { d->writeTimer.stop(); }

  int TransportManagerQIODevice::bytesInWriteStream(int stream) const
  {
    return d->writeBuffers[size_t(stream)].pendingBytes();
  }

  int TransportManagerQIODevice::spaceInWriteStream(int stream)
  {
    return d->bufferSizeLimit - d->writeBuffers[size_t(stream)].pendingBytes();
  }

  void TransportManagerQIODevice::prefetchWriteStream(int stream, int step) const
  {
    if (stream < 0 || stream >= STREAM_COUNT)
      return;
    if (step == 0)
    {
      // The scalars at the front of the state and the stream's buffer, to
      // be written: a queued message and its wake-up change them. The hints
      // cover the state's first 128 bytes and all of the buffer: the next
      // step reads its hints, which lie past its first line.
      Torvik::prefetchWriteBytes(d.get(), 128);
      Torvik::prefetchWriteBytes(&d->writeBuffers[size_t(stream)], sizeof(WritePacketBufferQIO));
      return;
    }
    if (step == 1)
    {
      d->writeBuffers[size_t(stream)].prefetch();
      d->writeBuffers[size_t(stream)].prefetchFreeFrame();
    }
  }

  bool TransportManagerQIODevice::addDataToWriteStream(int stream, const QByteArray& data)
  {
    WritePacketBufferQIO& buffer = d->writeBuffers[size_t(stream)];
    if (d->outputOverflow.load(std::memory_order_relaxed))
      return false;
    const int64_t unsent =
      d->queuedBytes.load(std::memory_order_relaxed) + d->deviceBacklog.load(std::memory_order_relaxed) + data.size();
    if (unsent > d->unsentOutputLimit.load(std::memory_order_relaxed))
    {
      // Any thread may queue; the connection fails on its own thread.
      if (!d->overflowPosted.exchange(true))
        QMetaObject::invokeMethod(
          d.get(),
          [raw = d.get(), unsent]() {
            if (!raw->owner)
              return;
            auto keepAlive = raw->owner->weak_from_this().lock();
            raw->failOutputOverflow(unsent, "addDataToWriteStream");
          },
          Qt::QueuedConnection);
      return false;
    }
    const int pending = buffer.pendingBytes();
    const int64_t limit = int64_t(float(d->bufferSizeLimit) * 1.15f);
    // Only the writes past the limit are counted, for the warning's thinning:
    // an atomic increment on every message would cost every fan-out step.
    if (int64_t(pending) + data.size() > limit && d->writeCalls.fetch_add(1) % 200 == 0)
      Torvik::Trace::warning("TransportManagerQIODevice::addDataToWriteStream # %s # Trying to write too eagerly to "
                             "stream %d (%d bytes already, adding %d)",
                             d->roleName.constData(), stream, pending, int(data.size()));
    buffer.addData(data, d->maxPacketSize);
    d->wake();
    return true;
  }

  bool TransportManagerQIODevice::writePendingData()
  {
    if (!d->handshakeDone)
    {
      // Before the protocol handshake nothing goes out but its own reply,
      // which is written at once; a peer that has not sent its offer yet
      // needs no rounds (hundreds of silent connections would otherwise
      // wake every write round each, a fifth of a core). The handshake's end
      // restarts the rounds (restartRoundsAfterHandshake).
      if (d->writeTimer.isActive() && d->writeTimer.interval() != D::IDLE_ROUND_LONGEST_MS)
        d->writeTimer.start(D::IDLE_ROUND_LONGEST_MS);
      return true;
    }
    if (!d->owner || !d->device || state() != STATE_CONNECTED)
    {
      // Nothing runs until a new device or an adoption restarts the timer.
      stop();
      return false;
    }
    // What this round may write at most: the queued bytes with a frame
    // header for every few of them, and the acknowledgements due.
    const int64_t wanted = 2 * d->queuedBytes.load(std::memory_order_relaxed) +
                           int64_t(4 + FrameHeader::SIZE) * int64_t(d->acknowledgementsDue.size()) + 64;
    if (wanted > d->probeCredit || d->device->bytesToWrite() > 0)
    {
      d->probe->update();
      d->probeCredit = d->probe->writeSpace();
      d->probeIdeal = d->probe->idealBacklog();
    }
    // One clock reading serves the round: its few microseconds do not matter
    // to the ping schedule, and each reading costs every round.
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    const Torvik::TimeStamp shiftedNow = now + d->clockShiftOffset;
    const int acknowledged = d->writeAcknowledgements();
    const int granted = int(std::min<int64_t>(d->probeCredit, SendBacklogProbe::MAX_WRITE_SPACE));
    int budget = granted - d->carry - acknowledged;
    d->addPerformanceRow(now);
    d->sendPingIfDue(shiftedNow);
    if (budget > 0)
    {
      // Only the streams with bytes queued, lowest first; a message queued
      // meanwhile wakes a round of its own.
      for (uint32_t queued = d->queuedStreams.load(std::memory_order_relaxed); queued != 0; queued &= queued - 1)
      {
        const int s = std::countr_zero(queued);
        WritePacketBufferQIO& buffer = d->writeBuffers[size_t(s)];
        // A peer that reads but stops acknowledging would otherwise make the
        // frames kept for resending grow without bound; its stream waits.
        if (buffer.unacknowledgedBytes() >= d->bufferSizeLimit)
          continue;
        int limit;
        if (budget > 0)
          limit = budget;
        else if (buffer.preventStarvation() && (now - buffer.lastSend()).secondsD() > 1.0)
          limit = d->maxPacketSize;
        else
          continue;
        const int written = buffer.writePackets(d->output, limit, now, d->statistics);
        budget -= written;
        // The peer's acknowledgement of these frames is read next: the
        // socket asks for the stream's lines before that read, which would
        // otherwise begin with misses on them (a change ago, for a reader
        // of a fan-out).
        if (written > 0)
        {
          if (TcpDirectSocket* socket = d->direct())
            socket->setReadHints(&buffer, buffer.settleHint());
        }
      }
    }
    d->carry = std::clamp(-budget, -3000, 3000);
    d->probeCredit = std::max<int64_t>(0, d->probeCredit - int64_t(d->output.bufferedBytes()));
    if (d->output.bufferedBytes() > 0 && !d->flush())
    {
      d->writeFailure("writePendingData");
      stop();
      return false;
    }
    if (!d->checkUnsentOutput("writePendingData"))
      return false;
    if (!d->probe)
      return false;
    emitSendBacklog(int(1.25 * double(d->probeIdeal)));
    d->statistics.unacknowledgedBytes = d->unacknowledgedBytes;
    if (!d->checkPing(shiftedNow) || !d->checkUnfinishedMessages(shiftedNow))
      return false;
    d->lookAtWriter(shiftedNow);
    d->pauseWhenIdle(shiftedNow);
    return true;
  }

  int TransportManagerQIODevice::writeRoundPeriod() const
  {
    return d->writeTimer.isActive() ? d->writeTimer.interval() : 0;
  }

  void TransportManagerQIODevice::setPreventStarvation(int stream, bool on)
  {
    d->writeBuffers[size_t(stream)].setPreventStarvation(on);
  }

  void TransportManagerQIODevice::setUnsentOutputLimit(int64_t bytes) { d->unsentOutputLimit.store(bytes); }

  int64_t TransportManagerQIODevice::unsentOutputBytes() const
  {
    return d->queuedBytes.load(std::memory_order_relaxed) + d->deviceBacklog.load(std::memory_order_relaxed);
  }
}
