#include <Brisko/WritePacketBufferQIO.hpp>

#include <Brisko/BufferedStream.hpp>
#include <Brisko/PerformanceLogRow.hpp>
#include <Brisko/TransportStatistics.hpp>
#include <Brisko/WireProtocol.hpp>
#include <Torvik/memory/Prefetch.hpp>

#include <Torvik/log/Trace.hpp>
#include <atomic>

#include <QtCore/QByteArray>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

namespace
{
  /// Asks for the two cache lines from `first` on to be written soon: a
  /// frame's header and first bytes, or the state's lock and queue.
  void prefetchWriteTwoLines(const char* first)
  {
    Torvik::prefetchWrite(first);
    Torvik::prefetchWrite(first + 64);
  }

  /// One frame: the 8-byte header then the payload, filled in place. Only the
  /// first `fill` bytes of bytes() are meaningful. A small frame's bytes lie
  /// in the object itself, right after its fill: the queuing thread writes
  /// them and the transport's thread reads them for every message, and
  /// bytes of their own allocation would be one more cache miss each time.
  struct WritePacketQIO
  {
    /// With the shared pointer's control block the whole frame takes 256 bytes.
    static constexpr int INLINE_BYTES = 208;

    int fill = Brisko::FrameHeader::SIZE;
    int capacity = INLINE_BYTES;
    bool messageEnd = false;
    /// The bytes of a frame that outgrew the inline room.
    std::unique_ptr<char[]> grown;
    char inlineBytes[INLINE_BYTES];

    char* bytes() { return grown ? grown.get() : inlineBytes; }
    const char* bytes() const { return grown ? grown.get() : inlineBytes; }

    /// Room for at least `wanted` bytes (at most `limit`), keeping the filled ones.
    void reserve(int wanted, int limit)
    {
      if (wanted <= capacity)
        return;
      const int size = std::min(limit, std::max(wanted, 2 * capacity));
      auto larger = std::make_unique<char[]>(size_t(size));
      std::memcpy(larger.get(), bytes(), size_t(fill));
      grown = std::move(larger);
      capacity = size;
    }

    /// Back to the inline room, for the free pool: a stream that sent a
    /// large message once and then idles keeps no grown bytes.
    void shrink()
    {
      grown.reset();
      capacity = INLINE_BYTES;
    }
  };

  using FramePtr = std::shared_ptr<WritePacketQIO>;

  /// A sent frame kept until the peer acknowledges it, with what settling
  /// the acknowledgement reads: finding the frame then touches only the
  /// list, not every frame object before it (nor the settled frame itself,
  /// unless it grew beyond its inline room and has bytes to give back).
  struct SentFrame
  {
    FramePtr frame;
    Torvik::TimeStamp sentAt;
    int fill = 0;
    uint16_t sequence = 0;
    bool grown = false;
  };

  /// The frames in flight, oldest first. The first few lie in the list
  /// itself: a reader that keeps up has one or two frames in flight, and
  /// settling its acknowledgement would otherwise wait for the separate
  /// storage of a vector, one cache miss more per acknowledgement on a
  /// line that a thousand other connections have pushed out meanwhile. The
  /// rest (a reader that lags) follow in a vector.
  class InFlightFrames
  {
  public:
    static constexpr size_t INLINE_FRAMES = 2;

    [[nodiscard]] bool empty() const { return m_inline == 0; }
    [[nodiscard]] size_t size() const { return m_inline + m_rest.size(); }
    /// Slots of the vector beyond the inline ones.
    [[nodiscard]] size_t restCapacity() const { return m_rest.capacity(); }

    SentFrame& operator[](size_t i) { return i < m_inline ? m_first[i] : m_rest[i - m_inline]; }

    void push_back(SentFrame&& sent)
    {
      if (m_inline < INLINE_FRAMES)
      {
        m_first[m_inline++] = std::move(sent);
        return;
      }
      m_rest.push_back(std::move(sent));
    }

    /// The index of the first frame with `sequence`, or size() when none has it.
    [[nodiscard]] size_t find(uint16_t sequence) const
    {
      for (size_t i = 0; i < m_inline; ++i)
      {
        if (m_first[i].sequence == sequence)
          return i;
      }
      for (size_t i = 0; i < m_rest.size(); ++i)
      {
        if (m_rest[i].sequence == sequence)
          return m_inline + i;
      }
      return size();
    }

