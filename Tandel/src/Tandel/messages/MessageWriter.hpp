// Tandel/messages/MessageWriter.hpp - appends engine messages to a bundle.
#pragma once

#include <Tandel/messages/MessageTypes.hpp>

#include <Wendrel/BundleWriterCore.hpp>

#include <cstdint>

namespace Tandel
{
  class MessageStatistics;

  /// A bundle writer (every primitive write of the bundle encoding is called
  /// on it directly) that also knows the protocol version the peer speaks and
  /// counts the messages it writes. It lives as long as its connection and is
  /// reused for every bundle; the owner sets the version once the handshake
  /// has chosen it.
  class MessageWriter : public Wendrel::BundleWriterCore
  {
  public:
    /// Appends to `bundle`. The bundle and the statistics (may be null) must
    /// outlive the writer.
    MessageWriter(Wendrel::BundleCore& bundle, MessageStatistics* statistics, uint32_t protocolVersion);

    /// Counts the message as sent (when statistics are set), then appends its
    /// number.
    void writeMessageType(MessageType type);

    uint32_t protocolVersion() const { return m_protocolVersion; }
    void setProtocolVersion(uint32_t version) { m_protocolVersion = version; }
    MessageStatistics* statistics() const { return m_statistics; }

  private:
    MessageStatistics* m_statistics;
    uint32_t m_protocolVersion;
  };
} // namespace Tandel
