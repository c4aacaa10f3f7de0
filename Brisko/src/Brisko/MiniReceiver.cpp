#include <Brisko/MiniReceiver.hpp>

#include <Brisko/TransportManager.hpp>

namespace
{
  int32_t readLength(const char* bytes)
  {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
      value |= uint32_t(uint8_t(bytes[i])) << (8 * i);
    return int32_t(value);
  }
}

namespace Brisko::TransportTestUtils
{
  MiniReceiver::MiniReceiver() = default;

  MiniReceiver::~MiniReceiver() = default;

  void MiniReceiver::setTransport(std::shared_ptr<TransportManager> t)
  {
    transport = std::move(t);
    if (transport)
      transport->setAllReceivers(this);
  }

  void MiniReceiver::receiveData(int stream, const QByteArray& data)
  {
    if (stream < 0 || stream >= TestBufferArray::STREAM_COUNT)
      return;
    QList<QByteArray>& records = received[stream];
    qint64 offset = 0;
    while (offset < data.size() - 4)
    {
      const int32_t length = readLength(data.constData() + offset);
      if (length < 1 || offset + length > data.size())
        break;
      // A deep copy: the delivered bytes are valid only during the call, and
      // mid() of the whole array would share them.
      if (uint32_t(records.size()) < maxRecords)
        records.append(QByteArray(data.constData() + offset, length));
      offset += length;
    }
  }
}
