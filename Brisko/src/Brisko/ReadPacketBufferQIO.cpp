#include <Brisko/ReadPacketBufferQIO.hpp>

#include <Brisko/TransportReceiver.hpp>
#include <Brisko/WireProtocol.hpp>
#include <Torvik/log/Trace.hpp>

#include <cstring>

namespace Brisko
{
  ReadPacketBufferQIO::Result ReadPacketBufferQIO::receiveData(TransportReceiver* receiver, const FrameHeader& header,
                                                               const QByteArray& payload)
  {
    const int length = int(payload.size());
    if (int64_t(m_fill) + length > m_limit)
      return RESULT_MESSAGE_TOO_LARGE;

    if (header.messageEnd == 0 || m_fill > 0)
    {
      // Grows with what arrived, in at least doubling steps, never shrinks.
      if (m_buffer.size() < m_fill + length)
        m_buffer.resize(std::max<int>(m_fill + length, std::min<int64_t>(int64_t(m_buffer.size()) * 2, m_limit)));
      std::memcpy(m_buffer.data() + m_fill, payload.constData(), size_t(length));
      m_fill += length;
      if (header.messageEnd == 0)
        return RESULT_OK;
    }

    if (!receiver)
    {
      Torvik::Trace::error("ReadPacketBufferQIO::receiveData # Null received for stream %d", int(header.type));
      m_fill = 0;
      return RESULT_OK;
    }
    if (m_fill == 0)
    {
      receiver->receiveData(header.type, payload);
      return RESULT_OK;
    }
    // Delivered without a copy: the bytes are valid during the call only.
    const int fill = m_fill;
    m_fill = 0;
    receiver->receiveData(header.type, QByteArray::fromRawData(m_buffer.constData(), fill));
    if (m_fill == 0 && m_buffer.size() > RETAINED_CAPACITY)
      m_buffer = QByteArray();
    return RESULT_OK;
  }
}
