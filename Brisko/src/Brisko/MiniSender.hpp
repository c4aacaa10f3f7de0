// Brisko/MiniSender.hpp - sends length-prefixed random records on a transport at every tick.
#pragma once

#include <Brisko/TestBufferArray.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <memory>

namespace Brisko
{
  class TransportManager;
}

namespace Brisko::TransportTestUtils
{
  class MiniReceiver;

  class MiniSender : public Brisko::TransportReceiver
  {
  public:
    MiniSender();
    ~MiniSender() override;

    /// Keeps the transport; receives its streams only with `registerReceiver`.
    void setTransport(std::shared_ptr<TransportManager> transport, bool registerReceiver);
    /// Writes the buffer's size into its first 4 bytes (it holds at least 4),
    /// keeps a copy when `keep`, and queues it on `stream`.
    void sendBuffer(int stream, QByteArray& buffer, bool keep);
    /// A kept random record of `size` bytes (at least 4) on `stream`.
    void sendRandomBuffer(int stream, int size);
    /// One round: a 500-byte record on stream 1, a big one on stream 2 at
    /// tick 10, and checks against what `receiver` (when given) holds.
    virtual void tick(MiniReceiver* receiver);

    /// Ignores what arrives.
    void receiveData(int stream, const QByteArray& data) override;

    TestBufferArray sent;
    int tickCount = 0;
    int bigBufferSize = 200000;
    std::shared_ptr<TransportManager> transport;
  };
}
