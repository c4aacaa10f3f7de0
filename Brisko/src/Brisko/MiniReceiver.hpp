// Brisko/MiniReceiver.hpp - collects the length-prefixed records that arrive on a transport.
//
// A record is a byte array whose first 4 bytes hold its total length (these
// 4 included) as a signed 32-bit little-endian number; MiniSender makes them.
#pragma once

#include <Brisko/TestBufferArray.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <cstdint>
#include <memory>

namespace Brisko
{
  class TransportManager;
}

namespace Brisko::TransportTestUtils
{
  class MiniReceiver : public Brisko::TransportReceiver
  {
  public:
    MiniReceiver();
    ~MiniReceiver() override;

    /// Keeps the transport and receives all of its streams.
    void setTransport(std::shared_ptr<TransportManager> transport);

    /// Keeps the whole records of `data`; bytes after the last whole record
    /// (and a trailing record of only its length) are dropped.
    void receiveData(int stream, const QByteArray& data) override;

    TestBufferArray received;
    std::shared_ptr<TransportManager> transport;
    /// Records kept per stream at most.
    uint32_t maxRecords = 4294967295u;
  };
}
