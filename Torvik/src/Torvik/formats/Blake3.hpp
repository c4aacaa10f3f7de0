// Torvik/formats/Blake3.hpp - the BLAKE3 hash: content hashes of assets and documents
// and the seeds of derived colours.
//
// Plain (unkeyed) hash mode with the standard 32-byte digest and extended
// output. Input may arrive in pieces of any size; the digest is the same as
// for one piece. Large inputs are hashed several 1024-byte chunks at a time
// with the widest SIMD code the processor has (AVX2, SSE4.1), else with the
// portable code; every implementation gives the same digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class QByteArray;

namespace Torvik
{
  class Blake3
  {
  public:
    /// Bytes of the standard digest.
    static constexpr std::size_t OutLen = 32;
    /// Bytes of one compression block and of one chunk (the leaves of the tree).
    static constexpr std::size_t BlockLen = 64;
    static constexpr std::size_t ChunkLen = 1024;

    /// The code that hashes several chunks at once.
    enum class Implementation
    {
      Portable,
      Sse41,
      Avx2,
    };

    Blake3();
    Blake3(const Blake3& other);
    Blake3& operator=(const Blake3& other);
    ~Blake3();

    void update(const void* data, std::size_t size);
    void update(const QByteArray& data);
    /// The 32-byte digest of everything added so far. The state is kept, so
    /// more input may follow.
    [[nodiscard]] QByteArray finalize() const;
    /// outLen bytes of extended output; its first 32 bytes are the digest.
    void finalize(std::uint8_t* out, std::size_t outLen) const;
    /// Back to the state of a new hasher.
    void reset();

    /// The 32-byte digest of the bytes.
    [[nodiscard]] static QByteArray hash(const QByteArray& data);
    [[nodiscard]] static QByteArray hash(const void* data, std::size_t size);

    /// The implementation in use: the fastest one the processor supports,
    /// unless setImplementation chose another.
    [[nodiscard]] static Implementation implementation();
    /// Whether the processor can run the implementation.
    [[nodiscard]] static bool isSupported(Implementation implementation);
    /// Uses the implementation for every hasher of the process from now on
    /// (for tests and benchmarks); false, and nothing changed, when the
    /// processor lacks it. Call it while no other thread hashes.
    static bool setImplementation(Implementation implementation);
    /// "portable", "sse4.1" or "avx2".
    [[nodiscard]] static const char* implementationName(Implementation implementation);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Torvik
