// Brisko/TransportManagerQIODevicePrivate.hpp - internal state of the byte-stream transport.
//
// Not part of the library's interface: only the transport's own sources
// include it. The state is shared by the files of the transport's jobs
// (TransportManagerQIODevice*.cpp: the device and settings, the handshake,
// read rounds, acknowledgements and pings, write rounds, the I/O-thread
// hand-over and delivery; TransportWokenRounds.cpp), and it is a QObject
// with slots, which the meta-object compiler reads from headers.
#pragma once

#include <Brisko/BufferAccount.hpp>
#include <Brisko/BufferedStream.hpp>
#include <Brisko/PacedTimer.hpp>
#include <Brisko/ReadPacketBufferQIO.hpp>
#include <Brisko/SendBacklogProbe.hpp>
#include <Brisko/TcpDirectSocket.hpp>
#include <Brisko/TransportManagerQIODevice.hpp>
#include <Brisko/TransportReceiver.hpp>
#include <Brisko/TransportStatistics.hpp>
#include <Brisko/TransportStatusLogger.hpp>
#include <Brisko/WireProtocol.hpp>
#include <Brisko/WritePacketBufferQIO.hpp>
#include <Torvik/log/RepeatedMessageThrottle.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtCore/QVector>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class QIODevice;
class QThread;

namespace Brisko
{
  class PerformanceLogWriter;

  /// One write buffer per stream, each made with its stream number.
  template <size_t... Stream>
  std::array<WritePacketBufferQIO, sizeof...(Stream)> makeWriteBuffers(std::index_sequence<Stream...>)
  {
    return {WritePacketBufferQIO(int(Stream))...};
  }

  class TransportManagerQIODevice::D : public QObject
  {
    Q_OBJECT

  public:
    /// A ping sent and not answered yet.
    struct PingEntry
    {
      Torvik::TimeStamp sent;
      uint16_t id = 0;
    };

    /// A ping's slot is its sequence modulo this: a reply answers the
    /// latest unanswered ping of its slot, and a ping replaces the
    /// unanswered one of its slot, so at most this many wait at once.
    static constexpr int PING_TABLE_SIZE = 128;
    /// The period of the write rounds while there is work, in milliseconds;
    /// also the shortest wait of an idle connection.
    static constexpr int WRITE_ROUND_MS = 5;
    /// The longest wait of an idle connection between two rounds, in
    /// milliseconds: a ping interval changed meanwhile takes effect by then.
    static constexpr int IDLE_ROUND_LONGEST_MS = 30000;

    /// The rounds woken on one thread during the current event-loop pass.
    class WokenRounds;

    D(TransportManagerQIODevice* owner, const char* roleName, bool master);
    ~D() override;

