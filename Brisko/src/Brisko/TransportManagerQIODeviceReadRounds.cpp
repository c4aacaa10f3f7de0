// Read rounds: the frames a round takes from the device, each handed to its
// receiver (through the forwarder on an I/O thread) or answered in place
// (acknowledgements, pings), with the bounds on what a peer may make this
// end hold.
#include <Brisko/TransportManagerQIODevicePrivate.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TracePeerText.hpp>

#include <QtCore/QIODevice>

#include <cstddef>
#include <exception>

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
}

namespace Brisko
{
  void TransportManagerQIODevice::D::readDataFromDevice()
  {
    if (!owner)
      return;
    auto keepAlive = owner->weak_from_this().lock();
    runReadRound();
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
      while (device && device->bytesAvailable() > 0)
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
          if (device->bytesAvailable() < FrameHeader::SIZE || !device->isOpen())
          {
            complete = false;
            break;
          }
          if (device->read(readBuffer.data(), FrameHeader::SIZE) != FrameHeader::SIZE)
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
        if (device->bytesAvailable() < length)
        {
          complete = false;
          break;
        }
        if (readBuffer.size() < length + FrameHeader::SIZE)
          readBuffer.resize(length + FrameHeader::SIZE);
        if (length > 0 && (device->read(readBuffer.data() + FrameHeader::SIZE, length) != length || !device->isOpen()))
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
        const bool ok = output.flush(*device);
        writing = false;
        if (!ok)
        {
          writeFailure("readDataFromDevice");
          break;
        }
        // Bytes that arrived while writing are read in the same round.
        more = device->bytesAvailable() > 0;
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
    if (device && device->isOpen())
      checkUnsentOutput("readDataFromDevice");
  }

  int64_t TransportManagerQIODevice::D::heldBytes() const
  {
    int64_t held = 0;
    for (const ReadPacketBufferQIO& buffer : readBuffers)
      held += buffer.fill();
    return held;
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
    if (header.messageEnd == 0 && !admitUnfinished(header, buffer, length))
      return false;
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

  int64_t TransportManagerQIODevice::reassemblyBytes() const { return d->heldBytes(); }
}
