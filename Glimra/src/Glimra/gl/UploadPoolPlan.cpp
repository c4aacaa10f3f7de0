// Glimra/gl/UploadPoolPlan.cpp - the upload buffer pool's decisions.
#include <Glimra/gl/UploadPoolPlan.hpp>

#include <algorithm>
#include <limits>

namespace Glimra::UploadPoolPlan
{
  uint64_t sizeClass(uint64_t size)
  {
    uint64_t c = MinClass;
    // Past the top power of two a request cannot be met by doubling; it is
    // answered with itself so that the loop always ends.
    constexpr uint64_t top = uint64_t(1) << 63;
    if (size > top)
      return size;
    while (c < size)
      c *= 2;
    return c;
  }

  int pick(const std::vector<Slot>& entries, uint64_t size, const FencePassed& fencePassed)
  {
    const uint64_t c = sizeClass(size);
    const uint64_t largest =
      c > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max() : 4 * c;
    for (size_t i = 0; i < entries.size(); ++i)
    {
      const Slot& slot = entries[i];
      if (slot.size < size || slot.size > largest || slot.inUse)
        continue;
      if (!fencePassed(i))
        continue;
      return int(i);
    }
    return -1;
  }

  std::vector<uint64_t> preallocateSizes(const std::vector<Slot>& entries, uint64_t total, uint64_t bytes)
  {
    std::vector<uint64_t> sizes;
    if (total >= bytes)
      return sizes;
    uint64_t remaining = bytes - total;
    if (remaining < MinClass)
      return sizes;
    for (uint64_t c = MinClass; remaining >= c; c *= 2)
    {
      const bool present =
        std::any_of(entries.begin(), entries.end(), [c](const Slot& slot) { return slot.size == c; });
      if (!present)
      {
        sizes.push_back(c);
        remaining -= c;
      }
      if (c > std::numeric_limits<uint64_t>::max() / 2)
        break;
    }
    return sizes;
  }

  std::vector<size_t> releaseSelection(const std::vector<Slot>& entries, uint64_t total, uint64_t keepBytes,
                                       uint64_t limitBytes, const FencePassed& fencePassed, const Expired& expired)
  {
    std::vector<size_t> released;
    std::vector<bool> gone(entries.size(), false);
    for (int pass = 0; pass < 2; ++pass)
    {
      // Largest first; the list keeps equal sizes in insertion order, so a
      // backward walk takes the most recent of equal sizes first.
      for (size_t k = entries.size(); k-- > 0;)
      {
        if (total <= keepBytes)
          return released;
        if (gone[k] || entries[k].inUse)
          continue;
        if (!fencePassed(k))
          continue;
        const bool release = expired(k) || (pass == 1 && total > limitBytes);
        if (!release)
          continue;
        gone[k] = true;
        total -= entries[k].size;
        released.push_back(k);
      }
    }
    return released;
  }
}
