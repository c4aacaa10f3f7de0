// Brisko/ReadPacketBufferQIO.hpp - reassembly of one stream's messages from its frames.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>

namespace Brisko
{
  class TransportReceiver;
  struct FrameHeader;

  class ReadPacketBufferQIO
  {
  public:
    enum Result
    {
      /// Appended or delivered.
      RESULT_OK,
      /// The message under reassembly would exceed the message size limit;
      /// nothing was appended, and the caller is to fail the connection.
      RESULT_MESSAGE_TOO_LARGE,
    };

    /// Last accepted sequence number; 65535 so that the first frame is 0.
    uint16_t lastSequence = 65535;

    /// Largest message the buffer reassembles (payloads of one message added
    /// up); a peer that announces more is refused.
    void setMessageSizeLimit(int64_t limit) { m_limit = limit; }
    [[nodiscard]] int64_t messageSizeLimit() const { return m_limit; }

    /// Reassembly of one accepted data frame: a payload with message end 0 is
    /// appended; with message end 1 the collected bytes and the payload are
    /// delivered as one byte array. A receiver's exception passes through,
    /// with the buffer emptied.
    Result receiveData(TransportReceiver* receiver, const FrameHeader& header, const QByteArray& payload);
    /// Bytes collected for the message under reassembly.
    [[nodiscard]] int fill() const { return m_fill; }
    /// Bytes of memory the buffer holds (at least fill()).
    [[nodiscard]] int capacity() const { return int(m_buffer.size()); }
    /// Drops the message under reassembly and its memory (the connection ends).
    void release()
    {
      m_buffer = QByteArray();
      m_fill = 0;
    }

    /// A buffer that grew beyond this for one large message is released once
    /// the message is delivered: sixteen streams of a connection would
    /// otherwise keep their largest message's memory for as long as the
    /// connection lasts.
    static constexpr int RETAINED_CAPACITY = 256 * 1024;

  private:
    QByteArray m_buffer;
    int m_fill = 0;
    int64_t m_limit = 64 * 1024 * 1024;
  };
}
