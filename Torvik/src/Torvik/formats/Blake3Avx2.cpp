// Blake3Avx2.cpp - BLAKE3 over eight inputs at a time with AVX2.
//
// Each 256-bit register holds one state or message word of eight inputs (one
// lane per input). Compiled for AVX2 whatever the build's target, called only
// after a run-time check of the processor; includes nothing with inline
// functions that could leak into portable code.
#include <Torvik/formats/Blake3Private.hpp>

#ifdef TORVIK_BLAKE3_X86

// The intrinsics are declared first, for the build's target (each carries
// the target it needs), so that they stay the same for any source compiled
// after this one in a unit. GCC then compiles what follows for the
// extension with its option pragmas; clang has no such pragmas and gives
// each function that follows the target attribute instead.
#include <immintrin.h>
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
// The rounds are the hash's whole cost; GCC's -O3 schedules and allocates
// their registers better than the build's -O2 (about 5 % more bytes per
// second in TorvikBench's Blake3 cases).
#pragma GCC optimize("O3")
#endif

namespace
{
  using namespace Torvik::Blake3Impl;

  __attribute__((always_inline)) inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
  __attribute__((always_inline)) inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }

  __attribute__((always_inline)) inline __m256i rot16(__m256i x)
  {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14,
                                                  9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  __attribute__((always_inline)) inline __m256i rot12(__m256i x)
  {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
  }
  __attribute__((always_inline)) inline __m256i rot8(__m256i x)
  {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13,
                                                  8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  __attribute__((always_inline)) inline __m256i rot7(__m256i x)
  {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
  }

  __attribute__((always_inline)) inline void g(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y)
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

  /// Transposes the 8x8 matrix of 32-bit words held in r[0..7] (row i in
  /// r[i]).
  __attribute__((always_inline)) inline void transpose8(__m256i* r)
  {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);

    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);

    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
  }

  /// Message words 0..15 of one block of each of the eight inputs, one lane
  /// per input.
  __attribute__((always_inline)) inline void loadMessage(const std::uint8_t* const* inputs, std::size_t offset,
                                                         __m256i m[16])
  {
    for (int half = 0; half < 2; ++half)
    {
      for (int i = 0; i < 8; ++i)
        m[8 * half + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + offset + 32 * half));
      transpose8(m + 8 * half);
    }
  }

  void hash8(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
             bool incrementCounter, std::uint8_t flags, std::uint8_t flagsStart, std::uint8_t flagsEnd,
             std::uint8_t* out)
  {
    __m256i h[8];
    for (int i = 0; i < 8; ++i)
      h[i] = _mm256_set1_epi32(int(key[i]));
    alignas(32) std::uint32_t lo[8];
    alignas(32) std::uint32_t hi[8];
    for (int i = 0; i < 8; ++i)
    {
      const std::uint64_t c = counter + (incrementCounter ? std::uint64_t(i) : 0);
      lo[i] = std::uint32_t(c);
      hi[i] = std::uint32_t(c >> 32);
    }
    const __m256i counterLo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i counterHi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    const __m256i blockLen = _mm256_set1_epi32(int(BlockLen));

    for (std::size_t b = 0; b < blocks; ++b)
    {
      std::uint32_t f = flags;
      if (b == 0)
        f |= flagsStart;
      if (b + 1 == blocks)
        f |= flagsEnd;
      __m256i m[16];
      loadMessage(inputs, b * BlockLen, m);
      __m256i v[16] = {
        h[0],
        h[1],
        h[2],
        h[3],
        h[4],
        h[5],
        h[6],
        h[7],
        _mm256_set1_epi32(int(IV[0])),
        _mm256_set1_epi32(int(IV[1])),
        _mm256_set1_epi32(int(IV[2])),
        _mm256_set1_epi32(int(IV[3])),
        counterLo,
        counterHi,
        blockLen,
        _mm256_set1_epi32(int(f)),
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
    transpose8(h);
    for (int i = 0; i < 8; ++i)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * OutLen), h[i]);
  }
} // namespace

namespace Torvik::Blake3Impl
{
  void hashManyAvx2(const std::uint8_t* const* inputs, std::size_t numInputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool incrementCounter, std::uint8_t flags,
                    std::uint8_t flagsStart, std::uint8_t flagsEnd, std::uint8_t* out)
  {
    while (numInputs >= 8)
    {
      hash8(inputs, blocks, key, counter, incrementCounter, flags, flagsStart, flagsEnd, out);
      if (incrementCounter)
        counter += 8;
      inputs += 8;
      numInputs -= 8;
      out += 8 * OutLen;
    }
    if (numInputs > 0)
      hashManySse41(inputs, numInputs, blocks, key, counter, incrementCounter, flags, flagsStart, flagsEnd, out);
  }
} // namespace Torvik::Blake3Impl

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
