// Torvik/formats/Blake3Private.hpp - internals of the BLAKE3 hash shared by its
// portable and SIMD sources. Not API.
//
// The SIMD sources are compiled for instruction sets the processor may lack,
// so this header holds only declarations and constants: no inline function of
// it may be emitted from one of those sources and then picked by the linker
// for portable code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Torvik::Blake3Impl
{
  constexpr std::size_t OutLen = 32;
  constexpr std::size_t BlockLen = 64;
  constexpr std::size_t ChunkLen = 1024;
  constexpr std::size_t BlocksPerChunk = ChunkLen / BlockLen;

  enum Flags : std::uint8_t
  {
    ChunkStart = 1 << 0,
    ChunkEnd = 1 << 1,
    Parent = 1 << 2,
    Root = 1 << 3,
  };

  constexpr std::uint32_t IV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                   0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

  /// The message word order of each of the seven rounds: round 0 takes the
  /// words in order, each later round applies the message permutation
  /// (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8) to the previous one.
  constexpr std::uint8_t MsgSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1}, {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4}, {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
  };

  /// Hashes numInputs inputs of `blocks` whole blocks each, all with the same
  /// key words; input i gets the counter counter + i when incrementCounter is
  /// set, else counter. Every block gets `flags`, the first also flagsStart,
  /// the last also flagsEnd. Writes the 32-byte chaining value of input i to
  /// out + 32 i. Used for whole chunks (16 blocks) and for parents (1 block).
  using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t numInputs, std::size_t blocks,
                              const std::uint32_t key[8], std::uint64_t counter, bool incrementCounter,
                              std::uint8_t flags, std::uint8_t flagsStart, std::uint8_t flagsEnd, std::uint8_t* out);

  /// The full 16-word result of one compression (for root output blocks).
  void compressXof(const std::uint32_t cv[8], const std::uint8_t block[BlockLen], std::uint8_t blockLen,
                   std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]);
  /// One compression that replaces cv with its new chaining value.
  void compressInPlace(std::uint32_t cv[8], const std::uint8_t block[BlockLen], std::uint8_t blockLen,
                       std::uint64_t counter, std::uint8_t flags);

  void hashManyPortable(const std::uint8_t* const* inputs, std::size_t numInputs, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool incrementCounter, std::uint8_t flags,
                        std::uint8_t flagsStart, std::uint8_t flagsEnd, std::uint8_t* out);
#if defined(__x86_64__) || defined(__i386__)
#define TORVIK_BLAKE3_X86 1
  /// Four inputs at a time with SSE4.1 (and SSSE3 byte shuffles), the rest
  /// portable.
  void hashManySse41(const std::uint8_t* const* inputs, std::size_t numInputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool incrementCounter, std::uint8_t flags,
                     std::uint8_t flagsStart, std::uint8_t flagsEnd, std::uint8_t* out);
  /// Eight inputs at a time with AVX2, then four with SSE4.1, the rest
  /// portable.
  void hashManyAvx2(const std::uint8_t* const* inputs, std::size_t numInputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool incrementCounter, std::uint8_t flags,
                    std::uint8_t flagsStart, std::uint8_t flagsEnd, std::uint8_t* out);
#endif
} // namespace Torvik::Blake3Impl