    /// Removes entry `i`, keeping the order; the oldest of the vector moves
    /// up into the inline slots, so that they always hold the oldest frames.
    void erase(size_t i)
    {
      if (i >= m_inline)
      {
        m_rest.erase(m_rest.begin() + std::ptrdiff_t(i - m_inline));
        return;
      }
      for (size_t j = i; j + 1 < m_inline; ++j)
        m_first[j] = std::move(m_first[j + 1]);
      if (m_rest.empty())
      {
        m_first[--m_inline] = SentFrame();
        return;
      }
      m_first[m_inline - 1] = std::move(m_rest.front());
      m_rest.erase(m_rest.begin());
    }

    /// Gives the vector's room back.
    void releaseRest() { std::vector<SentFrame>().swap(m_rest); }

    void clear()
    {
      for (size_t i = 0; i < m_inline; ++i)
        m_first[i] = SentFrame();
      m_inline = 0;
      m_rest.clear();
    }

    template <typename F>
    void forEach(F&& call)
    {
      for (size_t i = 0; i < m_inline; ++i)
        call(m_first[i]);
      for (SentFrame& sent : m_rest)
        call(sent);
    }

  private:
    std::array<SentFrame, INLINE_FRAMES> m_first;
    size_t m_inline = 0;
    std::vector<SentFrame> m_rest;
  };

  /// The round-trip counts of the bins up to the highest one used: on a
  /// healthy link the round trips fill only the lowest few of the 300 bins,
  /// so a stream that carries data holds a few words, not a whole histogram.
  /// The lowest bins lie in place, where an acknowledgement adds to them
  /// without a further cache miss; higher ones go to a vector.
  struct RoundTripBins
  {
    static constexpr size_t INLINE_BINS = 8;

    unsigned count = 0;
    std::array<unsigned, INLINE_BINS> low{};
    /// Bins INLINE_BINS and up, as far as the highest one used.
    std::vector<unsigned> high;

    void add(size_t bin)
    {
      bin = std::min(bin, Brisko::WritePacketBufferQIO::Histogram::binCount - 1);
      count += 1;
      if (bin < INLINE_BINS)
      {
        low[bin] += 1;
        return;
      }
      if (bin - INLINE_BINS >= high.size())
        high.resize(bin - INLINE_BINS + 1);
      high[bin - INLINE_BINS] += 1;
    }

    /// Bins that may be non-zero: those beyond are zero.
    [[nodiscard]] size_t used() const { return INLINE_BINS + high.size(); }
    [[nodiscard]] unsigned at(size_t bin) const { return bin < INLINE_BINS ? low[bin] : high[bin - INLINE_BINS]; }

    /// The same counts as a whole histogram; the bins beyond are zero.
    [[nodiscard]] Brisko::WritePacketBufferQIO::Histogram histogram() const
    {
      Brisko::WritePacketBufferQIO::Histogram h;
      h.count = count;
      std::copy(low.begin(), low.end(), h.bins.begin());
      std::copy(high.begin(), high.end(), h.bins.begin() + std::ptrdiff_t(INLINE_BINS));
      return h;
    }

    void clear()
    {
      count = 0;
      low.fill(0);
      high.clear();
    }
  };

  int binOf(double roundTripSeconds)
  {
    const double bin = roundTripSeconds * 1000.0 / 2.0;
    if (bin > 299.0)
      return 299;
    if (bin < 0.0)
      return 0;
    return int(bin);
  }
}

namespace Brisko
{
  // Aligned so that the first line holds exactly what a queued message
  // changes (the lock and the queue): the queuing thread and the
  // transport's thread both write it for every message.
  class alignas(64) WritePacketBufferQIO::D
  {
  public:
    explicit D(WritePacketBufferQIO& owner_) : owner(owner_) {}

    /// Guards the queue, the free pool and the pending bytes. Held in
    /// place, beside the queue it guards: a lock kept elsewhere would cost
    /// both threads a further cache miss for every message.
    mutable std::mutex mutex;
    /// A vector, not a deque: an empty one allocates nothing, and it rarely
    /// holds more than a few frames.
    std::vector<FramePtr> queue;
    /// Acknowledged frames kept for reuse, in place: both the queuing
    /// thread (taking one) and the transport's thread (giving one back)
    /// would otherwise touch a vector's storage as well for every message.
    std::array<FramePtr, 2> freePool;
    size_t freeFrames = 0;
    /// Holds the counters, the stream and the shared counters' pointers
    /// (see the class).
    WritePacketBufferQIO& owner;

