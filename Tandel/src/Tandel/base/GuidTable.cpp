// Tandel/base/GuidTable.cpp - the keyed hash of the guid tables.
#include <Tandel/base/GuidTable.hpp>

#include <Torvik/log/Trace.hpp>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace Tandel
{
  namespace
  {
    // Needs bits from 1 to 63; with 0 the right shift would be by 64, which is undefined.
    inline uint64_t rotateLeft(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

    inline uint64_t loadLittleEndian(const unsigned char* bytes)
    {
      uint64_t value;
      // Copying the bytes allows any alignment, which a cast to uint64_t* would not.
      std::memcpy(&value, bytes, sizeof value);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      value = __builtin_bswap64(value);
#endif
      return value;
    }

    struct SipState
    {
      uint64_t v0, v1, v2, v3;

      void round()
      {
        v0 += v1;
        v1 = rotateLeft(v1, 13);
        v1 ^= v0;
        v0 = rotateLeft(v0, 32);
        v2 += v3;
        v3 = rotateLeft(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotateLeft(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotateLeft(v1, 17);
        v1 ^= v2;
        v2 = rotateLeft(v2, 32);
      }

      // Mixes one message word in. The two rounds here are the 2 of SipHash-2-4, and the word
      // enters v3 before them and v0 after them.
      void absorb(uint64_t word)
      {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
      }
    };

    using Key = std::array<unsigned char, 16>;

    /// 16 bytes from the kernel's random source, taken once per process.
    Key makeProcessKey()
    {
      Key key{};
      size_t filled = 0;
      while (filled < key.size())
      {
        // The kernel may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues behind what has arrived and stops only on another error.
        const ssize_t got = ::getrandom(key.data() + filled, key.size() - filled, 0);
        if (got > 0)
          filled += size_t(got);
        else if (got < 0 && errno != EINTR)
          break;
      }
      if (filled < key.size())
      {
        // Without the random source the tables still work; only their guard
        // against chosen collisions is weaker.
        Torvik::Trace::warning("guidHash # No random key for the guid tables: %s", std::strerror(errno));
        // The clock fills bytes 0 to 7 and the address of the local key bytes 8 to 15, replacing
        // any random bytes that did arrive.
        const uint64_t now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        const uint64_t place = uint64_t(reinterpret_cast<uintptr_t>(&key));
        std::memcpy(key.data(), &now, sizeof now);
        std::memcpy(key.data() + 8, &place, sizeof place);
      }
      return key;
    }
  } // namespace

  uint64_t sipHash24(const unsigned char* key, const char* data, size_t size)
  {
    const uint64_t k0 = loadLittleEndian(key);
    const uint64_t k1 = loadLittleEndian(key + 8);
    SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                   k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // Rounds down to a multiple of 8: 20 bytes give 16, so two full words are absorbed and 4 bytes
    // are left for the last word.
    const size_t whole = size & ~size_t(7);
    for (size_t at = 0; at < whole; at += 8)
      state.absorb(loadLittleEndian(bytes + at));
    // The top byte holds the length modulo 256 and the at most 7 left-over bytes fill the lower
    // ones, so they never overlap. This word is absorbed even when nothing is left over, which
    // also covers empty input.
    uint64_t last = uint64_t(size & 0xff) << 56;
    for (size_t at = whole; at < size; ++at)
      last |= uint64_t(bytes[at]) << (8 * (at - whole));
    state.absorb(last);
    // Sets the finalization apart from absorbing; the four rounds are the 4 of SipHash-2-4.
    state.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
      state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
  }

  namespace
  {
    uint64_t keyedGuidHash(const QByteArray& guid)
    {
      // Initialized on first use, which C++ makes thread-safe. The key differs between processes,
      // so a hash must not be stored or sent to another one.
      static const Key key = makeProcessKey();
      const uint64_t hash = sipHash24(key.data(), guid.constData(), size_t(guid.size()));
      // 0 marks a free slot, so it becomes 1. Sharing 1 with another guid is harmless because the
      // table also compares the guid bytes.
      return hash != 0 ? hash : 1;
    }
  } // namespace

  uint64_t guidHash(const QByteArray& guid)
  {
    // Every node starts with the empty guid: its hash is taken once.
    static const uint64_t empty = keyedGuidHash(QByteArray());
    return guid.isEmpty() ? empty : keyedGuidHash(guid);
  }
} // namespace Tandel