    void installDevice(std::unique_ptr<QIODevice> device);
    void writeProtocolOffer();
    bool flush();
    void writeFailure(const char* context);
    void failAndClose();
    void startDataReading();
    /// Makes `reader` hear the device's new bytes: a TcpDirectSocket calls
    /// it directly, any other device through readyRead().
    void hearDevice(void (D::*reader)());
    /// Undoes hearDevice (and any other connection of the device to this).
    void stopHearingDevice();
    void runReadRound();
    void processHandShakeClient();
    /// Back to the short write rounds once the protocol handshake is done.
    void restartRoundsAfterHandshake();
    void processHandShakeMaster();
    /// False when the frame stream must stop (the connection failed).
    /// `payload` points at the frame's `length` bytes in the read buffer:
    /// acknowledgements and pings are read in place, without a QByteArray's
    /// allocated header per frame.
    bool handleFrame(const FrameHeader& header, const char* payload, int length);
    // The steps of handleFrame, defined beside it in the read rounds' file,
    // their only user, and inlined there: a frame costs no call per step.
    /// Settles the frames an acknowledgement frame names.
    [[gnu::always_inline]] inline void settleAcknowledgements(const char* payload, int length);
    /// Queues the reply to a ping, which leaves with the round's output.
    [[gnu::always_inline]] inline void queuePingReply(const FrameHeader& header);
    [[gnu::always_inline]] inline void failCorruptStream(const FrameHeader& header);
    [[gnu::always_inline]] inline void warnNoReceiver(const FrameHeader& header);
    /// Hands a data frame to `r`; false after failing or closing the
    /// connection (a message too large, or an exception of the receiver).
    [[gnu::always_inline]] inline bool passToReceiver(TransportReceiver* r, ReadPacketBufferQIO& buffer,
                                                      const FrameHeader& header, const char* payload, int length);
    /// `payload` holds the frame's bytes (header.payloadLength of them).
    void processPingResponse(const FrameHeader& header, const char* payload);
    int writeAcknowledgements();
    void sendPingIfDue(Torvik::TimeStamp now);
    /// `now` is the shifted time of the round that asks.
    bool checkPing(Torvik::TimeStamp now);
    void addPerformanceRow(Torvik::TimeStamp now);
    /// Fails the connection when its unsent output passed the limit; also
    /// refreshes the device's backlog that addDataToWriteStream reads.
    bool checkUnsentOutput(const char* context);
    void failOutputOverflow(int64_t unsent, const char* context);
    /// Refuses a data frame that would make the unfinished messages pass
    /// their bounds; false after failing the connection.
    bool admitUnfinished(const FrameHeader& header, const ReadPacketBufferQIO& buffer, int length);
    [[nodiscard]] int64_t heldBytes() const;
    /// Fails the connection when an unfinished message had no frame for
    /// longer than the timeout; false then. `now` is the round's shifted time.
    bool checkUnfinishedMessages(Torvik::TimeStamp now);
    /// Seconds until the first unfinished message passes the timeout;
    /// negative when none is due.
    [[nodiscard]] double secondsToUnfinishedTimeout(Torvik::TimeStamp now) const;
    /// Brings the next write round forward to the first unfinished
    /// message's time-out when the idle timer would come later.
    void armUnfinishedTimeout();
    /// Brings `accountedBytes` and the account to `held` (this transport's
    /// unfinished input and unsent output now). Transport's thread.
    void settleAccount(int64_t held);
    /// Moves this transport's figure from its account to `next`.
    /// Transport's thread.
    void switchAccount(std::shared_ptr<BufferAccount> next);
    /// Closes the device without waiting for its unsent bytes: a socket's
    /// close() would keep them until a peer that does not read takes them.
    static void abortDevice(QIODevice& device);
    /// What closeWithReason does on the transport's thread.
    void dropBuffersAndFail(const QString& reason);
    void pauseWhenIdle(Torvik::TimeStamp now);
    void wake();
    /// The write round a wake-up asked for; `handle` is the transport's
    /// weak pointer the wake-up lent to its round, given back here.
    void runWokenRound(std::weak_ptr<TransportManagerQIODevice>* handle = nullptr);
    /// Asks for the lines a write round reads: step 0 those this state holds
    /// (the queued streams' buffers, the output, the device), step 1 those
    /// they point to (the buffers' queues). Transport's thread, with the
    /// transport held.
    void prefetchRound(int step) const;
    /// Asks for the lines a read round of a few small frames (pings,
    /// acknowledgements) touches; called before the socket's recv().
    void prefetchReadRound() const;
    [[nodiscard]] Torvik::TimeStamp shiftedNow() const;
    /// The device when it is a TcpDirectSocket, else null; it stays this
    /// transport's only while `device` holds it (an adoption moves it on).
    [[nodiscard]] TcpDirectSocket* direct() const
    {
      return directDevice && static_cast<QIODevice*>(directDevice) == device.get() ? directDevice : nullptr;
    }
    /// What the read rounds ask of the device: bytesAvailable(), read() and
    /// isOpen(), directly for a TcpDirectSocket.
    [[nodiscard]] qint64 deviceBytes() const;
    qint64 readDevice(char* data, qint64 size);
    [[nodiscard]] bool deviceOpen() const;
    /// output.flush(*device), directly for a TcpDirectSocket.
    bool flushOutput();

