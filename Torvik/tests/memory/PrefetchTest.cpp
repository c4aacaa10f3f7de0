// PrefetchTest.cpp - the cache hints take any address.
#include <Torvik/memory/Prefetch.hpp>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <memory>

// A hint is only a hint: null, unmapped and made-up addresses are asked for
// without a fault, and memory asked for keeps its bytes.
TEST(PrefetchTest, AnyAddressIsTakenWithoutAFault)
{
  void* const unmapped = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unmapped, MAP_FAILED);
  auto live = std::make_unique<uint64_t[]>(16);
  live[3] = 0x1234;
  const void* addresses[] = {nullptr, unmapped, live.get() + 3,
                             reinterpret_cast<const void*>(uintptr_t(0xdead0000beef))};
  for (const void* address : addresses)
  {
    Torvik::prefetchRead(address);
    Torvik::prefetchWrite(address);
  }
  EXPECT_EQ(live[3], 0x1234u);
  EXPECT_EQ(munmap(unmapped, 4096), 0);
}
