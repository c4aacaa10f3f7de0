// Brisko/WireProtocol.hpp - the byte format two byte-stream transports speak.
//
// A text handshake (the client's offer, the master's selection, each followed
// by one 0 byte) and then frames with an 8-byte little-endian header: data
// frames of the sixteen streams, acknowledgements of every data frame, and
// ping requests and replies.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <cstdint>
#include <optional>

namespace Brisko
{
  /// The one protocol version this implementation speaks, "1.0.0".
  QByteArray protocolVersion();

  /// Frame types above the sixteen stream indices.
  enum FrameType : uint16_t
  {
    FRAME_ACKNOWLEDGEMENT = 61000,
    FRAME_PING = 61001,
    FRAME_PING_REPLY = 61002,
    /// Accepted and ignored; nothing sends it.
    FRAME_RESERVED = 61003,
  };

  /// The 8-byte header of every frame: four little-endian u16 words.
  struct FrameHeader
  {
    static constexpr int SIZE = 8;

    /// Stream index 0-15, or one of FrameType.
    uint16_t type = 0;
    /// Sequence number of a data frame, or the id of a ping and its reply.
    uint16_t sequence = 0;
    /// 1 when the payload ends a message; always 1 on control frames.
    uint16_t messageEnd = 0;
    /// Bytes that follow the header.
    uint16_t payloadLength = 0;

    /// Writes the 8 bytes at `out`.
    void write(char* out) const;
    /// Reads 8 bytes at `in`; the caller has checked that they are there.
    static FrameHeader read(const char* in);

    bool operator==(const FrameHeader&) const = default;
  };

  /// One entry of an acknowledgement payload: 4 bytes, stream then sequence.
  struct AckEntry
  {
    uint16_t stream = 0;
    uint16_t sequence = 0;

    bool operator==(const AckEntry&) const = default;
  };

  /// The client's handshake text, "brisko-protocol-offer:" and the versions
  /// joined by ",".
  struct ProtocolOffer
  {
    QList<QByteArray> versions;

    /// The text without its terminating 0 byte.
    QByteArray toText() const;
    /// Empty when the text (without the 0 byte) is not a readable offer.
    static std::optional<ProtocolOffer> parse(const QByteArray& text);
  };

  /// The master's answer, "brisko-select-protocol:", the chosen version, ":"
  /// and the master's versions joined by ",".
  struct ProtocolSelect
  {
    QByteArray chosen;
    QList<QByteArray> versions;

    QByteArray toText() const;
    static std::optional<ProtocolSelect> parse(const QByteArray& text);
  };
}
