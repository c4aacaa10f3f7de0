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

#include <cstddef>
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC optimize("O3")
#endif

namespace
{
  using namespace Torvik::Blake3Impl;

  /// Everything one compression of eight blocks reads from memory, in the
  /// order the offsets in the rounds below assume: the transposed message
  /// words, the chaining values (in and out), the state word kept out of
  /// the registers, the rows the state starts with below the chaining values,
  /// and the byte shuffles that rotate by 16 and by 8.
  struct alignas(32) Frame
  {
    __m256i m[16];
    __m256i h[8];
    __m256i v8;
    __m256i init[7];
    __m256i rot16;
    __m256i rot8;
  };
  static_assert(offsetof(Frame, h) == 32 * 16 && offsetof(Frame, v8) == 32 * 24 && offsetof(Frame, init) == 32 * 25 &&
                offsetof(Frame, rot16) == 32 * 32 && offsetof(Frame, rot8) == 32 * 33);

#if defined(__x86_64__)
// The rounds, written out so that the registers are chosen here and not by
// the compiler: fifteen of the sixteen state words stay in ymm0-7 and ymm9-15
// for the whole compression, state word 8 lives in the frame, ymm8 is the
// one scratch register (the processor renames it, so the four columns still
// run side by side). Keeping every state word in a register but one leaves
// the compiler's own allocation, which spills several of them in every
// round, far behind.
// clang-format off
#define B3_Y(r) "%%ymm" #r " "
#define B3_MSG(i) "32*" #i "(%[f])"
#define B3_ROT16 "32*32(%[f])"
#define B3_ROT8 "32*33(%[f])"
#define B3_V8 "32*24(%[f])"

// v[c] += v[d]; v[b] = (v[b] ^ v[c]) rotated right by rr. State word 8 goes
// through memory, the others stay in their registers.
#define B3_CB(c, b, d, rr, rl) B3_CB_##c(b, d, rr, rl)
#define B3_CB_REG(c, b, d, rr, rl)                                                                           \
  "vpaddd " B3_Y(d) "," B3_Y(c) "," B3_Y(c) "\n\t"                                                           \
  "vpxor " B3_Y(c) "," B3_Y(b) "," B3_Y(b) "\n\t"                                                            \
  "vpsrld $" #rr "," B3_Y(b) ", %%ymm8\n\t"                                                                  \
  "vpslld $" #rl "," B3_Y(b) "," B3_Y(b) "\n\t"                                                              \
  "vpor %%ymm8," B3_Y(b) "," B3_Y(b) "\n\t"
#define B3_CB_8(b, d, rr, rl)                                                                                 \
  "vpaddd " B3_V8 "," B3_Y(d) ", %%ymm8\n\t"                                                                 \
  "vmovdqa %%ymm8, " B3_V8 "\n\t"                                                                            \
  "vpxor %%ymm8," B3_Y(b) "," B3_Y(b) "\n\t"                                                                 \
  "vpsrld $" #rr "," B3_Y(b) ", %%ymm8\n\t"                                                                  \
  "vpslld $" #rl "," B3_Y(b) "," B3_Y(b) "\n\t"                                                              \
  "vpor %%ymm8," B3_Y(b) "," B3_Y(b) "\n\t"
#define B3_CB_9(b, d, rr, rl) B3_CB_REG(9, b, d, rr, rl)
#define B3_CB_10(b, d, rr, rl) B3_CB_REG(10, b, d, rr, rl)
#define B3_CB_11(b, d, rr, rl) B3_CB_REG(11, b, d, rr, rl)

// Half of the mixing function on four columns (a, b, c, d) at once, each
// step on all four before the next: a += m + b; d = (d ^ a) rotated by 16 or
// 8 (a byte shuffle); c += d; b = (b ^ c) rotated by 12 or 7.
#define B3_HALF4(a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, c3, d3, m0, m1, m2, m3, mask, rr, rl) \
  "vpaddd " B3_MSG(m0) "," B3_Y(a0) "," B3_Y(a0) "\n\t"                                                       \
  "vpaddd " B3_MSG(m1) "," B3_Y(a1) "," B3_Y(a1) "\n\t"                                                       \
  "vpaddd " B3_MSG(m2) "," B3_Y(a2) "," B3_Y(a2) "\n\t"                                                       \
  "vpaddd " B3_MSG(m3) "," B3_Y(a3) "," B3_Y(a3) "\n\t"                                                       \
  "vpaddd " B3_Y(b0) "," B3_Y(a0) "," B3_Y(a0) "\n\t"                                                         \
  "vpaddd " B3_Y(b1) "," B3_Y(a1) "," B3_Y(a1) "\n\t"                                                         \
  "vpaddd " B3_Y(b2) "," B3_Y(a2) "," B3_Y(a2) "\n\t"                                                         \
  "vpaddd " B3_Y(b3) "," B3_Y(a3) "," B3_Y(a3) "\n\t"                                                         \
  "vpxor " B3_Y(a0) "," B3_Y(d0) "," B3_Y(d0) "\n\t"                                                          \
  "vpxor " B3_Y(a1) "," B3_Y(d1) "," B3_Y(d1) "\n\t"                                                          \
  "vpxor " B3_Y(a2) "," B3_Y(d2) "," B3_Y(d2) "\n\t"                                                          \
  "vpxor " B3_Y(a3) "," B3_Y(d3) "," B3_Y(d3) "\n\t"                                                          \
  "vpshufb " mask "," B3_Y(d0) "," B3_Y(d0) "\n\t"                                                           \
  "vpshufb " mask "," B3_Y(d1) "," B3_Y(d1) "\n\t"                                                           \
  "vpshufb " mask "," B3_Y(d2) "," B3_Y(d2) "\n\t"                                                           \
  "vpshufb " mask "," B3_Y(d3) "," B3_Y(d3) "\n\t"                                                           \
  B3_CB(c0, b0, d0, rr, rl) B3_CB(c1, b1, d1, rr, rl) B3_CB(c2, b2, d2, rr, rl) B3_CB(c3, b3, d3, rr, rl)

#define B3_ROUND(s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15)                         \
  B3_HALF4(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, s0, s2, s4, s6, B3_ROT16, 12, 20)           \
  B3_HALF4(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, s1, s3, s5, s7, B3_ROT8, 7, 25)             \
  B3_HALF4(0, 5, 10, 15, 1, 6, 11, 12, 2, 7, 8, 13, 3, 4, 9, 14, s8, s10, s12, s14, B3_ROT16, 12, 20)        \
  B3_HALF4(0, 5, 10, 15, 1, 6, 11, 12, 2, 7, 8, 13, 3, 4, 9, 14, s9, s11, s13, s15, B3_ROT8, 7, 25)
#define B3_ROUND_OF(schedule) B3_ROUND(schedule)

// The message word order of each round (MsgSchedule); checked below.
#define B3_S0 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
#define B3_S1 2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8
#define B3_S2 3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1
#define B3_S3 10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6
#define B3_S4 12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4
#define B3_S5 9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7
#define B3_S6 11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13

