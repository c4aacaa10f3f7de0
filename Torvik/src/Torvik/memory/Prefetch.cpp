/*
 * Asks CPUID once, during static initialisation, whether an x86 processor has PREFETCHW and keeps
 * the answer for prefetchWrite; a processor without that leaf counts as lacking it.
 */
#include <Torvik/memory/Prefetch.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace
{
  bool detectPrefetchWrite()
  {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Extended leaf 0x80000001, ECX bit 8: PREFETCHW.
    if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0)
      return false;
    return (ecx & (1u << 8)) != 0;
#else
    return true;
#endif
  }
}

namespace Torvik::Detail
{
  const bool hasPrefetchWrite = detectPrefetchWrite();
}
