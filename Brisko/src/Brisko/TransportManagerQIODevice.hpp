// Brisko/TransportManagerQIODevice.hpp - the transport over any Qt byte device.
//
// Runs the protocol handshake and the frame protocol over a QIODevice (a TCP
// socket, later a TLS socket, or any other byte device): a write buffer and a
// read buffer per stream, a 5 ms write timer within a byte budget that follows
// the carrier's send backlog, acknowledgement of every frame, pings with
// peer-clock estimation, and adoption of another transport's device after a
// reconnection so that unacknowledged frames are resent.
#pragma once

#include <Brisko/TransportManager.hpp>

#include <QtCore/qcontainerfwd.h>

#include <cstdint>
#include <memory>

class QIODevice;
class QObject;
class QThread;
class QUrl;

namespace Brisko
{
  class TransportManagerQIODevice : public TransportManager,
                                    public std::enable_shared_from_this<TransportManagerQIODevice>
  {
  public:
    /// Process-wide defaults, copied by each transport when it is constructed.
    static void setDefaultBufferSizeLimit(int bytes);
    static void setDefaultMaxPacketSize(int bytes);
    static void setDefaultPingParameters(double interval, double timeout);
    /// Largest message a peer may send (its frames added up); a connection
    /// whose peer exceeds it fails with a protocol failure. 64 MiB by default.
    static void setDefaultMessageSizeLimit(int64_t bytes);
    /// Longest handshake text (0 byte included) a peer may send before the
    /// connection fails with a protocol failure. 1024 bytes by default.
    static void setDefaultHandshakeTextLimit(int bytes);
    /// Unsent output beyond which a connection fails (setUnsentOutputLimit);
    /// 256 MiB by default, well above one large document.
    static void setDefaultUnsentOutputLimit(int64_t bytes);
    /// What all streams of a connection together may hold of unfinished
    /// messages (the total of setReassemblyLimits); 64 MiB by default. The
    /// per-stream default is UNLIMITED (only the message size limit).
    static void setDefaultReassemblyBudget(int64_t bytes);
    /// Longest time in seconds between two frames of one unfinished message
    /// (setUnfinishedMessageTimeout); 30 s by default, 0 or less for none.
    static void setDefaultUnfinishedMessageTimeout(double seconds);

    /// `master` marks the accepting side of the connection.
    TransportManagerQIODevice(const char* roleName, bool master);
    ~TransportManagerQIODevice() override;

    /// Takes ownership of the device and installs it (virtual setDevice).
    void setDevice(QIODevice* device);
    [[nodiscard]] QIODevice* device() const;
    /// Enters STATE_HANDSHAKING; a client then writes its protocol offer.
    void startHandShake();
    void setPeerAddress(const QUrl& url);
    [[nodiscard]] const QByteArray& roleName() const;
    [[nodiscard]] bool isMaster() const;
    void setPingParameters(double interval, double timeout);
    void setPingInterval(float interval);
    /// The period of the write rounds in milliseconds, 0 while they are
    /// stopped: short while there is work, about the time to the next ping
    /// while idle. For tests and diagnostics; the transport's thread.
    [[nodiscard]] int writeRoundPeriod() const;
    /// Seconds without a ping reply after which the connection fails; the
    /// TLS form also bounds its connection set-up by it.
    [[nodiscard]] double pingTimeout() const;
    /// Added to the local time in everything this end tells the peer.
    void setClockShiftOffset(Torvik::TimeStamp offset);
    /// One read round; normally driven by the device's readyRead().
    void readDataFromDevice();
    /// Starts the CSV performance log of the given streams (index, name).
    void startPerformanceLogging(int id, const QMap<int, QByteArray>& streams);

    // TransportManager
    bool adoptTransport(std::shared_ptr<TransportManager> other, const QByteArray& handshakePacket) override;
    int bytesInWriteStream(int stream) const override;
    int spaceInWriteStream(int stream) override;
    /// Always queues; a stream filled beyond its limit only logs a warning.
    bool addDataToWriteStream(int stream, const QByteArray& data) override;
    void prefetchWriteStream(int stream, int step) const override;
    bool writePendingData() override;
    void setReceiver(int stream, TransportReceiver* receiver) override;
    TransportReceiver* receiver(int stream) override;
    Torvik::TimeStamp currentPeerTime() const override;
    void getPacketRoundTripHistogram(int stream, RoundTripHistogram& out) override;
    const TransportStatistics& getTansportStatistics() override;
    /// The streams (one bit each) whose write buffer made its state, which
    /// a stream makes when it first sends or receives data; for tests of
    /// what an idle connection holds.
    [[nodiscard]] uint32_t streamsWithStateForTest() const;
    /// Whether the I/O thread reads this connection ahead of the others
    /// (its peer sent messages lately). The transport's thread only.
    [[nodiscard]] bool readsFirstForTest() const;
    void closeConnection() override;
    QByteArray peerAddress() const override;
    void setPreventStarvation(int stream, bool on) override;
    QString errorString() const override;
    void setUnsentOutputLimit(int64_t bytes) override;
    void setReassemblyLimits(int64_t perStream, int64_t total) override;
    /// A connection whose peer began a message and sends no further frame of
    /// it for `seconds` fails with a protocol failure: an unfinished message
    /// holds memory only while its bytes keep coming. 0 or less for none.
    /// Any thread; the next round uses it.
    void setUnfinishedMessageTimeout(double seconds);
    /// Counts also while the transport runs where its receivers are.
    void setReceiverHeldBytes(int64_t bytes) override;
    void setBufferAccount(std::shared_ptr<BufferAccount> account) override;
    int64_t bufferedBytes() const override;
    void closeWithReason(const QString& reason) override;

    /// Bytes the streams hold now of unfinished messages. Transport's thread.
    [[nodiscard]] int64_t reassemblyBytes() const;
    /// Bytes queued and not yet taken by the peer at the last check (the
    /// streams' queues and the device's buffer). Any thread.
    [[nodiscard]] int64_t unsentOutputBytes() const;

    /// Installs the device; overridden by forms that watch socket errors.
    virtual void setDevice(std::unique_ptr<QIODevice> device);

    /// Moves the transport and its device to `thread` (an I/O thread with an
    /// event loop), where its reading, writing, pings and acknowledgements
    /// run from then on. Whole messages are delivered to the receivers on
    /// the thread of `deliveryTarget`, in the order they came, and the state
    /// events are sent there; setReceiver and receiver belong to that
    /// thread. Called on the transport's current thread, before anything
    /// else uses it on another.
    void moveToIoThread(QThread* thread, std::shared_ptr<QObject> deliveryTarget);
    /// Largest single message a connection on an I/O thread posts to its
    /// receivers' thread: a peer that completes a larger one (possible only
    /// with a raised message size limit) is hostile and the connection
    /// fails. 64 MiB.
    static constexpr int64_t DELIVERY_BACKLOG_LIMIT = int64_t(64) * 1024 * 1024;
    /// Posted and not yet delivered message bytes at which a connection on
    /// an I/O thread stops reading its device, so that the peer's sending
    /// waits in the carrier (its window closes) instead of in memory here.
    /// Reading resumes once the receivers have taken the backlog down to
    /// half of it. What the receivers report they still hold
    /// (setReceiverHeldBytes) counts with the backlog. Process-wide, copied
    /// by each transport when it is constructed; 16 MiB by default, at
    /// least 1.
    static void setDefaultDeliveryPauseMark(int64_t bytes);
    /// Posted and not yet delivered message bytes. Any thread.
    [[nodiscard]] int64_t deliveryBacklogBytes() const;
    /// The receivers' last figure of setReceiverHeldBytes. Any thread.
    [[nodiscard]] int64_t receiverHeldBytes() const;
    /// True while reading waits for the receivers to take the backlog
    /// (setDefaultDeliveryPauseMark). Any thread.
    [[nodiscard]] bool isReadingPaused() const;

    /// While one lives on a thread, the write rounds that the thread's
    /// messages wake for transports on I/O threads wait, and reach each
    /// I/O thread when the last one ends (or in batches of a few hundred,
    /// for a thread with more connections), instead of in small batches as
    /// they come. Around a run of messages handled back to back
    /// (a burst of changes, each fanned out to many connections), every
    /// connection then sends the run in one write rather than one write per
    /// message, and its thread is woken once. A single message is better
    /// served without one: its first writes leave while the later ones are
    /// still queued. Not active with `active` false.
    class RoundsHold
    {
    public:
      explicit RoundsHold(bool active = true);
      ~RoundsHold();
      RoundsHold(const RoundsHold&) = delete;
      RoundsHold& operator=(const RoundsHold&) = delete;

    private:
      bool m_active;
    };

    class D;

  protected:
    /// 0 here; the socket's error code in the TCP form.
    virtual int currentError() const;

  private:
    void stop();

    std::unique_ptr<D> d;
  };
}
