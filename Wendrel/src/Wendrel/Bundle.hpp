// Wendrel/Bundle.hpp - one bundle of the attribute-sync protocol: a 16-byte
// header of four little-endian 32-bit words, then the payload.
//
// Header words: payload length (size minus 16), message type number, the
// sender's own bundle number, the last bundle number the sender had received
// from its peer.
#pragma once

#include <Wendrel/BundleCore.hpp>

#include <cstdint>

namespace Wendrel
{
  class Bundle : public BundleCore
  {
  public:
    static constexpr unsigned HEADER_SIZE = 16;

    /// 16 zero bytes: an empty payload with every header word 0.
    Bundle();
    /// Adopts received bytes and checks the header. Throws
    /// std::invalid_argument "Bundle::Bundle # Corrupted packet, header is
    /// missing" for fewer than 16 bytes and "Bundle::Bundle # Corrupted
    /// packet" when the payload length word is not the size minus 16.
    explicit Bundle(const QByteArray& bytes);
    Bundle(const Bundle&) = default;
    Bundle(Bundle&&) noexcept = default;
    Bundle& operator=(const Bundle&) = default;
    Bundle& operator=(Bundle&&) noexcept = default;
    ~Bundle() = default;

    /// The four header words. Valid while the bundle is not changed; only
    /// meaningful while the array holds at least 16 bytes (a writer's
    /// `rewind` removes them).
    const uint32_t* header() const;

    /// n rounded up to the next 4-byte boundary.
    static constexpr unsigned align4(unsigned n) { return (n + 3u) & ~3u; }
  };
}
