// Read rounds: the frames a round takes from the device, each handed to its
// receiver (through the forwarder on an I/O thread) or answered in place
// (acknowledgements, pings), with the bounds on what a peer may make this
// end hold.
#include <Brisko/TransportManagerQIODevicePrivate.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TracePeerText.hpp>
#include <Torvik/memory/Prefetch.hpp>

#include <QtCore/QIODevice>
#include <QtCore/QTimer>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <mutex>

namespace
{
  /// Collected replies of one read round beyond which the round checks the
  /// unsent output before it reads on.
  constexpr size_t OUTPUT_CHECK_BYTES = 65536;

  void writeI64(char* out, int64_t value)
  {
    const uint64_t v = uint64_t(value);
    for (int i = 0; i < 8; ++i)
      out[i] = char((v >> (8 * i)) & 0xff);
  }

  /// The connections closed for stalled messages, logged per episode: the
  /// first close in full, the later ones only counted, and one line with
  /// the count once no close came for QUIET_MS. A few thousand stalling
  /// peers make two lines, not one per connection. Process-wide; any thread.
  class StalledMessageCloses
  {
  public:
    static constexpr int QUIET_MS = 10000;

    static StalledMessageCloses& instance()
    {
      // Never destroyed: a pending end-of-episode timer may outlive statics.
      static auto* closes = new StalledMessageCloses;
      return *closes;
    }

    /// Counts one close; true when it is the first of an episode (the caller
    /// logs it in full).
    bool count()
    {
      const auto now = std::chrono::steady_clock::now();
      bool schedule = false;
      bool first = false;
      {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // An episode whose end check was lost (its thread ended) ends here.
        if (m_count > 0 && now - m_last >= std::chrono::milliseconds(QUIET_MS))
          endLocked();
        first = m_count == 0;
        ++m_count;
        m_last = now;
        if (!m_checkPending)
          schedule = m_checkPending = true;
      }
      if (schedule)
        scheduleCheck(QUIET_MS);
      return first;
    }

  private:
    void scheduleCheck(int ms)
    {
      QTimer::singleShot(ms, [this] { check(); });
    }

    void check()
    {
      int remaining = 0;
      {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto quiet = std::chrono::milliseconds(QUIET_MS);
        const auto since = std::chrono::steady_clock::now() - m_last;
        if (m_count == 0 || since >= quiet)
        {
          endLocked();
          m_checkPending = false;
          return;
        }
        remaining = int(std::chrono::duration_cast<std::chrono::milliseconds>(quiet - since).count()) + 1;
      }
      scheduleCheck(remaining);
    }

    void endLocked()
    {
      if (m_count > 1)
        Torvik::Trace::error("StalledMessageCloses::check # %llu connections were closed for unfinished messages "
                             "whose frames stopped coming (%llu of them not logged one by one)",
                             (unsigned long long)m_count, (unsigned long long)(m_count - 1));
      m_count = 0;
    }

    std::mutex m_mutex;
    uint64_t m_count = 0;
    std::chrono::steady_clock::time_point m_last;
    bool m_checkPending = false;
  };
}

namespace Brisko
{
  void TransportManagerQIODevice::D::readDataFromDevice()
  {
    if (!owner)
      return;
    // The weak pointer is kept rather than asked of the transport for each
    // read: that copy alone costs two atomic operations on its control block.
    if (self.expired())
      self = owner->weak_from_this();
    const auto keepAlive = self.lock();
    runReadRound();
  }

  void TransportManagerQIODevice::D::prefetchReadRound() const
  {
    // This state's lines only, whose addresses need no reads: asking for
    // what they point to would wait here for the lines themselves, while
    // these arrive during the socket's recv().
    for (const void* field : {static_cast<const void*>(&owner), static_cast<const void*>(&self),
                              static_cast<const void*>(&clockShiftOffset), static_cast<const void*>(&reading),
                              static_cast<const void*>(&unfinishedBytes), static_cast<const void*>(&readBuffer),
                              static_cast<const void*>(&device), static_cast<const void*>(&statistics),
                              static_cast<const void*>(&deliveries), static_cast<const void*>(&deliveryBacklog),
                              static_cast<const void*>(&readPaused), static_cast<const void*>(&output)})
      Torvik::prefetchWrite(field);
  }

