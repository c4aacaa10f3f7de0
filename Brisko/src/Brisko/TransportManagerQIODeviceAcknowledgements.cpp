// Acknowledgements and pings: the acknowledgement frames of a round's frames,
// the pings with their replies' round trips and the peer clock's estimate,
// and the timeout of a silent peer.
#include <Brisko/TransportManagerQIODevicePrivate.hpp>

#include <Torvik/log/Trace.hpp>

#include <algorithm>

namespace
{
  // Assembles eight bytes, least significant first, so the result does not depend on the host's
  // byte order. The caller must have checked that eight bytes are there.
  int64_t readI64(const char* in)
  {
    uint64_t v = 0;
    // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended, which would set
    // all the bits above it.
    for (int i = 0; i < 8; ++i)
      v |= uint64_t(uint8_t(in[i])) << (8 * i);
    return int64_t(v);
  }
}

namespace Brisko
{
  // Packs the due entries into as many frames as they need and returns the bytes written, headers
  // included. With nothing due it writes nothing and returns 0.
  int TransportManagerQIODevice::D::writeAcknowledgements()
  {
    // An entry takes four bytes, two for the stream and two for the sequence. The packet size must
    // leave room for at least one, as the loop advances by the entries it packs: with room for 4,
    // ten entries go out as 4, 4 and 2.
    const int perFrame = (maxPacketSize - FrameHeader::SIZE) / 4;
    int written = 0;
    size_t next = 0;
    while (next < acknowledgementsDue.size())
    {
      const int count = int(std::min<size_t>(size_t(perFrame), acknowledgementsDue.size() - next));
      FrameHeader header;
      header.type = FRAME_ACKNOWLEDGEMENT;
      header.sequence = 0;
      header.messageEnd = 1;
      header.payloadLength = uint16_t(4 * count);
      if (controlScratch.size() < FrameHeader::SIZE + 4 * count)
        controlScratch.resize(FrameHeader::SIZE + 4 * count);
      char* out = controlScratch.data();
      header.write(out);
      for (int i = 0; i < count; ++i)
      {
        const AckEntry& entry = acknowledgementsDue[next + size_t(i)];
        char* p = out + FrameHeader::SIZE + 4 * i;
        p[0] = char(entry.stream & 0xff);
        p[1] = char(entry.stream >> 8);
        p[2] = char(entry.sequence & 0xff);
        p[3] = char(entry.sequence >> 8);
      }
      const int size = FrameHeader::SIZE + 4 * count;
      output.write(out, size_t(size));
      statistics.packetsSent += 1;
      statistics.bytesSent += uint64_t(size);
      written += size;
      next += size_t(count);
    }
    acknowledgementsDue.clear();
    return written;
  }

  void TransportManagerQIODevice::D::sendPingIfDue(Torvik::TimeStamp now)
  {
    if (!handshakeDone || owner->state() != STATE_CONNECTED)
      return;
    if ((now - lastPingSent).secondsD() < pingInterval)
      return;
    // The id is the low 16 bits of the count, so it wraps to 0 after 65535.
    const uint16_t id = uint16_t(pingsSent);
    // Ids with the same remainder share one entry, so a new ping replaces an old unanswered one
    // and lost replies cannot make the list grow beyond PING_TABLE_SIZE.
    auto it = std::find_if(pendingPings.begin(), pendingPings.end(),
                           [id](const PingEntry& e) { return e.id % PING_TABLE_SIZE == id % PING_TABLE_SIZE; });
    if (it == pendingPings.end())
      pendingPings.push_back(PingEntry{now, id});
    else
      *it = PingEntry{now, id};
    lastPingSent = now;
    FrameHeader header;
    header.type = FRAME_PING;
    header.sequence = id;
    header.messageEnd = 1;
    header.payloadLength = 0;
    char bytes[FrameHeader::SIZE];
    header.write(bytes);
    output.write(bytes, sizeof(bytes));
    ++pingsSent;
  }

