// Brisko/TransportManagerThreadToThread.hpp - one end of an in-process transport pair.
//
// Two ends linked with `setPeer` form a pair: what one end writes on stream s
// reaches the receiver of stream s of the other end, in order, on the other
// end's thread. No handshake, framing, acknowledgement or ping.
#pragma once

#include <Brisko/TransportManager.hpp>

#include <QtCore/QObject>

#include <memory>

namespace Brisko
{
  class TransportManagerThreadToThread : public QObject,
                                         public TransportManager,
                                         public std::enable_shared_from_this<TransportManagerThreadToThread>
  {
    Q_OBJECT

  public:
    /// A new end in STATE_IDLE, living in the calling thread.
    static std::shared_ptr<TransportManagerThreadToThread> create(const char* roleName);
    ~TransportManagerThreadToThread() override;

    /// Links the two ends (weakly both ways) and connects both; call once, on
    /// either end.
    void setPeer(std::shared_ptr<TransportManagerThreadToThread> peer);
    void setPeerAddress(const QByteArray& address);

    // TransportManager
    /// Not possible for an in-process end: a programming error that ends the process.
    bool adoptTransport(std::shared_ptr<TransportManager> other, const QByteArray& handshakePacket) override;
    /// -1 without a peer; else the write limit minus the bytes waiting at the peer.
    int spaceInWriteStream(int stream) override;
    /// Hands one message to the peer; false (logged unless closed) without one.
    bool addDataToWriteStream(int stream, const QByteArray& data) override;
    bool writePendingData() override;
    void setReceiver(int stream, TransportReceiver* receiver) override;
    TransportReceiver* receiver(int stream) override;
    /// Both ends share the local clock.
    Torvik::TimeStamp currentPeerTime() const override;
    /// Always empty.
    void getPacketRoundTripHistogram(int stream, RoundTripHistogram& out) override;
    /// One process-wide object whose values stay zero.
    const TransportStatistics& getTansportStatistics() override;
    void closeConnection() override;
    /// "local-thread" unless set.
    QByteArray peerAddress() const override;

    /// Delivers what the peer wrote; runs on this end's thread.
    void peerWroteNewData();

  Q_SIGNALS:
    void newDataWrittenToPeerBuffer();

  private:
    class D;

    explicit TransportManagerThreadToThread(const char* roleName);
    bool addDataToWriteStreamImpl(int stream, const QByteArray& data);

    std::unique_ptr<D> d;
  };
}
