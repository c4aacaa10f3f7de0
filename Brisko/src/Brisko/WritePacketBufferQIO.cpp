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
#include <cstring>
#include <mutex>
#include <vector>

namespace
{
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
  };

  using FramePtr = std::shared_ptr<WritePacketQIO>;

  /// A sent frame kept until the peer acknowledges it, with what settling
  /// the acknowledgement reads: finding the frame then touches only the
  /// list, not every frame object before it.
  struct SentFrame
  {
    FramePtr frame;
    Torvik::TimeStamp sentAt;
    int fill = 0;
    uint16_t sequence = 0;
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
    explicit D(std::atomic<uint64_t>& pending, int& inFlight) : pendingBytes(pending), inFlightBytes(inFlight) {}

    /// Guards the queue, the free pool and the pending bytes. Held in
    /// place, beside the queue it guards: a lock kept elsewhere would cost
    /// both threads a further cache miss for every message.
    mutable std::mutex mutex;
    /// Vectors, not deques: an empty one allocates nothing, and each of
    /// them rarely holds more than a few frames.
    std::vector<FramePtr> queue;
    std::vector<FramePtr> freePool;
    /// Follow pendingBytes when set; changed under the mutex.
    std::atomic<int64_t>* queuedCounter = nullptr;
    std::atomic<uint32_t>* queuedStreams = nullptr;
    /// The buffer's own counters (see the class).
    std::atomic<uint64_t>& pendingBytes;
    int stream = 0;

    // The transport's thread only, from here on.
    uint64_t nextSequence = 0;
    Torvik::TimeStamp lastSend;
    std::vector<SentFrame> inFlight;
    int& inFlightBytes;
    /// Follows inFlightBytes when set.
    int* inFlightCounter = nullptr;
    bool preventStarvation = true;
    /// Made at the first acknowledgement: most of a connection's sixteen
    /// streams never carry data, and a thousand connections would otherwise
    /// hold tens of megabytes of empty histograms.
    std::unique_ptr<Histogram> roundTrips;
    /// The round trips as of the last performance values: those of the
    /// period are the difference, so that an acknowledgement adds to one
    /// histogram only (each is a cache miss to reach).
    std::unique_ptr<Histogram> takenRoundTrips;
    /// Frames kept for reuse beyond this are released.
    static constexpr size_t FREE_POOL_LIMIT = 8;

    static const Histogram& emptyHistogram()
    {
      static const Histogram empty;
      return empty;
    }
    uint64_t packetsSent = 0, bytesSent = 0, packetsReceived = 0, bytesReceived = 0;

    /// Under the mutex.
    WritePacketQIO& openFrame()
    {
      FramePtr frame;
      if (!freePool.empty())
      {
        frame = std::move(freePool.back());
        freePool.pop_back();
      }
      else
      {
        frame = std::make_shared<WritePacketQIO>();
      }
      frame->fill = FrameHeader::SIZE;
      frame->messageEnd = false;
      FrameHeader header;
      header.type = uint16_t(stream);
      header.write(frame->bytes());
      queue.push_back(std::move(frame));
      addPending(FrameHeader::SIZE);
      return *queue.back();
    }

    /// Under the mutex.
    void addPending(int64_t bytes)
    {
      const int64_t before = int64_t(pendingBytes.load(std::memory_order_relaxed));
      const int64_t after = before + bytes;
      pendingBytes.store(uint64_t(after), std::memory_order_relaxed);
      if (queuedCounter)
        queuedCounter->fetch_add(bytes, std::memory_order_relaxed);
      if (queuedStreams && (before == 0) != (after == 0))
      {
        const uint32_t bit = uint32_t(1) << stream;
        if (after != 0)
          queuedStreams->fetch_or(bit, std::memory_order_relaxed);
        else
          queuedStreams->fetch_and(~bit, std::memory_order_relaxed);
      }
    }

    /// Transport's thread.
    void addInFlight(int bytes)
    {
      inFlightBytes += bytes;
      if (inFlightCounter)
        *inFlightCounter += bytes;
    }

    static void send(const WritePacketQIO& frame, OutputStream& out, TransportStatistics& statistics)
    {
      statistics.packetsSent += 1;
      statistics.bytesSent += uint64_t(frame.fill);
      out.write(frame.bytes(), size_t(frame.fill));
    }
  };

  WritePacketBufferQIO::WritePacketBufferQIO(int stream) : d(std::make_unique<D>(m_pendingBytes, m_inFlightBytes))
  {
    d->stream = stream;
  }

  WritePacketBufferQIO::~WritePacketBufferQIO() = default;

  void WritePacketBufferQIO::prefetch() const
  {
    // The lock and the vectors of the queue and the free pool, asked for to
    // be written, as addData changes them at once. What the vectors point
    // to is changed under the lock by the transport's thread, so it is not
    // read here.
    const char* const state = reinterpret_cast<const char*>(d.get());
    Torvik::prefetchWrite(state);
    Torvik::prefetchWrite(state + 64);
  }

  void WritePacketBufferQIO::prefetchQueued() const
  {
    // The round moves the first frames out of the queue and writes their
    // headers, then copies their bytes: lines the queuing thread wrote last,
    // each a transfer from its core when first touched.
    Torvik::prefetchWrite(m_queueHint.load(std::memory_order_relaxed));
    const char* const frame = static_cast<const char*>(m_firstFrameHint.load(std::memory_order_relaxed));
    Torvik::prefetchWrite(frame);
    Torvik::prefetchWrite(frame + 64);
    Torvik::prefetchRead(frame + 128);
  }

  bool WritePacketBufferQIO::addData(const QByteArray& message, int maxPacketSize)
  {
    std::lock_guard<std::mutex> guard(d->mutex);
    const bool wasEmpty = d->queue.empty();
    WritePacketQIO* frame = wasEmpty ? &d->openFrame() : d->queue.back().get();
    if (wasEmpty)
      m_firstFrameHint.store(frame, std::memory_order_relaxed);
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
      d->addPending(frame->fill - before);
      if (p < length)
        frame = &d->openFrame();
    }
    m_queueHint.store(d->queue.data(), std::memory_order_relaxed);
    return true;
  }

  void WritePacketBufferQIO::setCounters(std::atomic<int64_t>* queuedBytes, std::atomic<uint32_t>* queuedStreams,
                                         int* inFlightBytes)
  {
    std::lock_guard<std::mutex> guard(d->mutex);
    const int64_t pending = int64_t(d->pendingBytes.load());
    const uint32_t bit = uint32_t(1) << d->stream;
    if (d->queuedCounter)
      d->queuedCounter->fetch_sub(pending, std::memory_order_relaxed);
    if (d->queuedStreams && pending != 0)
      d->queuedStreams->fetch_and(~bit, std::memory_order_relaxed);
    if (d->inFlightCounter)
      *d->inFlightCounter -= d->inFlightBytes;
    d->queuedCounter = queuedBytes;
    d->queuedStreams = queuedStreams;
    d->inFlightCounter = inFlightBytes;
    if (d->queuedCounter)
      d->queuedCounter->fetch_add(pending, std::memory_order_relaxed);
    if (d->queuedStreams && pending != 0)
      d->queuedStreams->fetch_or(bit, std::memory_order_relaxed);
    if (d->inFlightCounter)
      *d->inFlightCounter += d->inFlightBytes;
  }

  int WritePacketBufferQIO::writePackets(OutputStream& out, int budget, Torvik::TimeStamp now,
                                         TransportStatistics& statistics)
  {
    // Nothing queued: no lock taken. A message queued meanwhile wakes a
    // round of its own.
    if (m_pendingBytes.load(std::memory_order_relaxed) == 0)
      return 0;
    std::lock_guard<std::mutex> guard(d->mutex);
    int sum = 0;
    size_t taken = 0;
    while (taken < d->queue.size() && sum < budget)
    {
      FramePtr frame = std::move(d->queue[taken++]);
      FrameHeader header;
      header.type = uint16_t(d->stream);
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
      d->inFlight.push_back(SentFrame{std::move(frame), now, fill, header.sequence});
    }
    d->queue.erase(d->queue.begin(), d->queue.begin() + std::ptrdiff_t(taken));
    d->bytesSent += uint64_t(sum);
    return sum;
  }

  void WritePacketBufferQIO::resendAll(OutputStream& out, Torvik::TimeStamp now, TransportStatistics& statistics)
  {
    for (SentFrame& sent : d->inFlight)
    {
      sent.sentAt = now;
      D::send(*sent.frame, out, statistics);
    }
  }

  void WritePacketBufferQIO::processReply(const AckEntry& entry, Torvik::TimeStamp now)
  {
    if (!settleReply(entry, now))
      Torvik::Trace::error("WritePacketBufferQIO::processReply # Unknown reply packet index %d", int(entry.sequence));
  }

  bool WritePacketBufferQIO::settleReply(const AckEntry& entry, Torvik::TimeStamp now)
  {
    auto it = d->inFlight.begin();
    while (it != d->inFlight.end() && it->sequence != entry.sequence)
      ++it;
    if (it == d->inFlight.end())
      return false;
    const int bin = binOf((now - it->sentAt).secondsD());
    if (!d->roundTrips)
    {
      d->roundTrips = std::make_unique<Histogram>();
    }
    d->roundTrips->add(size_t(bin));
    FramePtr frame = std::move(it->frame);
    d->addInFlight(-it->fill);
    d->inFlight.erase(it);
    std::lock_guard<std::mutex> guard(d->mutex);
    if (d->freePool.size() < D::FREE_POOL_LIMIT)
      d->freePool.push_back(std::move(frame));
    return true;
  }

  void WritePacketBufferQIO::reset(int stream)
  {
    std::lock_guard<std::mutex> guard(d->mutex);
    // Emptied under the stream it had, whose bit the shared set may hold.
    d->addPending(-int64_t(d->pendingBytes.load()));
    d->stream = stream;
    d->nextSequence = 0;
    d->lastSend = Torvik::TimeStamp();
    d->roundTrips.reset();
    d->preventStarvation = true;
    d->queue.clear();
    d->inFlight.clear();
    d->addInFlight(-d->inFlightBytes);
    d->freePool.clear();
    d->takenRoundTrips.reset();
    d->packetsSent = d->bytesSent = d->packetsReceived = d->bytesReceived = 0;
  }

  void WritePacketBufferQIO::takePerformanceValues(PerformanceLogRow& row, int c)
  {
    // The period's round trips: all of them less those already taken.
    Histogram h;
    if (d->roundTrips)
    {
      h = *d->roundTrips;
      if (d->takenRoundTrips)
      {
        h.count -= d->takenRoundTrips->count;
        for (size_t bin = 0; bin < h.bins.size(); ++bin)
          h.bins[bin] -= d->takenRoundTrips->bins[bin];
        *d->takenRoundTrips = *d->roundTrips;
      }
      else
      {
        d->takenRoundTrips = std::make_unique<Histogram>(*d->roundTrips);
      }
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
    row.values[c + 3] = float(d->packetsSent);
    row.values[c + 4] = float(d->bytesSent);
    row.values[c + 5] = float(d->packetsReceived);
    row.values[c + 6] = float(d->bytesReceived);
    d->packetsSent = d->bytesSent = d->packetsReceived = d->bytesReceived = 0;
  }

  void WritePacketBufferQIO::countReceived(int bytes)
  {
    d->packetsReceived += 1;
    d->bytesReceived += uint64_t(bytes);
  }

  const WritePacketBufferQIO::Histogram& WritePacketBufferQIO::roundTrips() const
  {
    return d->roundTrips ? *d->roundTrips : D::emptyHistogram();
  }

  Torvik::TimeStamp WritePacketBufferQIO::lastSend() const { return d->lastSend; }

  bool WritePacketBufferQIO::preventStarvation() const { return d->preventStarvation; }

  void WritePacketBufferQIO::setPreventStarvation(bool on) { d->preventStarvation = on; }

  int WritePacketBufferQIO::framesInFlight() const { return int(d->inFlight.size()); }

  int WritePacketBufferQIO::freeFrames() const
  {
    std::lock_guard<std::mutex> guard(d->mutex);
    return int(d->freePool.size());
  }
}
