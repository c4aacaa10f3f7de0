// Brisko/TransportReceiver.hpp - the consumer bound to one transport stream.
#pragma once

class QByteArray;

namespace Brisko
{
  /// Abstract base of everything that consumes a stream. A transport keeps a
  /// plain pointer per stream and does not own the receiver: the owner must
  /// unbind it (or destroy the transport) before the receiver goes.
  class TransportReceiver
  {
  public:
    TransportReceiver();
    TransportReceiver(const TransportReceiver& other);
    TransportReceiver& operator=(const TransportReceiver& other);
    virtual ~TransportReceiver();

    /// One delivery: one or more whole messages, concatenated. The bytes are
    /// valid only during the call; a receiver that keeps them copies them.
    virtual void receiveData(int stream, const QByteArray& data) = 0;

    /// Number of receivers alive in the process (copies included).
    static int totalTransportReceiverCount();
  };
}
