// Blake3Sse41.cpp - BLAKE3 over four inputs at a time with SSE4.1.
//
// Each 128-bit register holds one state or message word of four inputs (one
// lane per input), so one pass of the rounds compresses a block of each of
// the four. The file is compiled for SSE4.1 whatever the build's target; it is
// called only after a run-time check of the processor, and it includes
// nothing with inline functions that could leak into portable code.
#include <Torvik/formats/Blake3Private.hpp>

#ifdef TORVIK_BLAKE3_X86

// The intrinsics are declared first, for the build's target (each carries
// the target it needs), so that they stay the same for any source compiled
// after this one in a unit. GCC then compiles what follows for the
// extension with its option pragmas; clang has no such pragmas and gives
// each function that follows the target attribute instead.
#include <immintrin.h>
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1,ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1,ssse3")
#endif

namespace
{
  using namespace Torvik::Blake3Impl;

  __attribute__((always_inline)) inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
  __attribute__((always_inline)) inline __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }

  __attribute__((always_inline)) inline __m128i rot16(__m128i x)
  {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  __attribute__((always_inline)) inline __m128i rot12(__m128i x)
  {
    return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
  }
  __attribute__((always_inline)) inline __m128i rot8(__m128i x)
  {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  __attribute__((always_inline)) inline __m128i rot7(__m128i x)
  {
    return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
  }

  __attribute__((always_inline)) inline void g(__m128i* v, int a, int b, int c, int d, __m128i x, __m128i y)
  {
    v[a] = add(add(v[a], v[b]), x);
    v[d] = rot16(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot12(xor_(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), y);
    v[d] = rot8(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot7(xor_(v[b], v[c]));
  }

  __attribute__((always_inline)) inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d)
  {
    const __m128i t0 = _mm_unpacklo_epi32(a, b);
    const __m128i t1 = _mm_unpackhi_epi32(a, b);
    const __m128i t2 = _mm_unpacklo_epi32(c, d);
    const __m128i t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t2);
    b = _mm_unpackhi_epi64(t0, t2);
    c = _mm_unpacklo_epi64(t1, t3);
    d = _mm_unpackhi_epi64(t1, t3);
  }

  /// Message words 0..15 of one block of each of the four inputs, one lane per
  /// input.
  __attribute__((always_inline)) inline void loadMessage(const std::uint8_t* const* inputs, std::size_t offset,
                                                         __m128i m[16])
  {
    for (int q = 0; q < 4; ++q)
    {
      for (int i = 0; i < 4; ++i)
        m[4 * q + i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[i] + offset + 16 * q));
      transpose4(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
  }

  void hash4(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
             bool incrementCounter, std::uint8_t flags, std::uint8_t flagsStart, std::uint8_t flagsEnd,
             std::uint8_t* out)
  {
    __m128i h[8];
    for (int i = 0; i < 8; ++i)
      h[i] = _mm_set1_epi32(int(key[i]));
    alignas(16) std::uint32_t lo[4];
    alignas(16) std::uint32_t hi[4];
    for (int i = 0; i < 4; ++i)
    {
      const std::uint64_t c = counter + (incrementCounter ? std::uint64_t(i) : 0);
      lo[i] = std::uint32_t(c);
      hi[i] = std::uint32_t(c >> 32);
    }
    const __m128i counterLo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i counterHi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
    const __m128i blockLen = _mm_set1_epi32(int(BlockLen));

    for (std::size_t b = 0; b < blocks; ++b)
    {
      std::uint32_t f = flags;
      if (b == 0)
        f |= flagsStart;
      if (b + 1 == blocks)
        f |= flagsEnd;
      __m128i m[16];
      loadMessage(inputs, b * BlockLen, m);
      __m128i v[16] = {
        h[0],
        h[1],
        h[2],
        h[3],
        h[4],
        h[5],
        h[6],
        h[7],
        _mm_set1_epi32(int(IV[0])),
        _mm_set1_epi32(int(IV[1])),
        _mm_set1_epi32(int(IV[2])),
        _mm_set1_epi32(int(IV[3])),
        counterLo,
        counterHi,
        blockLen,
        _mm_set1_epi32(int(f)),
      };
      // Unrolled, so that the message words are picked by constant indexes.
#pragma GCC unroll 7
      for (const auto& s : MsgSchedule)
      {
        g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
      }
      for (int i = 0; i < 8; ++i)
        h[i] = xor_(v[i], v[i + 8]);
    }

    // Back to one row of eight words per input.
    transpose4(h[0], h[1], h[2], h[3]);
    transpose4(h[4], h[5], h[6], h[7]);
    for (int i = 0; i < 4; ++i)
    {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * OutLen), h[i]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * OutLen + 16), h[4 + i]);
    }
  }
} // namespace

namespace Torvik::Blake3Impl
{
  void hashManySse41(const std::uint8_t* const* inputs, std::size_t numInputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool incrementCounter, std::uint8_t flags,
                     std::uint8_t flagsStart, std::uint8_t flagsEnd, std::uint8_t* out)
  {
    while (numInputs >= 4)
    {
      hash4(inputs, blocks, key, counter, incrementCounter, flags, flagsStart, flagsEnd, out);
      if (incrementCounter)
        counter += 4;
      inputs += 4;
      numInputs -= 4;
      out += 4 * OutLen;
    }
    if (numInputs > 0)
      hashManyPortable(inputs, numInputs, blocks, key, counter, incrementCounter, flags, flagsStart, flagsEnd, out);
  }
} // namespace Torvik::Blake3Impl

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
