// Blake3.cpp - the BLAKE3 tree hash: chunk states, the stack of subtree
// chaining values, root output, the portable compression and the choice of
// the SIMD implementation.
#include <Torvik/formats/Blake3.hpp>

#include <Torvik/formats/Blake3Private.hpp>

#include <QtCore/QByteArray>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

using namespace Torvik::Blake3Impl;
using Torvik::Blake3Impl::HashManyFn;

namespace
{
  // The schedule table is typed out for the SIMD sources; check it against
  // the permutation it is built from.
  constexpr std::uint8_t MsgPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  constexpr bool scheduleMatchesPermutation()
  {
    for (int i = 0; i < 16; ++i)
      if (MsgSchedule[0][i] != i)
        return false;
    for (int r = 1; r < 7; ++r)
      for (int i = 0; i < 16; ++i)
        if (MsgSchedule[r][i] != MsgSchedule[r - 1][MsgPermutation[i]])
          return false;
    return true;
  }
  static_assert(scheduleMatchesPermutation(), "message schedule must follow the permutation");

  inline std::uint32_t load32(const std::uint8_t* p)
  {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  }

  inline void store32(std::uint8_t* p, std::uint32_t w)
  {
    p[0] = std::uint8_t(w);
    p[1] = std::uint8_t(w >> 8);
    p[2] = std::uint8_t(w >> 16);
    p[3] = std::uint8_t(w >> 24);
  }

  inline void loadWords(const std::uint8_t* p, std::uint32_t* words, int count)
  {
    for (int i = 0; i < count; ++i)
      words[i] = load32(p + 4 * i);
  }

  inline void storeWords(std::uint8_t* p, const std::uint32_t* words, int count)
  {
    for (int i = 0; i < count; ++i)
      store32(p + 4 * i, words[i]);
  }

  inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y)
  {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
  }

  /// The 16 state words after the seven rounds, before the final XORs.
  void compressRounds(std::uint32_t v[16], const std::uint32_t cv[8], const std::uint8_t block[BlockLen],
                      std::uint8_t blockLen, std::uint64_t counter, std::uint8_t flags)
  {
    std::uint32_t m[16];
    loadWords(block, m, 16);
    for (int i = 0; i < 8; ++i)
      v[i] = cv[i];
    for (int i = 0; i < 4; ++i)
      v[8 + i] = IV[i];
    v[12] = std::uint32_t(counter);
    v[13] = std::uint32_t(counter >> 32);
    v[14] = blockLen;
    v[15] = flags;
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
  }

  HashManyFn hashManyFor(Torvik::Blake3::Implementation implementation)
  {
    switch (implementation)
    {
    case Torvik::Blake3::Implementation::Portable:
      return &hashManyPortable;
    case Torvik::Blake3::Implementation::Sse41:
#ifdef TORVIK_BLAKE3_X86
      return &hashManySse41;
#else
      return nullptr;
#endif
    case Torvik::Blake3::Implementation::Avx2:
#ifdef TORVIK_BLAKE3_X86
      return &hashManyAvx2;
#else
      return nullptr;
#endif
    }
    return nullptr;
  }

  Torvik::Blake3::Implementation bestImplementation()
  {
    using I = Torvik::Blake3::Implementation;
    for (I i : {I::Avx2, I::Sse41})
      if (Torvik::Blake3::isSupported(i))
        return i;
    return I::Portable;
  }

  // Chosen on first use rather than during static initialisation, so a hash
  // made from another library's initialiser finds them set. Both start empty
  // (constant-initialised); racing first users store the same values.
  std::atomic<int> s_implementation{-1};
  std::atomic<HashManyFn> s_hashMany{nullptr};

  void choose(Torvik::Blake3::Implementation implementation)
  {
    s_implementation.store(int(implementation), std::memory_order_relaxed);
    s_hashMany.store(hashManyFor(implementation), std::memory_order_relaxed);
  }

  HashManyFn currentHashMany()
  {
    HashManyFn f = s_hashMany.load(std::memory_order_relaxed);
    if (f == nullptr) [[unlikely]]
    {
      choose(bestImplementation());
      f = s_hashMany.load(std::memory_order_relaxed);
    }
    return f;
  }

  /// Chunk chaining values gathered before their parents are hashed: enough
  /// that all but the top few levels of parents above the chunks are hashed
  /// as wide as the chunks themselves.
  constexpr std::size_t MaxSubtreeChunks = 256;
  /// Whole chunks are hashed from the input in groups of this many, the
  /// widest the SIMD code takes at once; the rest waits in the hasher's buffer
  /// until more input fills the group. Every subtree then starts at a multiple
  /// of the group and has all its chunks hashed side by side, whatever the
  /// sizes of the pieces the input arrives in.
  constexpr std::size_t GroupChunks = 8;
  constexpr std::size_t GroupLen = GroupChunks * ChunkLen;

  /// What a compression needs to give a chaining value or root output: a
  /// chunk's last block or a parent's two children.
  struct Output
  {
    std::uint32_t cv[8];
    std::uint8_t block[BlockLen];
    std::uint8_t blockLen;
    std::uint64_t counter;
    std::uint8_t flags;

    void chainingValue(std::uint32_t out[8]) const
    {
      std::memcpy(out, cv, sizeof cv);
      compressInPlace(out, block, blockLen, counter, flags);
    }

    void rootBytes(std::uint8_t* out, std::size_t outLen) const
    {
      std::uint64_t blockCounter = 0;
      std::uint8_t full[64];
      while (outLen > 0)
      {
        compressXof(cv, block, blockLen, blockCounter++, flags | Root, full);
        const std::size_t n = std::min(outLen, sizeof full);
        std::memcpy(out, full, n);
        out += n;
        outLen -= n;
      }
    }
  };

  Output parentOutput(const std::uint32_t left[8], const std::uint32_t right[8])
  {
    Output o;
    std::memcpy(o.cv, IV, sizeof o.cv);
    storeWords(o.block, left, 8);
    storeWords(o.block + 32, right, 8);
    o.blockLen = BlockLen;
    o.counter = 0;
    o.flags = Parent;
    return o;
  }

  /// The input's last chunk, hashed block by block when the digest is taken.
  /// The last block stays in the buffer, since it is the chunk's end (and
  /// may be the root).
  struct ChunkState
  {
    std::uint32_t cv[8];
    std::uint64_t counter = 0;
    std::uint8_t buf[BlockLen];
    std::uint8_t bufLen = 0;
    std::uint8_t blocksCompressed = 0;

    void reset(std::uint64_t chunkCounter)
    {
      std::memcpy(cv, IV, sizeof cv);
      counter = chunkCounter;
      bufLen = 0;
      blocksCompressed = 0;
    }

    std::uint8_t startFlag() const { return blocksCompressed == 0 ? ChunkStart : 0; }

    void update(const std::uint8_t* data, std::size_t size)
    {
      while (size > 0)
      {
        if (bufLen == BlockLen)
        {
          compressInPlace(cv, buf, BlockLen, counter, startFlag());
          ++blocksCompressed;
          bufLen = 0;
        }
        // Whole blocks straight from the input, keeping the last one back.
        while (bufLen == 0 && size > BlockLen)
        {
          compressInPlace(cv, data, BlockLen, counter, startFlag());
          ++blocksCompressed;
          data += BlockLen;
          size -= BlockLen;
        }
        const std::size_t take = std::min(BlockLen - bufLen, size);
        std::memcpy(buf + bufLen, data, take);
        bufLen = std::uint8_t(bufLen + take);
        data += take;
        size -= take;
      }
    }

    Output output() const
    {
      Output o;
      std::memcpy(o.cv, cv, sizeof cv);
      std::memcpy(o.block, buf, bufLen);
      std::memset(o.block + bufLen, 0, BlockLen - bufLen);
      o.blockLen = bufLen;
      o.counter = counter;
      o.flags = std::uint8_t(startFlag() | ChunkEnd);
      return o;
    }
  };

  /// Replaces the chaining values of `count` neighbouring subtrees of the
  /// same size (`count` a power of two), which together form one complete
  /// subtree, with the value of that subtree: each level of parents, as many
  /// at a time as the implementation hashes. Each pair of neighbouring values
  /// is one parent block; the parents' values overwrite the front of the same
  /// buffer.
  void mergeLevels(HashManyFn hashMany, std::uint8_t* cvs, std::size_t count)
  {
    const std::uint8_t* inputs[MaxSubtreeChunks / 2];
    for (std::size_t n = count; n > 1; n /= 2)
    {
      for (std::size_t i = 0; i < n / 2; ++i)
        inputs[i] = cvs + i * BlockLen;
      hashMany(inputs, n / 2, 1, IV, 0, false, Parent, 0, 0, cvs);
    }
  }

  /// Levels of the stack of subtree chaining values: 54 cover 2^64 bytes.
  constexpr std::size_t StackDepth = 54;

  /// Adds the chaining value of a complete subtree that ends before chunk
  /// `totalChunks`, then merges equal-sized neighbours: afterwards the stack
  /// holds one entry per set bit of totalChunks. More input always follows
  /// what is pushed, so no merge here can be the root.
  void pushSubtree(std::uint32_t (*stack)[8], std::size_t& stackLen, const std::uint32_t cv[8],
                   std::uint64_t totalChunks)
  {
    std::memcpy(stack[stackLen++], cv, OutLen);
    const std::size_t keep = std::size_t(std::popcount(totalChunks));
    while (stackLen > keep)
    {
      parentOutput(stack[stackLen - 2], stack[stackLen - 1]).chainingValue(stack[stackLen - 2]);
      --stackLen;
    }
  }
} // namespace

