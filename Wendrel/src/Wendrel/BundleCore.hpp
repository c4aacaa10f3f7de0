// Wendrel/BundleCore.hpp - the bytes of one encoded message or value.
//
// A bundle is a flat run of little-endian fields, each starting on a 4-byte
// boundary counted from the start of the array (every write appends whole
// 4-byte words). Readers (Wendrel/BundleReaderCore.hpp) and writers
// (Wendrel/BundleWriterCore.hpp) hold a reference to a BundleCore and do not
// own it. The array is implicitly shared, so finished bundles are passed
// between threads by value.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>

namespace Wendrel
{
  class BundleWriterCore;

  class BundleCore
  {
  public:
    /// An empty array (no header).
    BundleCore() = default;
    /// Shares the given bytes.
    explicit BundleCore(const QByteArray& bytes) : m_packet(bytes) {}
    BundleCore(const BundleCore&) = default;
    BundleCore(BundleCore&&) noexcept = default;
    BundleCore& operator=(const BundleCore&) = default;
    BundleCore& operator=(BundleCore&&) noexcept = default;
    ~BundleCore() = default;

    const QByteArray& packet() const { return m_packet; }

    /// n rounded up to the next multiple of 4, computed in 64 bits so that no
    /// length from a peer can wrap around.
    static constexpr uint64_t align4(uint64_t n) { return (n + 3u) & ~uint64_t(3u); }

  protected:
    // The writer appends to the array in place.
    friend class BundleWriterCore;
    QByteArray m_packet;
  };
}
