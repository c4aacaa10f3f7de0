#include <Wendrel/Bundle.hpp>

#include <cstring>
#include <stdexcept>

namespace Wendrel
{
  Bundle::Bundle() : BundleCore(QByteArray(HEADER_SIZE, '\0')) {}

  Bundle::Bundle(const QByteArray& bytes) : BundleCore(bytes)
  {
    if (bytes.size() < int(HEADER_SIZE))
      throw std::invalid_argument("Bundle::Bundle # Corrupted packet, header is missing");
    uint32_t payload = 0;
    std::memcpy(&payload, bytes.constData(), sizeof(payload));
    if (uint64_t(payload) != uint64_t(bytes.size()) - HEADER_SIZE)
      throw std::invalid_argument("Bundle::Bundle # Corrupted packet");
  }

  const uint32_t* Bundle::header() const
  {
    // QByteArray storage is allocated with at least 8-byte alignment, so the
    // words can be read in place.
    return reinterpret_cast<const uint32_t*>(m_packet.constData());
  }
}