namespace Torvik::Blake3Impl
{
  void compressInPlace(std::uint32_t cv[8], const std::uint8_t block[BlockLen], std::uint8_t blockLen,
                       std::uint64_t counter, std::uint8_t flags)
  {
    std::uint32_t v[16];
    compressRounds(v, cv, block, blockLen, counter, flags);
    for (int i = 0; i < 8; ++i)
      cv[i] = v[i] ^ v[i + 8];
  }

  void compressXof(const std::uint32_t cv[8], const std::uint8_t block[BlockLen], std::uint8_t blockLen,
                   std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64])
  {
    std::uint32_t v[16];
    compressRounds(v, cv, block, blockLen, counter, flags);
    for (int i = 0; i < 8; ++i)
    {
      store32(out + 4 * i, v[i] ^ v[i + 8]);
      store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
    }
  }

  void hashManyPortable(const std::uint8_t* const* inputs, std::size_t numInputs, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool incrementCounter, std::uint8_t flags,
                        std::uint8_t flagsStart, std::uint8_t flagsEnd, std::uint8_t* out)
  {
    for (std::size_t i = 0; i < numInputs; ++i)
    {
      std::uint32_t cv[8];
      std::memcpy(cv, key, sizeof cv);
      for (std::size_t b = 0; b < blocks; ++b)
      {
        std::uint8_t f = flags;
        if (b == 0)
          f |= flagsStart;
        if (b + 1 == blocks)
          f |= flagsEnd;
        compressInPlace(cv, inputs[i] + b * BlockLen, BlockLen, counter, f);
      }
      storeWords(out + i * OutLen, cv, 8);
      if (incrementCounter)
        ++counter;
    }
  }
} // namespace Torvik::Blake3Impl

namespace Torvik
{
  class Blake3::D
  {
  public:
    D() { reset(); }

    void reset()
    {
      counter = 0;
      bufLen = 0;
      cvCount = 0;
      stackLen = 0;
    }