    TransportManagerQIODevice* owner;
    // The scalars a queued message and a write round touch come first, in
    // a few cache lines: a fan-out visits every connection once per change,
    // and each line of this object it touches is a cache miss then. The
    // arrays of which a round touches one entry come last.
    int bufferSizeLimit;
    int maxPacketSize;
    /// Follows the queued bytes of all write buffers; any thread adds.
    std::atomic<int64_t> queuedBytes{0};
    /// Bit s is set while write buffer s has bytes queued: a write round
    /// visits only those buffers (each of the sixteen is a cache line of
    /// its own to read, and most are empty).
    std::atomic<uint32_t> queuedStreams{0};
    /// The device's and the round's unsent bytes at the last check; written
    /// on the transport's thread, read by addDataToWriteStream on any.
    std::atomic<int64_t> deviceBacklog{0};
    std::atomic<int64_t> unsentOutputLimit;
    /// Set on the transport's thread once the limit was passed: the
    /// connection is failed, takes no output and adopts no new carrier.
    std::atomic<bool> outputOverflow{false};
    /// An overflow seen on another thread has been posted here.
    std::atomic<bool> overflowPosted{false};
    std::atomic<uint64_t> writeCalls{0};
    /// A write round is posted to this object's thread and has not run yet.
    std::atomic<bool> roundPosted{false};
    /// `wakeHandle` holds the transport's weak pointer (it is lent to the
    /// pending round meanwhile). Both belong to whoever set `roundPosted`
    /// until the round clears it.
    bool wakeHandleHeld = false;
    /// This object's thread() as of its last move: wake() asks it for every
    /// message queued, and QObject::thread() would follow two pointers into
    /// memory of this connection's that is rarely in the cache.
    std::atomic<QThread*> homeThread{nullptr};
    /// The transport's weak pointer, lent to the one round a wake-up posts
    /// and given back when it runs: a copy per message would cost two atomic
    /// operations on the transport's control block, a cache line the
    /// transport's own thread writes whenever it runs a round.
    std::weak_ptr<TransportManagerQIODevice> wakeHandle;
    /// The transport's weak pointer for the read rounds to hold the
    /// transport by; the transport's thread only.
    std::weak_ptr<TransportManagerQIODevice> self;
    /// An object of the receivers' thread; null while the transport runs
    /// where its receivers are. Beside the scalars above: wake() looks at
    /// it for every message queued.
    std::shared_ptr<QObject> deliveryTarget;
    /// `ioRounds` as a plain pointer, for wake() to find the batch it joins
    /// without a copy of the shared pointer; written with it.
    std::atomic<WokenRounds*> ioRoundsHint{nullptr};
    /// Budget carried between write rounds, within -3000..3000.
    int carry = 0;
    /// The unacknowledged bytes of all write buffers; transport's thread.
    int unacknowledgedBytes = 0;
    /// Bytes that may still be written without asking the probe again: its
    /// last write space less what was written since. The kernel only drains
    /// the backlog meanwhile, so a round that fits needs no fresh figures
    /// (two system calls per connection and round saved); 0 forces a probe.
    int64_t probeCredit = 0;
    /// The probe's preferred backlog as of its last update, beside the
    /// credit: every round reports it, and the probe's own state is a cache
    /// line of its own.
    unsigned probeIdeal = 0;
    bool master;
    bool handshakeDone = false;
    Torvik::TimeStamp clockShiftOffset;
    double pingInterval;
    double pingTimeout;
    Torvik::TimeStamp lastPingReply;
    uint64_t pingsSent = 0;
    /// When the last ping went out (its entry's `sent`), beside the scalars
    /// every write round reads: the table's entry is a cache line of its own.
    Torvik::TimeStamp lastPingSent;
    uint64_t repliesTaken = 0;
    /// True while the output is flushed: reading waits.
    bool writing = false;
    /// True while a read round runs, so that a flush inside it does not
    /// start another one.
    bool reading = false;
    /// A read round was refused because the output was being flushed: the
    /// flush runs it when it is done.
    bool readRefusedWhileWriting = false;
    /// readyRead() of the device goes to the frame reader (not the handshake).
    bool dataReading = false;
    bool expectingHeader = true;
    /// Write rounds: every WRITE_ROUND_MS while there is work, slower while idle.
    PacedTimer writeTimer;
    /// Each made with its own stream number, so that a stream's state (a
    /// few cache lines) is made only when the stream first carries data.
    std::array<WritePacketBufferQIO, STREAM_COUNT> writeBuffers =
      makeWriteBuffers(std::make_index_sequence<STREAM_COUNT>());
    int handshakeTextLimit;
    /// The server-wide count this transport's buffers add to (may be null),
    /// the bytes of unfinished messages (the read buffers' fills added up,
    /// followed per frame) and what the account holds of this transport.
    /// The first two belong to the transport's thread; any thread reads the
    /// third (bufferedBytes).
    std::shared_ptr<BufferAccount> account;
    int64_t unfinishedBytes = 0;
    std::atomic<int64_t> accountedBytes{0};
    /// Reassembly bounds (setReassemblyLimits); transport's thread.
    std::atomic<int64_t> streamHoldLimit;
    std::atomic<int64_t> connectionHoldBudget;
    /// Seconds an unfinished message may wait for its next frame (0 or
    /// less: for ever), and per stream when its last frame came (shifted
    /// time; meaningful while the stream's read buffer holds bytes).
    std::atomic<double> unfinishedTimeout;
    std::array<Torvik::TimeStamp, STREAM_COUNT> lastPieceAt{};
    /// Peer-caused warnings, per connection: the first few in full, then a
    /// count, so that a peer cannot fill the log.
    Torvik::Trace::RepeatedMessageThrottle noReceiverWarnings{5, 10000};
    Torvik::Trace::RepeatedMessageThrottle unknownAckWarnings{5, 10000};
    Torvik::Trace::RepeatedMessageThrottle clockWarnings{5, 10000};
    std::array<TransportReceiver*, STREAM_COUNT> receivers{};
    /// The frame being read: header then payload.
    QByteArray readBuffer;
    FrameHeader currentHeader;
    uint64_t bytesReceived = 0;
    std::vector<AckEntry> acknowledgementsDue;
    QByteArray controlScratch;
    QString errorString;
    std::unique_ptr<QIODevice> device;
    /// The device again when it is a TcpDirectSocket (set with it), which
    /// the read rounds and flushes use without QIODevice's layers.
    TcpDirectSocket* directDevice = nullptr;
    TransportStatistics statistics;
    QByteArray roleName;
    std::shared_ptr<PerformanceLogWriter> performanceLog;
    QVector<int> loggedStreams;
    int64_t lastLoggedSecond = 0;
    Torvik::TimeStamp peerClockEstimate;
    std::unique_ptr<SendBacklogProbe> probe;