    // The transport's thread only, from here on: first what settling an
    // acknowledgement touches, in a few lines next to each other.
    InFlightFrames inFlight;
    RoundTripBins roundTrips;
    uint64_t nextSequence = 0;
    Torvik::TimeStamp lastSend;
    /// The round trips as of the last performance values: those of the
    /// period are the difference, so that an acknowledgement adds to one
    /// count only.
    RoundTripBins takenRoundTrips;
    /// Frames kept for reuse beyond this are released. A stream that sends
    /// steadily has a frame or two in flight per round trip; what a burst
    /// needed beyond that would stay with every idle reader after it.
    static constexpr size_t FREE_POOL_LIMIT = std::tuple_size_v<decltype(freePool)>;
    /// Slots the queue and the in-flight list keep once they are empty. A
    /// burst to a reader that lags leaves them with room for every frame it
    /// had at once, which the reader would keep while it idles: beyond
    /// this, the room is given back.
    static constexpr size_t KEPT_SLOTS = 8;

    uint64_t packetsSent = 0, bytesSent = 0, packetsReceived = 0, bytesReceived = 0;

    /// Under the mutex. The header's bytes are the caller's to add to the
    /// pending ones (addData adds what one message queued at once).
    WritePacketQIO& openFrame()
    {
      FramePtr frame;
      if (freeFrames > 0)
      {
        frame = std::move(freePool[--freeFrames]);
        owner.m_freeFrameHint.store(freeFrames > 0 ? freePool[freeFrames - 1].get() : nullptr,
                                    std::memory_order_relaxed);
      }
      else
      {
        frame = std::make_shared<WritePacketQIO>();
      }
      frame->fill = FrameHeader::SIZE;
      frame->messageEnd = false;
      FrameHeader header;
      header.type = uint16_t(owner.m_stream);
      header.write(frame->bytes());
      queue.push_back(std::move(frame));
      return *queue.back();
    }

    /// Under the mutex.
    void addPending(int64_t bytes)
    {
      const int64_t before = int64_t(owner.m_pendingBytes.load(std::memory_order_relaxed));
      const int64_t after = before + bytes;
      owner.m_pendingBytes.store(uint64_t(after), std::memory_order_relaxed);
      if (owner.m_queuedCounter)
        owner.m_queuedCounter->fetch_add(bytes, std::memory_order_relaxed);
      if (owner.m_queuedStreams && (before == 0) != (after == 0))
      {
        const uint32_t bit = uint32_t(1) << owner.m_stream;
        if (after != 0)
          owner.m_queuedStreams->fetch_or(bit, std::memory_order_relaxed);
        else
          owner.m_queuedStreams->fetch_and(~bit, std::memory_order_relaxed);
      }
    }

    /// Transport's thread.
    void addInFlight(int bytes)
    {
      owner.m_inFlightBytes += bytes;
      if (owner.m_inFlightCounter)
        *owner.m_inFlightCounter += bytes;
    }

    static void send(const WritePacketQIO& frame, OutputStream& out, TransportStatistics& statistics)
    {
      statistics.packetsSent += 1;
      statistics.bytesSent += uint64_t(frame.fill);
      out.write(frame.bytes(), size_t(frame.fill));
    }
  };

  WritePacketBufferQIO::WritePacketBufferQIO(int stream) : m_stream(stream) {}

  WritePacketBufferQIO::~WritePacketBufferQIO() { delete m_d.load(std::memory_order_acquire); }

