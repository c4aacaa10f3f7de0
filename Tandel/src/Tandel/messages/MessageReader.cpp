/*
 * Sets up a reading cursor over a bundle and takes type numbers from it. Reading a number moves
 * the cursor, so the body must be read before the next call.
 */
#include <Tandel/messages/MessageReader.hpp>

#include <Tandel/messages/MessageStatistics.hpp>

namespace Tandel
{
  MessageReader::MessageReader(const Wendrel::BundleCore& bundle, MessageStatistics* statistics,
                               uint32_t protocolVersion)
    : Wendrel::BundleReaderCore(bundle), m_statistics(statistics), m_protocolVersion(protocolVersion)
  {
  }

  MessageType MessageReader::readMessageType()
  {
    const auto type = MessageType(readValue<uint32_t>());
    if (m_statistics)
      m_statistics->incrementReceivedMessageCount(type);
    return type;
  }
} // namespace Tandel
