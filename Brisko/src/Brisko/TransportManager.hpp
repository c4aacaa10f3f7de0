// Brisko/TransportManager.hpp - a connection of sixteen numbered message streams.
//
// The abstract transport shared by the byte-stream transports and the
// in-process pair: connection state with its two node events, the virtual
// stream operations, the process-wide table of peers whose last connection
// failed, and the send-backlog hint.
#pragma once

#include <Attrix/Event.hpp>
#include <Attrix/Node.hpp>
#include <Geomi/Histogram.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QByteArray;
class QString;

namespace Async
{
  class Executor;
}

namespace Brisko
{
  class BufferAccount;
  class TransportReceiver;
  struct TransportStatistics;

  class TransportManager : public Attrix::Node
  {
  public:
    enum State : int32_t
    {
      /// Created, nothing started.
      STATE_IDLE = 0,
      /// A socket connection to the peer is being opened.
      STATE_CONNECTING = 1,
      /// The carrier is open and the protocol handshake runs.
      STATE_HANDSHAKING = 2,
      /// Streams can be used.
      STATE_CONNECTED = 3,
      /// The connection failed to open or broke.
      STATE_FAILED = 4,
      /// The connection was closed.
      STATE_CLOSED = 5,
    };

    static constexpr int STREAM_COUNT = 16;
    /// A limit that never applies.
    static constexpr int64_t UNLIMITED = INT64_MAX;
    /// Entries the connection-failure table keeps; the oldest go first.
    static constexpr int CONNECTION_FAILURE_TABLE_LIMIT = 1024;

    using RoundTripHistogram = Geomi::Histogram<unsigned int, 300>;

    TransportManager();
    ~TransportManager() override;

    TransportManager(const TransportManager&) = delete;
    TransportManager& operator=(const TransportManager&) = delete;

    /// Takes over the carrier of `other` after a reconnection; false when
    /// this kind of transport cannot.
    virtual bool adoptTransport(std::shared_ptr<TransportManager> other, const QByteArray& handshakePacket) = 0;
    /// Bytes queued and not yet sent on the stream; 0 in the base.
    virtual int bytesInWriteStream(int stream) const;
    /// Bytes the caller may still queue on the stream without exceeding the
    /// buffer limit; negative when the stream is overfilled or unusable.
    virtual int spaceInWriteStream(int stream) = 0;
    /// Queues one message on the stream.
    virtual bool addDataToWriteStream(int stream, const QByteArray& data) = 0;
    /// A hint before a message is queued on the stream (a fan-out asks for
    /// the memory of the next connections while it serves one): step 0 asks
    /// for the transport's state, step 1 (once that has arrived) for the
    /// stream's buffer. Nothing by default.
    virtual void prefetchWriteStream(int /*stream*/, int /*step*/) const {}
    /// One round of sending.
    virtual bool writePendingData() = 0;
    virtual void setReceiver(int stream, TransportReceiver* receiver) = 0;
    virtual TransportReceiver* receiver(int stream) = 0;
    /// The current time on the peer's clock.
    virtual Torvik::TimeStamp currentPeerTime() const = 0;
    /// Copies the stream's round-trip histogram (2 ms per bin) into `out`.
    virtual void getPacketRoundTripHistogram(int stream, RoundTripHistogram& out) = 0;
    virtual const TransportStatistics& getTansportStatistics() = 0;
    virtual void closeConnection() = 0;
    /// Empty in the base.
    virtual QByteArray peerAddress() const;
    /// Does nothing in the base.
    virtual void setPreventStarvation(int stream, bool on);
    /// Bounds the output queued and not yet taken by the peer (the streams'
    /// queues and the carrier's own buffer together): a peer that stops
    /// reading makes the connection fail with a logged reason once its unsent
    /// output would pass `bytes`, instead of holding memory without end.
    /// Does nothing in the base (the in-process pair holds no output).
    virtual void setUnsentOutputLimit(int64_t bytes);
    /// Bounds what the peer may leave unfinished: the bytes one stream holds
    /// of a message whose last frame has not arrived, and those of all
    /// streams together. A frame beyond either fails the connection with a
    /// logged reason. Takes effect from the next frame, so a server can keep
    /// a connection small until its login and lift the bound then.
    /// UNLIMITED leaves only the message size limit. Does nothing in the base
    /// (the in-process pair hands over whole messages).
    virtual void setReassemblyLimits(int64_t perStream, int64_t total);
    /// Bytes the receivers were handed and still hold, not yet handled (a
    /// queue of their own): they count with what waits for the receivers,
    /// so reading pauses while both together reach the pause mark and
    /// resumes once they are down to half of it. Receivers' thread; the
    /// latest figure holds. Does nothing in the base (the in-process pair
    /// does not read from a carrier).
    virtual void setReceiverHeldBytes(int64_t bytes);
    /// From now on the unfinished input and the unsent output this
    /// transport holds (bufferedBytes) are counted in `account` as well, at
    /// most one round late. Called again (from any thread), it moves what
    /// the transport holds from the previous account to `account` on the
    /// transport's thread. Does nothing in the base (the in-process pair
    /// holds neither).
    virtual void setBufferAccount(std::shared_ptr<BufferAccount> account);
    /// Bytes of unfinished messages and of output not yet taken by the peer,
    /// as of the last read or write round. Any thread; 0 in the base.
    [[nodiscard]] virtual int64_t bufferedBytes() const;
    /// Fails the connection for good, dropping its unfinished input and its
    /// unsent output (it cannot be resumed), with `reason` as its
    /// errorString(). Any thread; closeConnection() in the base.
    virtual void closeWithReason(const QString& reason);
    /// "Transport manager protocol failure", "Unable to connect",
    /// "Connection closed" or empty, in that order of precedence.
    virtual QString errorString() const;

