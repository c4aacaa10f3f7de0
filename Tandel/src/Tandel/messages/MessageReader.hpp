// Tandel/messages/MessageReader.hpp - reads engine messages from a received bundle.
#pragma once

#include <Tandel/messages/MessageTypes.hpp>

#include <Wendrel/BundleReaderCore.hpp>

#include <cstdint>

namespace Tandel
{
  class MessageStatistics;

  /// A bundle reading cursor (every primitive read of the bundle encoding is
  /// called on it directly) that also knows the connection's protocol
  /// version, so that a message body can differ between versions, and counts
  /// the messages it reads.
  ///
  /// The bytes come from a peer: every read checks that its bytes are there
  /// before it allocates, and message readers grow their lists and maps as
  /// elements are actually read, never from a count alone.
  class MessageReader : public Wendrel::BundleReaderCore
  {
  public:
    /// Reads `bundle` from its first byte. The bundle and the statistics (may
    /// be null) must outlive the reader.
    MessageReader(const Wendrel::BundleCore& bundle, MessageStatistics* statistics, uint32_t protocolVersion);
    // A reader over a temporary would dangle at once.
    MessageReader(Wendrel::BundleCore&&, MessageStatistics*, uint32_t) = delete;

    /// The number of the next message; counted as received when statistics
    /// are set. Throws out_of_range (nothing counted) when fewer than 4 bytes
    /// remain.
    MessageType readMessageType();

    uint32_t protocolVersion() const { return m_protocolVersion; }
    void setProtocolVersion(uint32_t version) { m_protocolVersion = version; }
    MessageStatistics* statistics() const { return m_statistics; }

  private:
    MessageStatistics* m_statistics;
    uint32_t m_protocolVersion;
  };
} // namespace Tandel
