#include <Brisko/MiniSender.hpp>

#include <Brisko/MiniReceiver.hpp>
#include <Brisko/TransportManager.hpp>
#include <Torvik/log/Trace.hpp>

#include <cstdlib>

namespace Brisko::TransportTestUtils
{
  MiniSender::MiniSender() = default;

  MiniSender::~MiniSender() = default;

  void MiniSender::setTransport(std::shared_ptr<TransportManager> t, bool registerReceiver)
  {
    transport = std::move(t);
    if (transport && registerReceiver)
      transport->setAllReceivers(this);
  }

  void MiniSender::sendBuffer(int stream, QByteArray& buffer, bool keep)
  {
    if (buffer.size() < 4 || stream < 0 || stream >= TestBufferArray::STREAM_COUNT)
      return;
    const uint32_t size = uint32_t(buffer.size());
    for (int i = 0; i < 4; ++i)
      buffer[i] = char((size >> (8 * i)) & 0xff);
    if (keep)
      sent[stream].append(buffer);
    if (transport)
      transport->addDataToWriteStream(stream, buffer);
  }

  void MiniSender::sendRandomBuffer(int stream, int size)
  {
    QByteArray buffer = TestBufferArray::randomBuffer(std::max(size, 4));
    sendBuffer(stream, buffer, true);
  }

  void MiniSender::tick(MiniReceiver* receiver)
  {
    if (receiver)
    {
      const int received = int(receiver->received[1].size());
      if (std::abs(tickCount - received - 2) > 2)
        Torvik::Trace::error("MiniSender::tick # receivedWIP %d too far from expected %d", received, tickCount - 2);
    }
    sendRandomBuffer(1, 500);
    if (tickCount == 10)
      sendRandomBuffer(2, bigBufferSize);
    if (receiver && tickCount == 20 && !receiver->received[3].isEmpty())
      Torvik::Trace::error("MiniSender::tick # expected 0 received-final, got %d", int(receiver->received[3].size()));
    ++tickCount;
  }

  void MiniSender::receiveData(int, const QByteArray&) {}
}