    // ---- Running on an I/O thread (moveToIoThread) ----
    /// Takes whole messages on the I/O thread for delivery on the
    /// receivers' thread.
    class Forwarder;
    /// Messages read in the current read round, not yet posted.
    struct Delivery
    {
      int stream;
      QByteArray data;
    };
    /// Posts the messages of the last read round to the receivers' thread.
    void postDeliveries();
    /// A connection whose peer sent messages within the last look or two
    /// (one per WRITER_LOOK_SECONDS at most) is read ahead of the others on
    /// its I/O thread (TcpDirectSocket::setReadFirst) while its receivers
    /// keep up: its messages go out to many connections, whose
    /// acknowledgements would otherwise be read before its next one.
    /// Connections that only acknowledge and ping are not marked.
    static constexpr double WRITER_LOOK_SECONDS = 0.5;
    /// Marks the device read-first (`first`) or reads it in its turn for now;
    /// a read round that posts messages calls it.
    void markWriter(bool first);
    /// Unmarks the device when no message was posted since the last look;
    /// looks once per WRITER_LOOK_SECONDS at most. Each write round; `now`
    /// is its shifted time.
    void lookAtWriter(Torvik::TimeStamp now);
    /// Runs on the receivers' thread: hands the messages to the receivers.
    void deliver(std::vector<Delivery>& deliveries);
    /// Back on the calling thread, the timer stopped (blocking while the
    /// I/O thread lets go); false when the transport has no other thread.
    bool pullToCurrentThread();
    /// Starts the timer and the reading on the thread the transport now has.
    void startOnThisThread();
    /// The I/O thread the transport was given, for after an adoption.
    QThread* ioThread = nullptr;
    std::unique_ptr<Forwarder> forwarder;
    std::vector<Delivery> deliveries;
    /// The rounds of the I/O thread, once the transport started there
    /// (read by the receivers' thread to batch the rounds it wakes).
    /// Read and written only through std::atomic_load / std::atomic_store.
    std::shared_ptr<WokenRounds> ioRounds;
    /// Bytes posted to the receivers' thread and not delivered yet.
    std::atomic<int64_t> deliveryBacklog{0};
    /// Bytes in `deliveries`, not posted yet; transport's thread.
    int64_t unpostedBytes = 0;
    /// A read round posted messages since lookAtWriter last looked, and when
    /// that was (shifted time); transport's thread.
    bool postedSinceLook = false;
    Torvik::TimeStamp writerLookAt;
    /// Bytes the receivers took and still hold (setReceiverHeldBytes).
    std::atomic<int64_t> receiverHeld{0};
    /// The backlog (posted and unposted) at which reading pauses, and the
    /// posted backlog at which it resumes.
    int64_t deliveryPauseMark;
    int64_t deliveryResumeMark;
    /// Set on the transport's thread when a read round stopped at the
    /// pause mark; whoever clears it (the receivers' thread after taking
    /// messages, or the transport's thread finding the backlog low already)
    /// posts the resumption, so exactly one resumes.
    std::atomic<bool> readPaused{false};
    /// When reading paused: the ping replies that wait unread meanwhile
    /// do not count against the peer.
    Torvik::TimeStamp readPausedAt;
    /// The size of a message larger than DELIVERY_BACKLOG_LIMIT that
    /// completed in this frame (not forwarded); 0 when none did.
    int64_t oversizedDelivery = 0;
    /// True when the posted backlog and what the receivers hold are down to
    /// the resume mark.
    [[nodiscard]] bool backlogLow() const;
    /// Clears readPaused when the backlog is low and, if this call cleared
    /// it, posts a read round to the transport's thread. Any thread.
    void resumeIfDrained();
    /// Transport's thread: the read round after a pause.
    void resumeReading();
    QByteArray handshakeText;
    QUrl peerUrl;
    /// The connected socket's peer, noted when the device is installed: a
    /// socket that closes forgets it at a moment that depends on its unsent
    /// bytes. Guarded by peerMutex (peerAddress is read on any thread).
    QByteArray socketPeer;
    mutable std::mutex peerMutex;
    std::unique_ptr<TransportStatusLogger> statusLogger;
    BufferedStream output;
    // Last: a round touches one entry of each.
    std::array<ReadPacketBufferQIO, STREAM_COUNT> readBuffers;
    /// The unanswered pings, at most one per slot, in no order: a healthy
    /// peer answers each before the next goes out, so an idle connection
    /// keeps one entry here, not a table of every slot.
    std::vector<PingEntry> pendingPings;

  public Q_SLOTS:
    void readHandshakeFromDevice();
    void readDataFromDevice();
  };

  /// Takes the whole messages of a read round on an I/O thread, for
  /// postDeliveries to post them to the receivers' thread.
  class TransportManagerQIODevice::D::Forwarder : public TransportReceiver
  {
  public:
    explicit Forwarder(D& d) : m_d(d) {}

    void receiveData(int stream, const QByteArray& data) override
    {
      if (data.size() > DELIVERY_BACKLOG_LIMIT)
      {
        m_d.oversizedDelivery = data.size();
        return;
      }
      // The bytes are valid during the call only: copied for the other thread.
      m_d.deliveries.push_back(Delivery{stream, QByteArray(data.constData(), data.size())});
      m_d.unpostedBytes += data.size();
    }

  private:
    D& m_d;
  };
}
