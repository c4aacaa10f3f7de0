// Torvik/memory/Prefetch.hpp - cache hints: memory asked for ahead of its use.
#pragma once

#include <cstddef>

namespace Torvik
{
  namespace Detail
  {
    /// Whether the processor has the prefetch-for-write instruction; read
    /// once at load.
    extern const bool hasPrefetchWrite;
  }

  /// Asks for the cache line of `address` to be read soon. Never faults: any
  /// address may be given.
  inline void prefetchRead(const void* address) { __builtin_prefetch(address); }

  /// Asks for the cache line of `address` to be written soon: it comes
  /// held by this core alone, so the write that follows needs no further
  /// exchange with another core that had it (a line the other thread of a
  /// connection last wrote). `__builtin_prefetch(address, 1)` would give a
  /// plain read prefetch on x86 unless the whole build targets a processor
  /// with the instruction, so it is used where the processor reports it.
  /// Never faults.
  inline void prefetchWrite(const void* address)
  {
#if defined(__x86_64__) || defined(__i386__)
    if (Detail::hasPrefetchWrite)
      asm volatile("prefetchw (%0)" : : "r"(address));
    else
      __builtin_prefetch(address);
#else
    __builtin_prefetch(address, 1);
#endif
  }

  /// `prefetchWrite` for every cache line of the `size` bytes at `address`,
  /// whatever their alignment (a line every 64 bytes and the last byte's).
  /// Never faults.
  inline void prefetchWriteBytes(const void* address, size_t size)
  {
    if (size == 0)
      return;
    const char* const bytes = static_cast<const char*>(address);
    for (size_t at = 0; at < size; at += 64)
      prefetchWrite(bytes + at);
    prefetchWrite(bytes + size - 1);
  }
}