  // clang-format on

  constexpr std::uint8_t AsmSchedule[7][16] = {{B3_S0}, {B3_S1}, {B3_S2}, {B3_S3}, {B3_S4}, {B3_S5}, {B3_S6}};
  constexpr bool asmScheduleMatches()
  {
    for (int r = 0; r < 7; ++r)
      for (int i = 0; i < 16; ++i)
        if (AsmSchedule[r][i] != MsgSchedule[r][i])
          return false;
    return true;
  }
  static_assert(asmScheduleMatches(), "the rounds must take the message words in the schedule's order");

  /// One compression of a block of each of the eight inputs: the state from
  /// frame.h and frame.init (state word 8 from frame.v8), the message from
  /// frame.m; the new chaining values back into frame.h.
  __attribute__((always_inline)) inline void compress8(Frame& frame)
  {
    // clang-format off
    asm volatile(
      // The state: the chaining values, then the rows below them.
      "vmovdqa 32*16(%[f]), %%ymm0\n\t"
      "vmovdqa 32*17(%[f]), %%ymm1\n\t"
      "vmovdqa 32*18(%[f]), %%ymm2\n\t"
      "vmovdqa 32*19(%[f]), %%ymm3\n\t"
      "vmovdqa 32*20(%[f]), %%ymm4\n\t"
      "vmovdqa 32*21(%[f]), %%ymm5\n\t"
      "vmovdqa 32*22(%[f]), %%ymm6\n\t"
      "vmovdqa 32*23(%[f]), %%ymm7\n\t"
      "vmovdqa 32*25(%[f]), %%ymm9\n\t"
      "vmovdqa 32*26(%[f]), %%ymm10\n\t"
      "vmovdqa 32*27(%[f]), %%ymm11\n\t"
      "vmovdqa 32*28(%[f]), %%ymm12\n\t"
      "vmovdqa 32*29(%[f]), %%ymm13\n\t"
      "vmovdqa 32*30(%[f]), %%ymm14\n\t"
      "vmovdqa 32*31(%[f]), %%ymm15\n\t"
      B3_ROUND_OF(B3_S0) B3_ROUND_OF(B3_S1) B3_ROUND_OF(B3_S2) B3_ROUND_OF(B3_S3)
      B3_ROUND_OF(B3_S4) B3_ROUND_OF(B3_S5) B3_ROUND_OF(B3_S6)
      // h[i] = v[i] ^ v[i + 8].
      "vpxor " B3_V8 ", %%ymm0, %%ymm0\n\t"
      "vpxor %%ymm9, %%ymm1, %%ymm1\n\t"
      "vpxor %%ymm10, %%ymm2, %%ymm2\n\t"
      "vpxor %%ymm11, %%ymm3, %%ymm3\n\t"
      "vpxor %%ymm12, %%ymm4, %%ymm4\n\t"
      "vpxor %%ymm13, %%ymm5, %%ymm5\n\t"
      "vpxor %%ymm14, %%ymm6, %%ymm6\n\t"
      "vpxor %%ymm15, %%ymm7, %%ymm7\n\t"
      "vmovdqa %%ymm0, 32*16(%[f])\n\t"
      "vmovdqa %%ymm1, 32*17(%[f])\n\t"
      "vmovdqa %%ymm2, 32*18(%[f])\n\t"
      "vmovdqa %%ymm3, 32*19(%[f])\n\t"
      "vmovdqa %%ymm4, 32*20(%[f])\n\t"
      "vmovdqa %%ymm5, 32*21(%[f])\n\t"
      "vmovdqa %%ymm6, 32*22(%[f])\n\t"
      "vmovdqa %%ymm7, 32*23(%[f])\n\t"
      :
      : [f] "r"(&frame)
      : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13", "xmm14", "xmm15");
    // clang-format on
  }

// The rounds' macros end here: later sources of the same unit may use
// these names.
#undef B3_Y
#undef B3_MSG
#undef B3_ROT16
#undef B3_ROT8
#undef B3_V8
#undef B3_CB
#undef B3_CB_REG
#undef B3_CB_8
#undef B3_CB_9
#undef B3_CB_10
#undef B3_CB_11
#undef B3_HALF4
#undef B3_ROUND
#undef B3_ROUND_OF
#undef B3_S0
#undef B3_S1
#undef B3_S2
#undef B3_S3
#undef B3_S4
#undef B3_S5
#undef B3_S6

#else
  // 32-bit x86 has eight vector registers: the same rounds with intrinsics,
  // the registers left to the compiler.
  __attribute__((always_inline)) inline __m256i rot(__m256i x, int right)
  {
    return _mm256_or_si256(_mm256_srli_epi32(x, right), _mm256_slli_epi32(x, 32 - right));
  }

  __attribute__((always_inline)) inline void g(__m256i* v, const Frame& frame, int a, int b, int c, int d, __m256i x,
                                               __m256i y)
  {
    v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], x), v[b]);
    v[d] = _mm256_shuffle_epi8(_mm256_xor_si256(v[d], v[a]), frame.rot16);
    v[c] = _mm256_add_epi32(v[c], v[d]);
    v[b] = rot(_mm256_xor_si256(v[b], v[c]), 12);
    v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], y), v[b]);
    v[d] = _mm256_shuffle_epi8(_mm256_xor_si256(v[d], v[a]), frame.rot8);
    v[c] = _mm256_add_epi32(v[c], v[d]);
    v[b] = rot(_mm256_xor_si256(v[b], v[c]), 7);
  }

  __attribute__((always_inline)) inline void compress8(Frame& frame)
  {
    __m256i v[16];
    for (int i = 0; i < 8; ++i)
      v[i] = frame.h[i];
    v[8] = frame.v8;
    for (int i = 0; i < 7; ++i)
      v[9 + i] = frame.init[i];
    const __m256i* m = frame.m;
    for (const auto& s : MsgSchedule)
    {
      g(v, frame, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(v, frame, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(v, frame, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(v, frame, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(v, frame, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(v, frame, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(v, frame, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(v, frame, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i)
      frame.h[i] = _mm256_xor_si256(v[i], v[i + 8]);
  }
#endif

  __attribute__((always_inline)) inline __m256i load2x128(const std::uint8_t* lo, const std::uint8_t* hi)
  {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
  }

  /// Transposes four rows of four words in each 128-bit half of r[0..3].
  __attribute__((always_inline)) inline void transpose4x4(__m256i* r)
  {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm256_unpacklo_epi64(t0, t2);
    r[1] = _mm256_unpackhi_epi64(t0, t2);
    r[2] = _mm256_unpacklo_epi64(t1, t3);
    r[3] = _mm256_unpackhi_epi64(t1, t3);
  }

  /// Message words 0..15 of the block at `offset` of each of the eight
  /// inputs, one lane per input: each register first takes four words of
  /// input i in its low half and the same four of input i + 4 in its high
  /// half, then a transpose in each half puts one word in each.
  __attribute__((always_inline)) inline void loadMessage(const std::uint8_t* const* inputs, std::size_t offset,
                                                         __m256i m[16])
  {
    for (int quarter = 0; quarter < 4; ++quarter)
    {
      const std::size_t at = offset + 16 * std::size_t(quarter);
      __m256i r[4];
      for (int i = 0; i < 4; ++i)
        r[i] = load2x128(inputs[i] + at, inputs[i + 4] + at);
      transpose4x4(r);
      for (int i = 0; i < 4; ++i)
        m[4 * quarter + i] = r[i];
    }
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

  /// Hashes eight inputs; `next`, when not null, are the eight inputs hashed
  /// after them, whose blocks are fetched into the cache while these are
  /// hashed (a chunk is too short a stream for the processor's own
  /// prefetching to catch up with from memory).
  void hash8(const std::uint8_t* const* inputs, const std::uint8_t* const* next, std::size_t blocks,
             const std::uint32_t key[8], std::uint64_t counter, bool incrementCounter, std::uint8_t flags,
             std::uint8_t flagsStart, std::uint8_t flagsEnd, std::uint8_t* out)
  {
    Frame frame;
    for (int i = 0; i < 8; ++i)
      frame.h[i] = _mm256_set1_epi32(int(key[i]));
    alignas(32) std::uint32_t lo[8];
    alignas(32) std::uint32_t hi[8];
    for (int i = 0; i < 8; ++i)
    {
      const std::uint64_t c = counter + (incrementCounter ? std::uint64_t(i) : 0);
      lo[i] = std::uint32_t(c);
      hi[i] = std::uint32_t(c >> 32);
    }
    for (int i = 0; i < 3; ++i)
      frame.init[i] = _mm256_set1_epi32(int(IV[i + 1]));
    frame.init[3] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    frame.init[4] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    frame.init[5] = _mm256_set1_epi32(int(BlockLen));
    frame.rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8, 11, 10, 5,
                                  4, 7, 6, 1, 0, 3, 2);
    frame.rot8 = _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13, 8, 11, 10, 9, 4,
                                 7, 6, 5, 0, 3, 2, 1);

    for (std::size_t b = 0; b < blocks; ++b)
    {
      std::uint32_t f = flags;
      if (b == 0)
        f |= flagsStart;
      if (b + 1 == blocks)
        f |= flagsEnd;
      if (next != nullptr)
        for (int i = 0; i < 8; ++i)
          _mm_prefetch(reinterpret_cast<const char*>(next[i] + b * BlockLen), _MM_HINT_T0);
      loadMessage(inputs, b * BlockLen, frame.m);
      frame.v8 = _mm256_set1_epi32(int(IV[0]));
      frame.init[6] = _mm256_set1_epi32(int(f));
      compress8(frame);
    }

    // Back to one row of eight words per input.
    __m256i h[8];
    for (int i = 0; i < 8; ++i)
      h[i] = frame.h[i];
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
      hash8(inputs, numInputs >= 16 ? inputs + 8 : nullptr, blocks, key, counter, incrementCounter, flags, flagsStart,
            flagsEnd, out);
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
