// Gestra/TUIOWriter.cpp - TUIO frames from samples, within the packet budget.
#include <Gestra/touch/TUIOWriter.hpp>

#include <Gestra/touch/CVTracePrivate.hpp>
#include <Gestra/touch/MarkerData.hpp>
#include <Gestra/touch/Sample.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/SampleProvider.hpp>

#include <Attrix/GraphicsCoordinates.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/net/UDPSocket.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtCore/QString>

#include <osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace Gestra
{
  namespace
  {
    // Upper end of the packet size clamp and the size used when the caller passes 0. It is the
    // largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
    constexpr int tuioLargestPacket = 65507;
    constexpr int tuioSmallestPacket = 576;
    /// Room one SET element of the kind and the closing FSEQ element take.
    constexpr int tuioCursorRoom = 88;
    // A SET element takes 76 bytes here: size 4, address 12, type tags 16, "set" 4 and ten 4-byte
    // values. The closing FSEQ element takes 32 more. Adding a value to the message means raising
    // this.
    constexpr int tuioObjectRoom = 108;
    // The sum fits five finger ids: 80 bytes of SET and 32 of FSEQ. A larger HandData::maxFingers
    // needs a larger value here.
    constexpr int tuioHandRoom = 112;
    // Goes into the class id field, where markers carry their code. The value is above the int32
    // range, so a reader that takes the field as signed sees -3142370.
    constexpr osc::int32 tuioPenClassId = static_cast<osc::int32>(0xFFD00D1Eu);
    constexpr float tuioTwoPiF = 6.2831855f;

    /// Bundle header, ALIVE element with n ids and FSEQ element, in bytes.
    int tuioAliveBudget(int n) { return ((5 * n + 26) & ~3) + 52; }

    // Takes a single kind bit, not a mask. The SET messages spell out the same addresses in the
    // write methods, so both places have to change together.
    const char* tuioAddress(int kind)
    {
      if (kind == TUIOWriter::OBJECTS)
        return "/tuio/2Dobj";
      if (kind == TUIOWriter::HANDS)
        return "/tuio/_hand";
      return "/tuio/2Dcur";
    }

    // Matches case-sensitive substrings, so separators don't matter but the order of the tests
    // does.
    int tuioParseFeatures(const QString& text)
    {
      if (text.isEmpty())
        return TUIOWriter::OBJECTS | TUIOWriter::FINGERS;
      int features = 0;
      if (text.contains("verbose"))
        features |= TUIOWriter::VERBOSE;
      // Only VERBOSE can be set at this point, so kinds named in the same text survive: "verbose
      // silent hands" gives just HANDS.
      if (text.contains("silent"))
        features = 0;
      if (text.contains("fingers"))
        features |= TUIOWriter::FINGERS;
      if (text.contains("hands"))
        features |= TUIOWriter::HANDS;
      if (text.contains("objects"))
        features |= TUIOWriter::OBJECTS;
      // This word also contains "objects" and "fingers", so the tests above have already matched
      // it and the result holds all three bits.
      if (text.contains("objects_as_fingers"))
        features |= TUIOWriter::OBJECTS_AS_FINGERS;
      if ((features & 0xF) == 0)
        return TUIOWriter::OBJECTS | TUIOWriter::FINGERS;
      if (features & TUIOWriter::VERBOSE)
        Torvik::Trace::info("TUIOWriter # feature set is 0x%x", unsigned(features));
      return features;
    }
  } // namespace

  // State and frame building behind the sender thread. For a sample number, createMessage picks
  // the samples and the scale, then runs one write method per enabled kind. Each of these opens a
  // bundle with createBundle, calls ensureRoom before a SET and closes with finishBundle. The
  // finished packets wait in `packets` until childLoop sends them.
  class TUIOWriter::D
  {
  public:
    // Returns how many entries at the front of `packets` are ready to send; 0 means that the frame
    // is skipped.
    int createMessage(int64_t i);
    osc::OutboundPacketStream createBundle(int kind, const SampleData& sample, bool first);
    void finishBundle(int kind, osc::OutboundPacketStream& stream);
    /// Ends the bundle and starts a continuation when less than `room` bytes are free.
    void ensureRoom(int kind, const SampleData& sample, osc::OutboundPacketStream& stream, int room);
    void writeCursors(const SampleData& s0, const SampleData& s1, float d0, float d1);
    void writeObjects(const SampleData& s0, const SampleData& s1, const SampleData& s2, float d0, float d1);
    void writeHands(const SampleData& s0);

    SampleProvider* provider = nullptr;
    // Sent as FSEQ. It moves on only after a whole frame is built, so the bundles of one frame, of
    // whatever kind, share one number.
    int32_t frameCounter = 0;
    // Buffers are kept from frame to frame and the list never shrinks, so only the first
    // packetCount entries belong to the current frame.
    std::vector<std::vector<char>> packets;
    int features = OBJECTS | FINGERS;
    QString host;
    int32_t port = 0;
    int32_t maxPacketSize = tuioLargestPacket;
    // Finished packets of the current frame, and thereby also the index of the bundle being
    // written.
    int32_t packetCount = 0;
    int32_t nextReport = 128;
    std::atomic<bool> running{true};
    Attrix::GraphicsCoordinates* coordinates = nullptr;
    bool degenerateLogged = false;
    // The frame being built: the area's low corner and scale.
    Geomi::Vector2T<float> low{0, 0};
    float sx = 1, sy = 1;

    // Maps a location into the unit square and clamps it. With an area of (10, 20)-(30, 60), sx is
    // 0.05 and sy 0.025, so (15, 70) becomes (0.25, 1): y would be 1.25 without the clamp.
    Geomi::Vector2T<float> norm(Geomi::Vector2T<float> v) const
    {
      return {std::clamp((v.x - low.x) * sx, 0.0f, 1.0f), std::clamp((v.y - low.y) * sy, 0.0f, 1.0f)};
    }
  };

  TUIOWriter::TUIOWriter(SampleProvider* provider, const QString& host, int port, const QString& features,
                         Attrix::GraphicsCoordinates* coordinates, int packetSize)
    : Torvik::Thread(QStringLiteral("TUIOWriter")), m_d(std::make_unique<D>())
  {
    m_d->provider = provider;
    m_d->host = host;
    m_d->port = port;
    m_d->coordinates = coordinates;
    m_d->features = tuioParseFeatures(features);
    // Zero selects the largest size; other values are clamped, so 100 and negative sizes both
    // become 576.
    m_d->maxPacketSize =
      packetSize == 0 ? tuioLargestPacket : std::clamp(packetSize, tuioSmallestPacket, tuioLargestPacket);
  }

  // childLoop works on m_d from the other thread, so the loop has to be stopped before m_d is
  // destroyed.
  TUIOWriter::~TUIOWriter() { stop(); }

  // The flag is set before the thread runs, because childLoop leaves as soon as it reads false.
  // This also allows a start after a stop; the frame counter then carries on.
  void TUIOWriter::start()
  {
    m_d->running = true;
    run();
  }

  void TUIOWriter::stop()
  {
    // A repeated stop returns here. `running` is true from construction, so a stop without a start
    // passes this test, clears the flag and skips the wait.
    if (!m_d->running)
      return;
    m_d->running = false;
    if (isRunning())
      waitEnd(0);
  }

  int TUIOWriter::features() const { return m_d->features; }
  int TUIOWriter::maxPacketSize() const { return m_d->maxPacketSize; }
  int TUIOWriter::frameCounter() const { return m_d->frameCounter; }
  int TUIOWriter::createFrameForTest(int64_t sampleNumber) { return m_d->createMessage(sampleNumber); }

  void TUIOWriter::childLoop()
  {
    Torvik::UDPSocket socket;
    const QByteArray host = m_d->host.toUtf8();
    const int code = socket.openClient(host.constData(), m_d->port);
    if (code != 0)
      Torvik::Trace::error("TUIOWriter::childLoop # failed to open UDP socket to send packets (err = %d)", code);
    const bool verbose = m_d->features & VERBOSE;
    // Starts at the newest sample, so older ones aren't sent; a negative number, before there is a
    // sample, becomes 0.
    int64_t i = std::max<int64_t>(m_d->provider->latestSampleNumber(), 0);
    while (m_d->running)
    {
      // Polls until sample i exists. The flag is tested here too, or a provider that delivers
      // nothing more would keep stop() waiting.
      while (m_d->running && m_d->provider->latestSampleNumber() < i)
        Torvik::Sleep::sleepMs(1);
      if (!m_d->running)
        break;
      // A result of 0 sends nothing, and i still advances. When the loop falls behind, it works
      // through the samples in order instead of jumping to the newest.
      const int n = m_d->createMessage(i);
      for (int p = 0; p < n; ++p)
      {
        // Each packet leaves as one datagram: a reader takes a datagram as
        // one OSC packet and never joins pieces.
        const std::vector<char>& packet = m_d->packets[size_t(p)];
        const int written = socket.writeDatagram(packet.data(), int(packet.size()));
        if (written <= 0 && verbose && i % 1000 == 0)
          Torvik::Trace::warning("TUIOWriter::childLoop # failed to send UDP data to %s:%d (bytes written %d)",
                                 host.constData(), m_d->port, written);
        // Tested on the first packet only, so a frame of several packets is reported once. Reports
        // come at frame 50, then at 128, 256, 512 and so on as nextReport doubles.
        if (p == 0 && verbose && (m_d->frameCounter == 50 || m_d->frameCounter == m_d->nextReport))
        {
          Torvik::Trace::info("TUIO Sender # delivered %d samples to %s:%d (%d bytes in packet #%d)", m_d->frameCounter,
                              host.constData(), m_d->port, written, 0);
          if (m_d->frameCounter == m_d->nextReport)
            m_d->nextReport *= 2;
        }
      }
      ++i;
    }
    if (verbose)
      Torvik::Trace::info("TUIOWriter # finished writing");
  }

  int TUIOWriter::D::createMessage(int64_t i)
  {
    // Held until the packets are complete, as the write methods read the sample data throughout.
    // Sending happens after the return, without this lock.
    Torvik::Guard guard(provider->mutex());
    // Newest first. Near the start the numbers stop at 0: i = 1 takes samples 1, 0 and 0.
    const Sample samples[3] = {provider->sample(i), provider->sample(std::max<int64_t>(i - 1, 0)),
                               provider->sample(std::max<int64_t>(i - 2, 0))};
    // The inverse of a zero or tiny interval would blow up the velocities, so one such sample
    // among the three skips the frame.
    for (const Sample& s : samples)
      if (s.isNull() || s.dt() < 0.0001f)
        return 0;
    const float d0 = 1.0f / samples[0].dt();
    const float d1 = 1.0f / samples[1].dt();

    Geomi::RectT<float> area = provider->trackingArea();
    // The graphics bounds replace an empty tracking area and otherwise widen it, so the unit
    // square covers both.
    if (coordinates)
    {
      const Geomi::RectT<float> bounds = coordinates->graphicsBounds();
      if (area.isEmpty())
        area = bounds;
      else if (!bounds.isEmpty())
        area = area.united(bounds);
    }
    // A point or a line of an area would make the scale infinite: skip the frame.
    if (!(area.width() > 0.0f) || !(area.height() > 0.0f))
    {
      if (!degenerateLogged)
        Torvik::Trace::warning("TUIOWriter::createMessage # tracking area (%g, %g)-(%g, %g) has no size: frames "
                               "are skipped",
                               double(area.low.x), double(area.low.y), double(area.high.x), double(area.high.y));
      degenerateLogged = true;
      return 0;
    }
    low = area.low;
    sx = 1.0f / area.width();
    sy = 1.0f / area.height();

    packetCount = 0;
    try
    {
      if (features & FINGERS)
        writeCursors(*samples[0].data(), *samples[1].data(), d0, d1);
      if (features & OBJECTS)
        writeObjects(*samples[0].data(), *samples[1].data(), *samples[2].data(), d0, d1);
      if (features & HANDS)
        writeHands(*samples[0].data());
    }
    catch (const osc::Exception& error)
    {
      // Packets finished before the exception are dropped, since the caller sees 0 and the next
      // frame resets packetCount. The frame counter stays, so the next good frame uses this
      // number.
      Torvik::Trace::error("TUIOWriter::createMessage # frame %d not sent (%s)", frameCounter, error.what());
      return 0;
    }
    ++frameCounter;
    return packetCount;
  }

  // Opens a bundle in packets[packetCount] and writes its ALIVE list; the count moves only in
  // finishBundle. The stream writes straight into that buffer, which must not be reallocated while
  // the bundle is open.
  osc::OutboundPacketStream TUIOWriter::D::createBundle(int kind, const SampleData& sample, bool first)
  {
    if (packets.size() < size_t(packetCount) + 1)
      packets.resize(size_t(packetCount) + 1);
    std::vector<char>& buffer = packets[size_t(packetCount)];
    // Gives the stream the full packet budget; finishBundle cuts the buffer to the bytes used.
    buffer.assign(size_t(maxPacketSize), 0);
    osc::OutboundPacketStream stream(buffer.data(), buffer.size());
    stream << osc::BeginBundle(1);

    std::vector<osc::int32> ids;
    if (kind == HANDS)
      for (const HandData& hand : sample.hands)
        ids.push_back(hand.id);
    else
    {
      if (kind == FINGERS)
        for (const FingerData& finger : sample.fingers)
          ids.push_back(finger.id);
      // With OBJECTS_AS_FINGERS, writeCursors sends SETs for markers and pens as well, so their
      // ids have to be in the cursor ALIVE list.
      if (kind == OBJECTS || (features & OBJECTS_AS_FINGERS))
      {
        for (const MarkerData* marker : sample.markers)
          ids.push_back(marker->id);
        for (const PenData& pen : sample.pens)
          ids.push_back(pen.id);
      }
    }
    int n = int(ids.size());
    const int capacity = maxPacketSize;
    // A continuation repeats ALIVE only if that leaves space for SETs. At 576 bytes the limit is
    // 489.6: 82 ids need 488 and fit, 83 need 492, and the bundle then goes on without ALIVE.
    if (!first && !(0.85 * capacity > tuioAliveBudget(n)))
    {
      Torvik::Trace::warning("TUIOWriter::createBundle # FSEQ + ALIVE messages take up space more than 85%% of the "
                             "packet, not including those to all packets");
      return stream;
    }
    if (tuioAliveBudget(n) > capacity)
    {
      Torvik::Trace::warning(
        "TUIOWriter::createBundle # FSEQ + ALIVE messages take up space more than the packet, not sending all the "
        "data!");
      // A first guess that ignores rounding, then corrected downwards. At 65507 bytes it gives
      // 13086 ids, which need 65508, so one step down to 13085 (65500 bytes) fits.
      n = (capacity - 75) / 5;
      while (n > 0 && tuioAliveBudget(n) > capacity)
        --n;
    }
    stream << osc::BeginMessage(tuioAddress(kind)) << "alive";
    for (int k = 0; k < n; ++k)
      stream << ids[size_t(k)];
    stream << osc::EndMessage;
    return stream;
  }

  // FSEQ closes the bundle. The buffer is then trimmed, because childLoop sends its whole size as
  // the datagram. The stream is finished after this and must be replaced before more is written.
  void TUIOWriter::D::finishBundle(int kind, osc::OutboundPacketStream& stream)
  {
    stream << osc::BeginMessage(tuioAddress(kind)) << "fseq" << osc::int32(frameCounter) << osc::EndMessage;
    stream << osc::EndBundle;
    packets[size_t(packetCount)].resize(stream.Size());
    ++packetCount;
  }

  // Call before a SET, never inside one. As `room` includes FSEQ, finishBundle still fits
  // afterwards. At 576 bytes with nine fingers, header and ALIVE take 88 and a SET 56: before the
  // ninth SET 40 bytes are free, less than 88, so it opens a second packet.
  void TUIOWriter::D::ensureRoom(int kind, const SampleData& sample, osc::OutboundPacketStream& stream, int room)
  {
    if (int(stream.Capacity() - stream.Size()) >= room)
      return;
    finishBundle(kind, stream);
    // Assigns through the reference, so the caller's next write lands in the new packet.
    stream = createBundle(kind, sample, false);
  }

  void TUIOWriter::D::writeCursors(const SampleData& s0, const SampleData& s1, float d0, float d1)
  {
    // Opened even when there are no fingers: the empty ALIVE list tells a reader that earlier
    // cursors are gone.
    osc::OutboundPacketStream stream = createBundle(FINGERS, s0, true);
    for (const FingerData& f : s0.fingers)
    {
      // A finger that is new in this sample stands in for its own past, so with equal intervals
      // its acceleration is 0.
      const FingerData* previous = s1.findFinger(f.id);
      const FingerData& p = previous ? *previous : f;
      const Geomi::Vector2T<float> at = norm(f.location);
      // Motion becomes area widths or heights per unit of time: sx 0.1, motion 0.2 and an interval
      // of 0.01 give 0.1 * 0.2 * 100 = 2.
      const float vx = sx * f.motion.x * d0, vy = sy * f.motion.y * d0;
      const float px = sx * p.motion.x * d1, py = sy * p.motion.y * d1;
      const float m = std::hypot(vx, vy) * d0 - std::hypot(px, py) * d1;
      ensureRoom(FINGERS, s0, stream, tuioCursorRoom);
      stream << osc::BeginMessage("/tuio/2Dcur") << "set" << osc::int32(f.id) << at.x << at.y << vx << vy << m
             << osc::EndMessage;
      if (CVTracePrivate::debugEnabled())
        Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Finger %d: position is (%f, %f)", int(f.id), double(at.x),
                             double(at.y));
    }
    if (features & OBJECTS_AS_FINGERS)
    {
      // Markers and pens go out as cursors at rest, with both velocities and the acceleration
      // zero.
      const auto writeRaw = [&](ObjectId id, Geomi::Vector2T<float> where) {
        ensureRoom(FINGERS, s0, stream, tuioCursorRoom);
        stream << osc::BeginMessage("/tuio/2Dcur") << "set" << osc::int32(id) << sx * where.x << sy * where.y << 0.0f
               << 0.0f << 0.0f << osc::EndMessage;
      };
      for (const MarkerData* marker : s0.markers)
        writeRaw(marker->id, marker->centerLocation());
      for (const PenData& pen : s0.pens)
        writeRaw(pen.id, pen.location);
    }
    finishBundle(FINGERS, stream);
  }

  void TUIOWriter::D::writeObjects(const SampleData& s0, const SampleData& s1, const SampleData& s2, float d0, float d1)
  {
    osc::OutboundPacketStream stream = createBundle(OBJECTS, s0, true);
    for (const MarkerData* k : s0.markers)
    {
      const MarkerData* found1 = s1.findMarker(k->id);
      // A marker missing from an older sample is replaced by the next newer one found, so one that
      // has just appeared shows no movement or turn.
      const MarkerData* p1 = found1 ? found1 : k;
      const MarkerData* found2 = s2.findMarker(k->id);
      const MarkerData* p2 = found2 ? found2 : p1;
      if (CVTracePrivate::debugEnabled())
        Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "TUIO : Sending marker information as 2Dobj %lld",
                             static_cast<long long>(k->code()));
      const auto c0 = k->centerLocation(), c1 = p1->centerLocation(), c2 = p2->centerLocation();
      const float r0 = k->rotation(), r1 = p1->rotation(), r2 = p2->rotation();
      const float vx = (c0.x - c1.x) * sx * d0, vy = (c0.y - c1.y) * sy * d0;
      const float px = (c1.x - c2.x) * sx * d1, py = (c1.y - c2.y) * sy * d1;
      const float m = std::hypot(vx, vy) * d0 - std::hypot(px, py) * d1;
      // The detour over sine and cosine takes the short way round. From 6.2 to 0.1 the plain
      // difference is -6.1, but this yields about 0.183 radians; with d0 = 100 that is about 2.9
      // turns per unit of time.
      const float va = float(std::atan2(std::sin(r0 - r1), std::cos(r0 - r1)) * d0 / (2.0 * M_PI));
      const float pa = float(std::atan2(std::sin(r1 - r2), std::cos(r1 - r2)) * d1 / (2.0 * M_PI));
      const float r = va * d0 - pa * d1;
      // Brings the angle into one positive turn: -1 becomes about 5.28.
      const float a = r0 - std::floor(r0 / tuioTwoPiF) * tuioTwoPiF;
      const Geomi::Vector2T<float> at = norm(c0);
      ensureRoom(OBJECTS, s0, stream, tuioObjectRoom);
      // Only the low 32 bits of the code fit the class id field, so codes that differ above them
      // look alike to a reader.
      stream << osc::BeginMessage("/tuio/2Dobj") << "set" << osc::int32(k->id)
             << osc::int32(static_cast<uint32_t>(k->code())) << at.x << at.y << a << vx << vy << va << m << r
             << osc::EndMessage;
    }
    for (const PenData& pen : s0.pens)
    {
      const Geomi::Vector2T<float> at = norm(pen.location);
      ensureRoom(OBJECTS, s0, stream, tuioObjectRoom);
      stream << osc::BeginMessage("/tuio/2Dobj") << "set" << osc::int32(pen.id) << tuioPenClassId << at.x << at.y
             << 0.0f << 0.0f << 0.0f << 0.0f << 0.0f << 0.0f << osc::EndMessage;
    }
    finishBundle(OBJECTS, stream);
  }

  void TUIOWriter::D::writeHands(const SampleData& s0)
  {
    osc::OutboundPacketStream stream = createBundle(HANDS, s0, true);
    for (const HandData& h : s0.hands)
    {
      const float x = sx * h.location.x, y = sy * h.location.y;
      const float vx = sx * h.motion.x, vy = sy * h.motion.y;
      ensureRoom(HANDS, s0, stream, tuioHandRoom);
      stream << osc::BeginMessage("/tuio/_hand") << "set" << osc::int32(h.id) << x << y << vx << vy
             << std::sqrt(vx * vx + vy * vy);
      // Keeps the loop from reading beyond fingerIndices when the count is out of range.
      const int count = std::clamp<int>(h.fingerCount, 0, HandData::maxFingers);
      // Writes a fixed number of id slots, so the message layout doesn't depend on the hand: a
      // hand with two fingers sends two ids and fills the rest with -1.
      for (int k = 0; k < HandData::maxFingers; ++k)
      {
        const int index = k < count ? h.fingerIndices[k] : -1;
        // The indices refer to the finger list of the same sample. One outside it is sent as -1;
        // the sign is tested first because the cast would turn a negative index into a huge one.
        const bool valid = index >= 0 && size_t(index) < s0.fingers.size();
        stream << osc::int32(valid ? s0.fingers[size_t(index)].id : -1);
      }
      stream << osc::EndMessage;
      if (CVTracePrivate::debugEnabled())
        Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Hand %d: position is (%f, %f)", int(h.id), double(x),
                             double(y));
    }
    finishBundle(HANDS, stream);
  }
} // namespace Gestra
