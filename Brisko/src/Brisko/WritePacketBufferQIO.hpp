// Brisko/WritePacketBufferQIO.hpp - the sending side of one stream of a byte-stream transport.
//
// Turns queued messages into frames, sends them within a byte budget, keeps
// every sent frame until the peer acknowledges it, resends the unacknowledged
// frames after a reconnection, and measures acknowledgement round trips.
#pragma once

#include <Geomi/Histogram.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

class QByteArray;

namespace Brisko
{
  class OutputStream;
  struct AckEntry;
  struct PerformanceLogRow;
  struct TransportStatistics;

  class WritePacketBufferQIO
  {
  public:
    using Histogram = Geomi::Histogram<unsigned int, 300>;

    explicit WritePacketBufferQIO(int stream = 0);
    ~WritePacketBufferQIO();

    WritePacketBufferQIO(const WritePacketBufferQIO&) = delete;
    WritePacketBufferQIO& operator=(const WritePacketBufferQIO&) = delete;

    /// Queues one message, filling the newest unsent frame first. Any thread.
    bool addData(const QByteArray& message, int maxPacketSize);
    /// A hint before addData: asks for the buffer's state. Any thread.
    void prefetch() const;
    /// A hint before addData, on the queuing thread: asks for the frame a
    /// message on an empty queue takes from the free pool.
    void prefetchFreeFrame() const;
    /// A hint before writePackets, after prefetch(): asks for the queue's
    /// storage and the first queued frame, which the queuing thread wrote.
    /// Transport's thread.
    void prefetchQueued() const;
    /// Where the state an acknowledgement settles lies (null before the
    /// stream first carried data), for hints only: it is not to be read
    /// through. Transport's thread.
    [[nodiscard]] const void* settleHint() const { return m_d.load(std::memory_order_relaxed); }
    /// Bytes (headers included) in frames queued and not yet sent. Any thread.
    [[nodiscard]] int pendingBytes() const { return int(m_pendingBytes.load(std::memory_order_relaxed)); }
    /// Counters shared by several buffers, so that their owner learns about
    /// all of them without visiting each: `queuedBytes` follows
    /// pendingBytes() (every change is added to it), `queuedStreams` has
    /// this buffer's stream bit set exactly while it has bytes queued, and
    /// `inFlightBytes` follows unacknowledgedBytes() (changed on the
    /// transport's thread only). Null (the default) counts nothing; the
    /// counters must outlive the buffer or be replaced first. Called while
    /// no other thread queues on the buffer: its owner sets the counters
    /// before it shares the buffer and clears them when it is done with it.
    void setCounters(std::atomic<int64_t>* queuedBytes, std::atomic<uint32_t>* queuedStreams, int* inFlightBytes);
    /// First sends of queued frames, oldest first, while the bytes written
    /// stay below `budget` (so one frame more than the budget may go out).
    /// Returns the bytes written.
    int writePackets(OutputStream& out, int budget, Torvik::TimeStamp now, TransportStatistics& statistics);
    /// Sends every frame in flight again, byte-identical, oldest first.
    void resendAll(OutputStream& out, Torvik::TimeStamp now, TransportStatistics& statistics);
    /// Settles one acknowledgement entry; an unknown sequence is logged.
    void processReply(const AckEntry& entry, Torvik::TimeStamp now);
    /// The same without a log line: false when no frame in flight has the
    /// entry's sequence. Callers that settle a peer's whole acknowledgement
    /// frame count the unknown entries and log once.
    [[nodiscard]] bool settleReply(const AckEntry& entry, Torvik::TimeStamp now);
    /// Bytes of the frames sent and not yet acknowledged.
    [[nodiscard]] int unacknowledgedBytes() const { return m_inFlightBytes; }
    /// Empties the buffer for a new connection: sequence 0, nothing queued or in flight.
    void reset(int stream);
    /// Fills values firstColumn .. firstColumn + 6 of the row (lowest, median
    /// and highest round trip in milliseconds, then packets and bytes sent
    /// and received) and starts the next period.
    void takePerformanceValues(PerformanceLogRow& row, int firstColumn);
    /// Counts one data frame that arrived on this stream, accepted or not.
    void countReceived(int bytes);

    /// The acknowledgement round trips since the last reset, in 2 ms bins.
    [[nodiscard]] Histogram roundTrips() const;
    [[nodiscard]] Torvik::TimeStamp lastSend() const;
    [[nodiscard]] bool preventStarvation() const;
    void setPreventStarvation(bool on);
    /// Number of frames in flight and in the free pool, for tests of reuse.
    [[nodiscard]] int framesInFlight() const;
    [[nodiscard]] int freeFrames() const;
    /// True once the buffer made its queue and its frame state (at its
    /// first message or received frame, or a reset to another stream), for
    /// tests of what an unused stream costs.
    [[nodiscard]] bool hasStateForTest() const;

  private:
    class D;
    /// The queue, the frames and the figures, made on first use: most of
    /// a connection's sixteen streams never carry data, and each state is
    /// a few cache lines of its own. Set once (by whichever thread uses
    /// the buffer first) and kept until the buffer goes.
    std::atomic<D*> m_d{nullptr};
    /// The state, made if there is none yet. Any thread.
    D& state();
    /// Changed under D's mutex once the state exists (before that, only by
    /// the owner's thread: see reset and setCounters).
    int m_stream = 0;
    std::atomic<int64_t>* m_queuedCounter = nullptr;
    std::atomic<uint32_t>* m_queuedStreams = nullptr;
    /// Changed on the transport's thread only.
    int* m_inFlightCounter = nullptr;
    /// Read by the write rounds: an idle stream answers it without a state.
    bool m_preventStarvation = true;
    // Kept beside the pointer, not behind it: a write round asks every
    // stream of a connection for both, and most streams are empty.
    /// Changed under D's mutex; read without it to skip an empty stream.
    std::atomic<uint64_t> m_pendingBytes{0};
    /// Changed only on the transport's thread.
    int m_inFlightBytes = 0;
    /// The queue's storage and its first frame as addData left them (set
    /// under D's mutex), for prefetchQueued to ask for without the lock.
    /// Hints only: they may be stale, and nothing is read through them.
    std::atomic<const void*> m_queueHint{nullptr};
    std::atomic<const void*> m_firstFrameHint{nullptr};
    /// The frame of the free pool that the next message on an empty queue
    /// takes (set under D's mutex whenever the pool's top changes), for
    /// prefetch() to ask for: the transport's thread last wrote it, and the
    /// queuing thread writes it at once. A hint only, like the two above.
    std::atomic<const void*> m_freeFrameHint{nullptr};
  };
}
