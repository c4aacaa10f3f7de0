/*
 * Turns handshake texts and frame headers into bytes and back. Both header directions go through
 * one pair of 16-bit helpers, so the layout does not depend on the machine's byte order. The
 * handshake parsers check the tag and the number of fields and return nothing on a mismatch, while
 * the header reader accepts any values.
 */
#include <Brisko/WireProtocol.hpp>

namespace
{
  void writeU16(char* out, uint16_t value)
  {
    // Low byte first: 61001 (0xEE49) goes out as 0x49, 0xEE.
    out[0] = char(value & 0xff);
    out[1] = char(value >> 8);
  }

  uint16_t readU16(const char* in)
  {
    // Where char is signed, a byte such as 0xEE would widen to 0xFFEE and spoil the other half;
    // uint8_t prevents that.
    return uint16_t(uint16_t(uint8_t(in[0])) | uint16_t(uint16_t(uint8_t(in[1])) << 8));
  }

  QList<QByteArray> nonEmptyParts(const QByteArray& text)
  {
    // Splitting an empty text yields one empty part, so dropping empties makes "" an empty list
    // and "a,,b" two entries.
    QList<QByteArray> parts;
    for (const QByteArray& part : text.split(','))
    {
      if (!part.isEmpty())
        parts << part;
    }
    return parts;
  }

  const QByteArray s_offerTag = QByteArrayLiteral("brisko-protocol-offer");
  const QByteArray s_selectTag = QByteArrayLiteral("brisko-select-protocol");
}

namespace Brisko
{
  QByteArray protocolVersion() { return QByteArrayLiteral("1.0.0"); }

  void FrameHeader::write(char* out) const
  {
    writeU16(out, type);
    writeU16(out + 2, sequence);
    writeU16(out + 4, messageEnd);
    writeU16(out + 6, payloadLength);
  }

  FrameHeader FrameHeader::read(const char* in)
  {
    // The offsets must match those in write().
    FrameHeader header;
    header.type = readU16(in);
    header.sequence = readU16(in + 2);
    header.messageEnd = readU16(in + 4);
    header.payloadLength = readU16(in + 6);
    return header;
  }

  QByteArray ProtocolOffer::toText() const { return s_offerTag + ':' + versions.join(','); }

  std::optional<ProtocolOffer> ProtocolOffer::parse(const QByteArray& text)
  {
    const QList<QByteArray> parts = text.split(':');
    // A further ':' anywhere, even inside a version, makes a third part and rejects the offer.
    if (parts.size() != 2 || parts[0] != s_offerTag)
      return std::nullopt;
    ProtocolOffer offer;
    offer.versions = nonEmptyParts(parts[1]);
    if (offer.versions.isEmpty())
      return std::nullopt;
    return offer;
  }

  QByteArray ProtocolSelect::toText() const { return s_selectTag + ':' + chosen + ':' + versions.join(','); }

  std::optional<ProtocolSelect> ProtocolSelect::parse(const QByteArray& text)
  {
    const QList<QByteArray> parts = text.split(':');
    if (parts.size() != 3 || parts[0] != s_selectTag || parts[1].isEmpty())
      return std::nullopt;
    ProtocolSelect select;
    select.chosen = parts[1];
    select.versions = nonEmptyParts(parts[2]);
    // A chosen version alone is not enough: "tag:1.0.0:" is rejected for its empty list.
    if (select.versions.isEmpty())
      return std::nullopt;
    return select;
  }
}