  WritePacketBufferQIO::D& WritePacketBufferQIO::state()
  {
    D* current = m_d.load(std::memory_order_acquire);
    if (current)
      return *current;
    // Two threads may use the buffer first at once: one state wins, the
    // other is dropped before anything saw it.
    auto made = std::make_unique<D>(*this);
    if (m_d.compare_exchange_strong(current, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return *made.release();
    return *current;
  }

  bool WritePacketBufferQIO::hasStateForTest() const { return m_d.load(std::memory_order_acquire) != nullptr; }

  void WritePacketBufferQIO::prefetch() const
  {
    // The lock, the queue's vector and the free pool, asked for to be
    // written, as addData changes them at once. What the queue's vector
    // points to is changed under the lock by the transport's thread, so it
    // is not read here.
    const char* const lines = reinterpret_cast<const char*>(m_d.load(std::memory_order_relaxed));
    if (lines)
      prefetchWriteTwoLines(lines);
  }

  void WritePacketBufferQIO::prefetchFreeFrame() const
  {
    // Its header and first bytes are written at once by a message on an
    // empty queue. Asked for by the queuing thread only: the transport's
    // thread would take the lines away from it.
    const char* const frame = static_cast<const char*>(m_freeFrameHint.load(std::memory_order_relaxed));
    if (frame)
      prefetchWriteTwoLines(frame);
  }

  void WritePacketBufferQIO::prefetchQueued() const
  {
    // The round moves the first frames out of the queue and writes their
    // headers, then copies their bytes: lines the queuing thread wrote last,
    // each a transfer from its core when first touched.
    Torvik::prefetchWrite(m_queueHint.load(std::memory_order_relaxed));
    const char* const frame = static_cast<const char*>(m_firstFrameHint.load(std::memory_order_relaxed));
    prefetchWriteTwoLines(frame);
    Torvik::prefetchRead(frame + 128);
  }

  bool WritePacketBufferQIO::addData(const QByteArray& message, int maxPacketSize)
  {
    D* const d = &state();
    std::lock_guard<std::mutex> guard(d->mutex);
    const bool wasEmpty = d->queue.empty();
    WritePacketQIO* frame = wasEmpty ? &d->openFrame() : d->queue.back().get();
    if (wasEmpty)
      m_firstFrameHint.store(frame, std::memory_order_relaxed);
    // The bytes the message adds, headers of new frames included, are
    // counted once at the end: each count is an atomic change of lines the
    // transport's thread writes too, and one message on an empty queue
    // would otherwise make two of each.
    int64_t added = wasEmpty ? FrameHeader::SIZE : 0;
    const int length = int(message.size());
    int p = 0;
    while (p < length)
    {
      // Frames grow to what they hold (at most the packet size): a thousand
      // connections that each send a few small messages keep small frames
      // in their queues and pools, not a packet's worth each.
      const int wanted = std::min(maxPacketSize, frame->fill + (length - p));
      frame->reserve(wanted, maxPacketSize);
      const int room = maxPacketSize - frame->fill;
      const int rest = length - p;
      const int before = frame->fill;
      if (rest <= room)
      {
        std::memcpy(frame->bytes() + frame->fill, message.constData() + p, size_t(rest));
        frame->fill += rest;
        frame->messageEnd = true;
        p = length;
      }
      else if (frame->fill == FrameHeader::SIZE)
      {
        std::memcpy(frame->bytes() + frame->fill, message.constData() + p, size_t(room));
        frame->fill = maxPacketSize;
        frame->messageEnd = false;
        p += room;
      }
      else
      {
        frame->messageEnd = true;
      }
      added += frame->fill - before;
      if (p < length)
      {
        frame = &d->openFrame();
        added += FrameHeader::SIZE;
      }
    }
    d->addPending(added);
    m_queueHint.store(d->queue.data(), std::memory_order_relaxed);
    return true;
  }

  void WritePacketBufferQIO::setCounters(std::atomic<int64_t>* queuedBytes, std::atomic<uint32_t>* queuedStreams,
                                         int* inFlightBytes)
  {
    D* const d = m_d.load(std::memory_order_acquire);
    if (!d)
    {
      // Nothing was ever queued or sent: there is nothing to move.
      m_queuedCounter = queuedBytes;
      m_queuedStreams = queuedStreams;
      m_inFlightCounter = inFlightBytes;
      return;
    }
    std::lock_guard<std::mutex> guard(d->mutex);
    const int64_t pending = int64_t(m_pendingBytes.load());
    const uint32_t bit = uint32_t(1) << m_stream;
    if (m_queuedCounter)
      m_queuedCounter->fetch_sub(pending, std::memory_order_relaxed);
    if (m_queuedStreams && pending != 0)
      m_queuedStreams->fetch_and(~bit, std::memory_order_relaxed);
    if (m_inFlightCounter)
      *m_inFlightCounter -= m_inFlightBytes;
    m_queuedCounter = queuedBytes;
    m_queuedStreams = queuedStreams;
    m_inFlightCounter = inFlightBytes;
    if (m_queuedCounter)
      m_queuedCounter->fetch_add(pending, std::memory_order_relaxed);
    if (m_queuedStreams && pending != 0)
      m_queuedStreams->fetch_or(bit, std::memory_order_relaxed);
    if (m_inFlightCounter)
      *m_inFlightCounter += m_inFlightBytes;
  }

  int WritePacketBufferQIO::writePackets(OutputStream& out, int budget, Torvik::TimeStamp now,
                                         TransportStatistics& statistics)
  {
    // Nothing queued: no lock taken. A message queued meanwhile wakes a
    // round of its own.
    // Bytes are queued only once the state exists.
    if (m_pendingBytes.load(std::memory_order_relaxed) == 0)
      return 0;
    D* const d = m_d.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> guard(d->mutex);
    int sum = 0;
    size_t taken = 0;
    while (taken < d->queue.size() && sum < budget)
    {
      FramePtr frame = std::move(d->queue[taken++]);
      FrameHeader header;
      header.type = uint16_t(m_stream);
      header.sequence = uint16_t(d->nextSequence);
      header.messageEnd = frame->messageEnd ? 1 : 0;
      header.payloadLength = uint16_t(frame->fill - FrameHeader::SIZE);
      header.write(frame->bytes());
      D::send(*frame, out, statistics);
      d->nextSequence += 1;
      d->packetsSent += 1;
      const int fill = frame->fill;
      sum += fill;
      d->addPending(-fill);
      d->addInFlight(fill);
      d->lastSend = now;
      const bool grown = frame->grown != nullptr;
      d->inFlight.push_back(SentFrame{std::move(frame), now, fill, header.sequence, grown});
    }
    d->queue.erase(d->queue.begin(), d->queue.begin() + std::ptrdiff_t(taken));
    if (d->queue.empty() && d->queue.capacity() > D::KEPT_SLOTS)
      std::vector<FramePtr>().swap(d->queue);
    d->bytesSent += uint64_t(sum);
    return sum;
  }

  void WritePacketBufferQIO::resendAll(OutputStream& out, Torvik::TimeStamp now, TransportStatistics& statistics)
  {
    D* const d = m_d.load(std::memory_order_acquire);
    if (!d)
      return;
    d->inFlight.forEach([&](SentFrame& sent) {
      sent.sentAt = now;
      D::send(*sent.frame, out, statistics);
    });
  }

  void WritePacketBufferQIO::processReply(const AckEntry& entry, Torvik::TimeStamp now)
  {
    if (!settleReply(entry, now))
      Torvik::Trace::error("WritePacketBufferQIO::processReply # Unknown reply packet index %d", int(entry.sequence));
  }

  bool WritePacketBufferQIO::settleReply(const AckEntry& entry, Torvik::TimeStamp now)
  {
    D* const d = m_d.load(std::memory_order_acquire);
    if (!d)
      return false;
    const size_t index = d->inFlight.find(entry.sequence);
    if (index == d->inFlight.size())
      return false;
    SentFrame& sent = d->inFlight[index];
    d->roundTrips.add(size_t(binOf((now - sent.sentAt).secondsD())));
    FramePtr frame = std::move(sent.frame);
    const bool grown = sent.grown;
    d->addInFlight(-sent.fill);
    d->inFlight.erase(index);
    if (d->inFlight.empty() && d->inFlight.restCapacity() > D::KEPT_SLOTS)
      d->inFlight.releaseRest();
    // No other thread sees the frame now: it shrinks outside the lock. A
    // frame that never grew is not touched (its lines are cold by now).
    if (grown)
      frame->shrink();
    std::lock_guard<std::mutex> guard(d->mutex);
    if (d->freeFrames < D::FREE_POOL_LIMIT)
    {
      m_freeFrameHint.store(frame.get(), std::memory_order_relaxed);
      d->freePool[d->freeFrames++] = std::move(frame);
    }
    return true;
  }

  void WritePacketBufferQIO::reset(int stream)
  {
    m_preventStarvation = true;
    D* d = m_d.load(std::memory_order_acquire);
    // Without a state the buffer is as a reset leaves it; a new stream
    // number is written under the state's lock, which addData reads it
    // under.
    if (!d && stream == m_stream)
      return;
    if (!d)
      d = &state();
    std::lock_guard<std::mutex> guard(d->mutex);
    // Emptied under the stream it had, whose bit the shared set may hold.
    d->addPending(-int64_t(m_pendingBytes.load()));
    m_stream = stream;
    d->nextSequence = 0;
    d->lastSend = Torvik::TimeStamp();
    d->roundTrips.clear();
    d->queue.clear();
    d->inFlight.clear();
    d->addInFlight(-m_inFlightBytes);
    for (FramePtr& kept : d->freePool)
      kept.reset();
    d->freeFrames = 0;
    m_freeFrameHint.store(nullptr, std::memory_order_relaxed);
    d->takenRoundTrips.clear();
    d->packetsSent = d->bytesSent = d->packetsReceived = d->bytesReceived = 0;
  }

  void WritePacketBufferQIO::takePerformanceValues(PerformanceLogRow& row, int c)
  {
    // The period's round trips: all of them less those already taken.
    D* const d = m_d.load(std::memory_order_acquire);
    Histogram h;
    if (d)
    {
      h = d->roundTrips.histogram();
      h.count -= d->takenRoundTrips.count;
      for (size_t bin = 0; bin < d->takenRoundTrips.used(); ++bin)
        h.bins[bin] -= d->takenRoundTrips.at(bin);
      d->takenRoundTrips = d->roundTrips;
    }
    if (row.values.size() < c + 7)
      row.values.resize(c + 7);
    float lowest = 0.0f;
    if (h.count != 0)
    {
      lowest = 2.0f * 299;
      for (int bin = 1; bin < 300; ++bin)
      {
        if (h.bins[size_t(bin)] != 0)
        {
          lowest = 2.0f * float(bin);
          break;
        }
      }
    }
    float highest = 0.0f;
    for (int bin = 299; bin >= 1; --bin)
    {
      if (h.bins[size_t(bin)] != 0)
      {
        highest = 2.0f * float(bin);
        break;
      }
    }
    const unsigned half = unsigned(double(h.count) * 0.5);
    float median = 2.0f * 299;
    unsigned sum = 0;
    for (int bin = 0; bin < 300; ++bin)
    {
      sum += h.bins[size_t(bin)];
      if (sum >= half)
      {
        median = 2.0f * float(bin);
        break;
      }
    }
    row.values[c] = lowest;
    row.values[c + 1] = median;
    row.values[c + 2] = highest;
    row.values[c + 3] = d ? float(d->packetsSent) : 0.0f;
    row.values[c + 4] = d ? float(d->bytesSent) : 0.0f;
    row.values[c + 5] = d ? float(d->packetsReceived) : 0.0f;
    row.values[c + 6] = d ? float(d->bytesReceived) : 0.0f;
    if (d)
      d->packetsSent = d->bytesSent = d->packetsReceived = d->bytesReceived = 0;
  }

  void WritePacketBufferQIO::countReceived(int bytes)
  {
    D* const d = &state();
    d->packetsReceived += 1;
    d->bytesReceived += uint64_t(bytes);
  }

  WritePacketBufferQIO::Histogram WritePacketBufferQIO::roundTrips() const
  {
    const D* const d = m_d.load(std::memory_order_acquire);
    return d ? d->roundTrips.histogram() : Histogram();
  }

  Torvik::TimeStamp WritePacketBufferQIO::lastSend() const
  {
    const D* const d = m_d.load(std::memory_order_acquire);
    return d ? d->lastSend : Torvik::TimeStamp();
  }

  bool WritePacketBufferQIO::preventStarvation() const { return m_preventStarvation; }

  void WritePacketBufferQIO::setPreventStarvation(bool on) { m_preventStarvation = on; }

  int WritePacketBufferQIO::framesInFlight() const
  {
    const D* const d = m_d.load(std::memory_order_acquire);
    return d ? int(d->inFlight.size()) : 0;
  }

  int WritePacketBufferQIO::freeFrames() const
  {
    const D* const d = m_d.load(std::memory_order_acquire);
    if (!d)
      return 0;
    std::lock_guard<std::mutex> guard(d->mutex);
    return int(d->freeFrames);
  }
}