    /// Hashes `chunks` whole chunks (a multiple of the group) that start at
    /// chunk `counter`, none of them the end of the input. Their chaining
    /// values gather until they make a complete subtree of MaxSubtreeChunks
    /// chunks, whose parents are then hashed as wide as the chunks, whatever
    /// the sizes of the pieces the input arrives in.
    void hashWholeChunks(const std::uint8_t* data, std::size_t chunks)
    {
      const HashManyFn hashMany = currentHashMany();
      const std::uint8_t* inputs[MaxSubtreeChunks];
      while (chunks > 0)
      {
        const std::size_t n = std::min(chunks, MaxSubtreeChunks - cvCount);
        for (std::size_t i = 0; i < n; ++i)
          inputs[i] = data + i * ChunkLen;
        hashMany(inputs, n, BlocksPerChunk, IV, counter, true, 0, ChunkStart, ChunkEnd, cvs + cvCount * OutLen);
        cvCount += n;
        counter += n;
        data += n * ChunkLen;
        chunks -= n;
        if (cvCount == MaxSubtreeChunks)
        {
          mergeLevels(hashMany, cvs, MaxSubtreeChunks);
          std::uint32_t cv[8];
          loadWords(cvs, cv, 8);
          pushSubtree(stack, stackLen, cv, counter);
          cvCount = 0;
        }
      }
    }

    void update(const std::uint8_t* data, std::size_t size)
    {
      if (size == 0)
        return;
      if (bufLen > 0)
      {
        // Fill the buffer to a whole group; hash it once more input follows.
        const std::size_t take = std::min(GroupLen - bufLen, size);
        std::memcpy(buf + bufLen, data, take);
        bufLen += take;
        data += take;
        size -= take;
        if (size == 0)
          return;
        hashWholeChunks(buf, GroupChunks);
        bufLen = 0;
      }
      // Whole groups straight from the input, keeping back at least one byte
      // and at most a group: the last chunk may be the root, and the parents
      // above it are only known when the input ends.
      const std::size_t groups = (size - 1) / GroupLen;
      hashWholeChunks(data, groups * GroupChunks);
      data += groups * GroupLen;
      size -= groups * GroupLen;
      std::memcpy(buf, data, size);
      bufLen = size;
    }

    void finalize(std::uint8_t* out, std::size_t outLen) const
    {
      // The buffer's whole chunks before its last (possibly partial) one end
      // no subtree that could be the root: their values join a copy of the
      // stack, so that the hasher's own state stays as it is.
      const std::size_t lastStart = bufLen == 0 ? 0 : (bufLen - 1) / ChunkLen * ChunkLen;
      const std::size_t before = lastStart / ChunkLen;
      std::uint32_t st[StackDepth][8];
      std::size_t n = stackLen;
      std::memcpy(st, stack, n * OutLen);
      // The gathered chunk values make one complete subtree per set bit of
      // their count, largest first; each joins the copy of the stack.
      if (cvCount > 0)
      {
        alignas(32) std::uint8_t pending[MaxSubtreeChunks * OutLen];
        std::memcpy(pending, cvs, cvCount * OutLen);
        std::uint64_t end = counter - cvCount;
        std::size_t offset = 0;
        for (std::size_t size = MaxSubtreeChunks / 2; size > 0; size /= 2)
        {
          if ((cvCount & size) == 0)
            continue;
          mergeLevels(currentHashMany(), pending + offset * OutLen, size);
          std::uint32_t cv[8];
          loadWords(pending + offset * OutLen, cv, 8);
          offset += size;
          end += size;
          pushSubtree(st, n, cv, end);
        }
      }
      if (before > 0)
      {
        const std::uint8_t* inputs[GroupChunks];
        alignas(32) std::uint8_t cvs[GroupChunks * OutLen];
        for (std::size_t i = 0; i < before; ++i)
          inputs[i] = buf + i * ChunkLen;
        currentHashMany()(inputs, before, BlocksPerChunk, IV, counter, true, 0, ChunkStart, ChunkEnd, cvs);
        for (std::size_t i = 0; i < before; ++i)
        {
          std::uint32_t cv[8];
          loadWords(cvs + i * OutLen, cv, 8);
          pushSubtree(st, n, cv, counter + i + 1);
        }
      }
      ChunkState last;
      last.reset(counter + before);
      last.update(buf + lastStart, bufLen - lastStart);
      Output o = last.output();
      for (std::size_t i = n; i-- > 0;)
      {
        std::uint32_t cv[8];
        o.chainingValue(cv);
        o = parentOutput(st[i], cv);
      }
      o.rootBytes(out, outLen);
    }