    [[nodiscard]] State state() const { return m_state.load(std::memory_order_acquire); }
    [[nodiscard]] bool protocolFailure() const { return m_protocolFailure; }

    /// setReceiver(i, receiver) for every stream, in ascending order.
    void setAllReceivers(TransportReceiver* receiver);

    /// Whether the address's last connection attempt failed and nobody has
    /// cleared it since. Thread-safe.
    [[nodiscard]] static bool hasConnectionFailure(const QByteArray& address);
    /// Removes the address from the table; nothing happens when it is absent.
    static void clearConnectionFailure(const QByteArray& address);
    /// Width in milliseconds of one bin of every round-trip histogram.
    [[nodiscard]] static double histoGramBinMilliseconds() { return 2.0; }

    /// Registers a receiver of the send-backlog hint (bytes the carrier would
    /// like in flight). With an executor the call is posted there, which must
    /// outlive the listener; with a guard the call happens only while the
    /// guarded object lives. A `once` listener is called for one emission.
    void addSendBacklogListener(std::function<void(int)> callback, Async::Executor* executor = nullptr,
                                std::shared_ptr<void> guard = nullptr, bool once = false);

    /// Runs a task on the thread the transport's events belong to.
    using EventPoster = std::function<void(std::function<void()>)>;
    /// From now on the node events of state changes ("state-changed",
    /// "connect-finished") are sent through `poster` (the transport then
    /// runs on a thread of its own while its listeners stay on theirs); the
    /// state itself is stored at once. Set before the transport runs
    /// anywhere else; empty sends them on the changing thread again.
    void setEventPoster(EventPoster poster);

    /// Write-space event: raised on the sending thread each time the socket
    /// transport has handed all its buffered data to the socket, with 1.25
    /// times the carrier's preferred send backlog in bytes. A sender that
    /// sizes its messages by the room left in a stream waits for it before
    /// queuing more.
    Attrix::Event<int> onWriteSpace;
    /// The value of the last write-space event; 0 before the first. A
    /// sender that listens to the event only while it has something to send
    /// starts from it. Any thread.
    [[nodiscard]] int lastWriteSpace() const { return m_lastWriteSpace.load(std::memory_order_relaxed); }

  protected:
    /// Stores the state and sends "state-changed" (and "connect-finished"
    /// when coming from connecting or handshaking); entering the failed state
    /// records `peerAddress()` in the connection-failure table.
    void setState(State state);
    void setProtocolFailure(bool failure) { m_protocolFailure = failure; }
    /// Delivers the send-backlog hint to the listeners and raises
    /// `onWriteSpace` with it; any thread.
    void emitSendBacklog(int value);

  private:
    class BacklogListeners;

    std::atomic<BacklogListeners*> m_backlogListeners{nullptr};
    std::atomic<int> m_lastWriteSpace{0};
    std::atomic<State> m_state{STATE_IDLE};
    EventPoster m_eventPoster;
    bool m_protocolFailure = false;
  };
}