  void TransportManagerQIODevice::D::runReadRound()
  {
    if (writing || reading || !device)
    {
      if (writing)
        readRefusedWhileWriting = true;
      return;
    }
    // This round reads whatever such a refusal left.
    readRefusedWhileWriting = false;
    reading = true;
    bool more = true;
    while (more)
    {
      more = false;
      bool complete = true;
      bool stopped = false;
      while (device && deviceBytes() > 0)
      {
        if (expectingHeader && deliveryBacklog.load() + unpostedBytes + receiverHeld.load() >= deliveryPauseMark)
        {
          // The receivers have not taken or handled enough yet: the rest
          // waits in the device and the kernel until they have
          // (resumeReading). Without an I/O thread only what they hold
          // counts (the other two stay 0).
          if (!readPaused.exchange(true))
            readPausedAt = shiftedNow();
          complete = false;
          break;
        }
        if (expectingHeader)
        {
          if (deviceBytes() < FrameHeader::SIZE || !deviceOpen())
          {
            complete = false;
            break;
          }
          if (readDevice(readBuffer.data(), FrameHeader::SIZE) != FrameHeader::SIZE)
          {
            complete = false;
            break;
          }
          bytesReceived += FrameHeader::SIZE;
          statistics.bytesReceived += FrameHeader::SIZE;
          currentHeader = FrameHeader::read(readBuffer.constData());
          expectingHeader = false;
        }
        const int length = currentHeader.payloadLength;
        if (deviceBytes() < length)
        {
          complete = false;
          break;
        }
        if (readBuffer.size() < length + FrameHeader::SIZE)
          readBuffer.resize(length + FrameHeader::SIZE);
        if (length > 0 && (readDevice(readBuffer.data() + FrameHeader::SIZE, length) != length || !deviceOpen()))
        {
          Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # Could not read body",
                               roleName.constData());
          complete = false;
          break;
        }
        statistics.packetsReceived += 1;
        statistics.bytesReceived += uint64_t(length);
        if (currentHeader.type < STREAM_COUNT)
          writeBuffers[currentHeader.type].countReceived(length);
        bytesReceived += uint64_t(length);
        expectingHeader = true;
        if (!handleFrame(currentHeader, readBuffer.constData() + FrameHeader::SIZE, length))
        {
          stopped = true;
          break;
        }
        // Ping replies collect here until the round ends; a round of pings
        // from a peer that does not read would otherwise pass the limit by
        // twice what it read.
        if (output.bufferedBytes() >= OUTPUT_CHECK_BYTES && !checkUnsentOutput("readDataFromDevice"))
        {
          stopped = true;
          break;
        }
      }
      if (!complete || !device || owner->state() == STATE_FAILED || owner->state() == STATE_CLOSED)
        break;
      if (!stopped && !acknowledgementsDue.empty())
        writeAcknowledgements();
      // The messages go to their receivers before the acknowledgements go
      // out: the receivers' thread wakes while this one sends.
      if (!deliveries.empty())
        postDeliveries();
      if (output.bufferedBytes() > 0)
      {
        writing = true;
        const bool ok = flushOutput();
        writing = false;
        if (!ok)
        {
          writeFailure("readDataFromDevice");
          break;
        }
        // Bytes that arrived while writing are read in the same round.
        more = deviceBytes() > 0;
      }
    }
    reading = false;
    if (!deliveries.empty())
      postDeliveries();
    // The receivers may have taken the backlog before the pause was set.
    if (readPaused.load())
      resumeIfDrained();
    // Replies to pings and acknowledgements go to the device at once; a peer
    // that sends but never reads makes them pile up there.
    if (deviceOpen())
      checkUnsentOutput("readDataFromDevice");
    // The round sent the acknowledgements itself, so no write round may be
    // due before the next ping: an unfinished message needs one by its
    // time-out.
    armUnfinishedTimeout();
  }

  void TransportManagerQIODevice::D::armUnfinishedTimeout()
  {
    if (unfinishedBytes <= 0 || !handshakeDone || !writeTimer.isActive())
      return;
    const double due = secondsToUnfinishedTimeout(shiftedNow());
    if (due < 0.0)
      return;
    const int ms = int(std::clamp(due * 1000.0, double(WRITE_ROUND_MS), double(IDLE_ROUND_LONGEST_MS))) + 1;
    if (writeTimer.interval() <= ms || writeTimer.dueNoLaterThanStart(ms))
      return;
    writeTimer.start(ms);
  }

  int64_t TransportManagerQIODevice::D::heldBytes() const
  {
    int64_t held = 0;
    for (const ReadPacketBufferQIO& buffer : readBuffers)
      held += buffer.fill();
    return held;
  }

  bool TransportManagerQIODevice::D::checkUnfinishedMessages(Torvik::TimeStamp now)
  {
    const double limit = unfinishedTimeout.load(std::memory_order_relaxed);
    // While reading waits for the receivers the frames wait unread.
    if (unfinishedBytes <= 0 || !(limit > 0.0) || readPaused.load())
      return true;
    for (int s = 0; s < STREAM_COUNT; ++s)
    {
      const int64_t held = readBuffers[size_t(s)].fill();
      if (held <= 0)
        continue;
      const double waited = (now - lastPieceAt[size_t(s)]).secondsD();
      if (waited < limit)
        continue;
      if (StalledMessageCloses::instance().count())
        Torvik::Trace::error("TransportManagerQIODevice::D::checkUnfinishedMessages # %s # An unfinished message on "
                             "stream %d holds %lld bytes and had no frame for %.1f s, more than the %.1f s allowed: "
                             "closing the connection to %s (further closes for this are counted until none came "
                             "for %d s)",
                             roleName.constData(), s, (long long)held, waited, limit, owner->peerAddress().constData(),
                             StalledMessageCloses::QUIET_MS / 1000);
      owner->setProtocolFailure(true);
      dropBuffersAndFail(QStringLiteral("An unfinished message had no frame for %1 s, more than the %2 s allowed")
                           .arg(waited, 0, 'f', 1)
                           .arg(limit, 0, 'f', 1));
      return false;
    }
    return true;
  }

  double TransportManagerQIODevice::D::secondsToUnfinishedTimeout(Torvik::TimeStamp now) const
  {
    const double limit = unfinishedTimeout.load(std::memory_order_relaxed);
    if (unfinishedBytes <= 0 || !(limit > 0.0) || readPaused.load())
      return -1.0;
    double soonest = -1.0;
    for (int s = 0; s < STREAM_COUNT; ++s)
    {
      if (readBuffers[size_t(s)].fill() <= 0)
        continue;
      const double left = std::max(0.0, limit - (now - lastPieceAt[size_t(s)]).secondsD());
      if (soonest < 0.0 || left < soonest)
        soonest = left;
    }
    return soonest;
  }

  bool TransportManagerQIODevice::D::admitUnfinished(const FrameHeader& header, const ReadPacketBufferQIO& buffer,
                                                     int length)
  {
    const int64_t stream = int64_t(buffer.fill()) + length;
    if (stream > streamHoldLimit)
    {
      Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # An unfinished message on stream "
                           "%d would hold %lld bytes, more than the %lld allowed, closing the connection to %s",
                           roleName.constData(), int(header.type), (long long)stream, (long long)streamHoldLimit,
                           owner->peerAddress().constData());
      owner->setProtocolFailure(true);
      writeTimer.stop();
      failAndClose();
      return false;
    }
    const int64_t total = heldBytes() + length;
    if (total > connectionHoldBudget)
    {
      Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # Unfinished messages would hold "
                           "%lld bytes, more than the %lld allowed per connection, closing the connection to %s",
                           roleName.constData(), (long long)total, (long long)connectionHoldBudget,
                           owner->peerAddress().constData());
      owner->setProtocolFailure(true);
      writeTimer.stop();
      failAndClose();
      return false;
    }
    return true;
  }

  void TransportManagerQIODevice::D::settleAcknowledgements(const char* payload, int length)
  {
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    const int entries = length / 4;
    int unknown = 0;
    AckEntry firstUnknown;
    for (int i = 0; i < entries; ++i)
    {
      AckEntry entry;
      entry.stream = uint16_t(uint8_t(payload[4 * i]) | (uint8_t(payload[4 * i + 1]) << 8));
      entry.sequence = uint16_t(uint8_t(payload[4 * i + 2]) | (uint8_t(payload[4 * i + 3]) << 8));
      if (entry.stream >= STREAM_COUNT || writeBuffers[entry.stream].settleReply(entry, now))
        continue;
      if (unknown++ == 0)
        firstUnknown = entry;
    }
    // One line per frame at most, and those thinned out per connection: a
    // frame can name 16,383 entries.
    if (unknown > 0)
    {
      const auto action = unknownAckWarnings.next();
      if (action == Torvik::Trace::RepeatedMessageThrottle::LogWithDetails)
        Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # Acknowledgement of %d unknown "
                             "frames (the first: stream %d, index %d) from %s",
                             roleName.constData(), unknown, int(firstUnknown.stream), int(firstUnknown.sequence),
                             owner->peerAddress().constData());
      else if (action == Torvik::Trace::RepeatedMessageThrottle::LogSummary)
        Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # %llu acknowledgement frames "
                             "naming unknown frames from %s so far",
                             roleName.constData(), (unsigned long long)unknownAckWarnings.count(),
                             owner->peerAddress().constData());
    }
  }

  void TransportManagerQIODevice::D::queuePingReply(const FrameHeader& header)
  {
    FrameHeader reply;
    reply.type = FRAME_PING_REPLY;
    reply.sequence = header.sequence;
    reply.messageEnd = 1;
    reply.payloadLength = 8;
    char bytes[FrameHeader::SIZE + 8];
    reply.write(bytes);
    writeI64(bytes + FrameHeader::SIZE, shiftedNow().value());
    output.write(bytes, sizeof(bytes));
  }

  void TransportManagerQIODevice::D::failCorruptStream(const FrameHeader& header)
  {
    Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %p Corrupt stream index = %d (%s current "
                         "state %d, received %lld bytes)",
                         static_cast<void*>(owner), int(header.type), owner->peerAddress().constData(),
                         int(owner->state()), (long long)bytesReceived);
    owner->setProtocolFailure(true);
    failAndClose();
    writeTimer.stop();
  }

  void TransportManagerQIODevice::D::warnNoReceiver(const FrameHeader& header)
  {
    // A peer can send these without end (an empty frame costs it 8 bytes).
    const auto action = noReceiverWarnings.next();
    if (action == Torvik::Trace::RepeatedMessageThrottle::LogWithDetails)
      Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s No receiver for stream index %d",
                           roleName.constData(), int(header.type));
    else if (action == Torvik::Trace::RepeatedMessageThrottle::LogSummary)
      Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # %llu frames for streams without "
                           "a receiver from %s so far",
                           roleName.constData(), (unsigned long long)noReceiverWarnings.count(),
                           owner->peerAddress().constData());
  }

  bool TransportManagerQIODevice::D::passToReceiver(TransportReceiver* r, ReadPacketBufferQIO& buffer,
                                                    const FrameHeader& header, const char* payload, int length)
  {
    try
    {
      // A view of the read buffer, which the message buffer copies from.
      if (buffer.receiveData(r, header, QByteArray::fromRawData(payload, length)) ==
          ReadPacketBufferQIO::RESULT_MESSAGE_TOO_LARGE)
      {
        Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # Message on stream %d exceeds "
                             "%lld bytes, closing the connection to %s",
                             roleName.constData(), int(header.type), (long long)buffer.messageSizeLimit(),
                             owner->peerAddress().constData());
        owner->setProtocolFailure(true);
        writeTimer.stop();
        failAndClose();
        return false;
      }
      if (oversizedDelivery > 0)
      {
        Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # A message of %lld bytes on "
                             "stream %d, more than the %lld that may wait for the receivers: closing the connection "
                             "to %s",
                             roleName.constData(), (long long)oversizedDelivery, int(header.type),
                             (long long)DELIVERY_BACKLOG_LIMIT, owner->peerAddress().constData());
        oversizedDelivery = 0;
        owner->setProtocolFailure(true);
        writeTimer.stop();
        failAndClose();
        return false;
      }
    }
    catch (const std::exception& e)
    {
      Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # Exception! %s [%s] %d",
                           Torvik::Trace::escapedPeerText(QByteArray(e.what())).constData(), roleName.constData(),
                           int(header.type));
      owner->closeConnection();
      return false;
    }
    catch (...)
    {
      Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # Exception! %s [%s] %d",
                           "unknown exception", roleName.constData(), int(header.type));
      owner->closeConnection();
      return false;
    }
    return true;
  }

  bool TransportManagerQIODevice::D::handleFrame(const FrameHeader& header, const char* payload, int length)
  {
    switch (header.type)
    {
    case FRAME_ACKNOWLEDGEMENT:
      settleAcknowledgements(payload, length);
      return true;
    case FRAME_PING:
      queuePingReply(header);
      return true;
    case FRAME_PING_REPLY:
      processPingResponse(header, payload);
      return owner->state() != STATE_FAILED;
    case FRAME_RESERVED:
      return true;
    default:
      break;
    }
    if (header.type >= STREAM_COUNT)
    {
      failCorruptStream(header);
      return false;
    }

    acknowledgementsDue.push_back(AckEntry{header.type, header.sequence});
    ReadPacketBufferQIO& buffer = readBuffers[header.type];
    if (header.sequence != uint16_t(buffer.lastSequence + 1))
      return true;
    buffer.lastSequence = header.sequence;
    // On an I/O thread the receivers belong to another thread: whole
    // messages are collected and delivered there.
    TransportReceiver* r = forwarder ? forwarder.get() : receivers[header.type];
    if (!r)
    {
      warnNoReceiver(header);
      return true;
    }
    if (header.messageEnd == 0)
    {
      if (!admitUnfinished(header, buffer, length))
        return false;
      // The message's bytes keep coming: its time-out starts anew.
      lastPieceAt[header.type] = shiftedNow();
    }
    const int filled = buffer.fill();
    const bool passed = passToReceiver(r, buffer, header, payload, length);
    unfinishedBytes += buffer.fill() - filled;
    if (!passed)
      return false;
    return owner->state() != STATE_FAILED && owner->state() != STATE_CLOSED;
  }

  void TransportManagerQIODevice::readDataFromDevice() { d->readDataFromDevice(); }

  void TransportManagerQIODevice::setReassemblyLimits(int64_t perStream, int64_t total)
  {
    d->streamHoldLimit = perStream;
    d->connectionHoldBudget = total;
  }

  void TransportManagerQIODevice::setUnfinishedMessageTimeout(double seconds)
  {
    d->unfinishedTimeout.store(seconds, std::memory_order_relaxed);
  }

  int64_t TransportManagerQIODevice::reassemblyBytes() const { return d->heldBytes(); }
}