    /// Chunks hashed so far (into the gathered values and the stack); the
    /// buffer starts with the next one. Always a multiple of the group.
    std::uint64_t counter = 0;
    /// Input not hashed yet: at most one group, and never empty after input
    /// arrived, since the end of the input decides the last chunk's flags.
    alignas(32) std::uint8_t buf[GroupLen];
    std::size_t bufLen = 0;
    /// Chaining values of the last cvCount chunks before the buffer, not yet
    /// in the stack: fewer than MaxSubtreeChunks, the first of them at a
    /// multiple of MaxSubtreeChunks.
    alignas(32) std::uint8_t cvs[MaxSubtreeChunks * OutLen];
    std::size_t cvCount = 0;
    /// Chaining values of complete subtrees, largest (leftmost) first.
    std::uint32_t stack[StackDepth][8];
    std::size_t stackLen = 0;
  };

  Blake3::Blake3() : m_d(std::make_unique<D>()) {}

  Blake3::Blake3(const Blake3& other) : m_d(std::make_unique<D>(*other.m_d)) {}

  Blake3& Blake3::operator=(const Blake3& other)
  {
    if (this != &other)
      *m_d = *other.m_d;
    return *this;
  }

  Blake3::~Blake3() = default;

  void Blake3::update(const void* data, std::size_t size)
  {
    if (size > 0)
      m_d->update(static_cast<const std::uint8_t*>(data), size);
  }

  void Blake3::update(const QByteArray& data) { update(data.constData(), std::size_t(data.size())); }

  QByteArray Blake3::finalize() const
  {
    QByteArray out(int(OutLen), Qt::Uninitialized);
    m_d->finalize(reinterpret_cast<std::uint8_t*>(out.data()), OutLen);
    return out;
  }

  void Blake3::finalize(std::uint8_t* out, std::size_t outLen) const
  {
    if (outLen > 0)
      m_d->finalize(out, outLen);
  }

  void Blake3::reset() { m_d->reset(); }

  QByteArray Blake3::hash(const QByteArray& data) { return hash(data.constData(), std::size_t(data.size())); }

  QByteArray Blake3::hash(const void* data, std::size_t size)
  {
    Blake3 hasher;
    hasher.update(data, size);
    return hasher.finalize();
  }

  Blake3::Implementation Blake3::implementation()
  {
    currentHashMany();
    return Implementation(s_implementation.load(std::memory_order_relaxed));
  }

  bool Blake3::isSupported(Implementation implementation)
  {
    switch (implementation)
    {
    case Implementation::Portable:
      return true;
    case Implementation::Sse41:
#ifdef TORVIK_BLAKE3_X86
      __builtin_cpu_init();
      return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
#else
      return false;
#endif
    case Implementation::Avx2:
#ifdef TORVIK_BLAKE3_X86
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1");
#else
      return false;
#endif
    }
    return false;
  }

  bool Blake3::setImplementation(Implementation implementation)
  {
    if (!isSupported(implementation))
      return false;
    choose(implementation);
    return true;
  }

  const char* Blake3::implementationName(Implementation implementation)
  {
    switch (implementation)
    {
    case Implementation::Portable:
      return "portable";
    case Implementation::Sse41:
      return "sse4.1";
    case Implementation::Avx2:
      return "avx2";
    }
    return "unknown";
  }
} // namespace Torvik