  bool TransportManagerQIODevice::D::checkPing(Torvik::TimeStamp now)
  {
    // While reading waits for the receivers the replies wait unread.
    if (pingsSent == 0 || readPaused.load())
      return true;
    // The silence is measured from the last accepted reply, not from the last ping; resumeReading
    // moves that time on by the length of a pause.
    const double seconds = (now - lastPingReply).secondsD();
    if (seconds < pingTimeout)
      return true;
    Torvik::Trace::error("TransportManagerQIODevice::D::checkPing # %s # %p No ping response received in %.1f seconds, "
                         "stopping",
                         roleName.constData(), static_cast<void*>(owner), seconds);
    writeTimer.stop();
    failAndClose();
    return false;
  }

  void TransportManagerQIODevice::D::processPingResponse(const FrameHeader& header, const char* payload)
  {
    if (header.payloadLength != 8)
    {
      Torvik::Trace::error("TransportManagerQIODevice::D::processPingResponse # Incorrect payload size %d",
                           int(header.payloadLength));
      owner->setState(STATE_FAILED);
      return;
    }
    auto it = std::find_if(pendingPings.begin(), pendingPings.end(), [&header](const PingEntry& e) {
      return e.id % PING_TABLE_SIZE == header.sequence % PING_TABLE_SIZE;
    });
    // A repeated reply, or one without a pending ping, ends here and does not count as a sign of
    // life.
    if (it == pendingPings.end())
      return;
    // The entry is copied first because the last one then overwrites its place; order in the list
    // does not matter.
    const PingEntry entry = *it;
    *it = pendingPings.back();
    pendingPings.pop_back();
    ++repliesTaken;
    const Torvik::TimeStamp now = shiftedNow();
    lastPingReply = now;
    const float roundTrip = float((now - entry.sent).secondsD());
    statistics.pingRoundTrip = roundTrip;
    // The first four round trips are taken as they are, later ones weigh 5%: 0.3 s after a
    // smoothed 0.1 s gives 0.11 s.
    if (repliesTaken <= 4)
      statistics.smoothedPingRoundTrip = roundTrip;
    else
      statistics.smoothedPingRoundTrip = 0.05f * roundTrip + 0.95f * statistics.smoothedPingRoundTrip;

    const Torvik::TimeStamp peerTime(readI64(payload));
    // Assumes the peer read its clock halfway through the round trip. Sent at 1000 and answered at
    // 1200 gives 1100, so a peer time of 1500 makes the sample 400. Halving before adding keeps
    // the sum from overflowing.
    const Torvik::TimeStamp midpoint(entry.sent.value() / 2 + now.value() / 2);
    const Torvik::TimeStamp sample = peerTime - midpoint;
    if (sample.hours() >= 50 || sample.hours() <= -50)
    {
      Torvik::Trace::error("Time difference between server and client is too large. Dropping connection to %s!",
                           owner->peerAddress().constData());
      owner->setProtocolFailure(true);
      owner->setState(STATE_FAILED);
      writeTimer.stop();
      return;
    }
    // A jump of more than 30 s replaces the estimate at once, since averaging would approach the
    // new value only over many replies.
    const Torvik::TimeStamp difference = peerClockEstimate - sample;
    if (difference.secondsD() > 30.0 || difference.secondsD() < -30.0)
    {
      peerClockEstimate = sample;
      if (clockWarnings.next() != Torvik::Trace::RepeatedMessageThrottle::Suppress)
        Torvik::Trace::warning("TransportManagerQIODevice::D::processPingResponse # %s # Major peer time change: %lf "
                               "seconds",
                               roleName.constData(), difference.secondsD());
      return;
    }
    const double n = double(repliesTaken);
    // A plain mean over the first ten replies, then a moving one. The first reply has weight 0 for
    // the old estimate; at the fourth it is 0.75, so 100 and a sample of 200 give 125.
    const double w = repliesTaken <= 10 ? (n - 1.0) / n : 0.95;
    peerClockEstimate =
      Torvik::TimeStamp(int64_t((1.0 - w) * double(sample.value()) + w * double(peerClockEstimate.value())));
  }
}
