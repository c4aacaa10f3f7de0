/*
 * Appends message type numbers through the inherited bundle writer and tallies them.
 */
#include <Tandel/messages/MessageWriter.hpp>

#include <Tandel/messages/MessageStatistics.hpp>

namespace Tandel
{
  MessageWriter::MessageWriter(Wendrel::BundleCore& bundle, MessageStatistics* statistics, uint32_t protocolVersion)
    : Wendrel::BundleWriterCore(bundle), m_statistics(statistics), m_protocolVersion(protocolVersion)
  {
  }

  void MessageWriter::writeMessageType(MessageType type)
  {
    if (m_statistics)
      m_statistics->incrementSentMessageCount(type);
    // The cast fixes the written width at 32 bits, whatever the enum's underlying type.
    writeValue(uint32_t(type));
  }
} // namespace Tandel
