// Glimra/gl/UploadPoolPlan.hpp - the decisions of the upload buffer pool:
// size classes, which pooled buffer serves a request, which buffers a
// preallocation creates and which a trim frees.
//
// The pool keeps its buffers sorted by size, equal sizes in insertion order;
// these functions see that list as entries and ask the pool, through
// callbacks, about the state only GL knows (whether a fence has passed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Glimra::UploadPoolPlan
{
  static constexpr uint64_t MinClass = 65536;

  /// The smallest power of two not below `size`, at least 64 KiB.
  uint64_t sizeClass(uint64_t size);

  struct Slot
  {
    uint64_t size = 0;
    bool inUse = false;
  };

  /// Answers whether slot `index` may be reused now: no fence, or its fence
  /// has passed (the pool deletes a passed fence when asked).
  using FencePassed = std::function<bool(size_t index)>;
  /// Answers whether slot `index` has been idle past its expiration.
  using Expired = std::function<bool(size_t index)>;

  /// The first free slot, smallest first, that holds `size` bytes, is at most
  /// four times the request's class and whose fence has passed; -1 if none.
  int pick(const std::vector<Slot>& entries, uint64_t size, const FencePassed& fencePassed);

  /// The sizes a preallocation of `bytes` creates in a pool holding `entries`
  /// with `total` bytes: one buffer per missing class from 64 KiB up while
  /// the remainder lasts.
  std::vector<uint64_t> preallocateSizes(const std::vector<Slot>& entries, uint64_t total, uint64_t bytes);

  /// The entries a trim frees, largest first: expired idle buffers while the
  /// total is above `keepBytes`, then any idle buffer while it is above
  /// `limitBytes`. Buffers in use or with a pending fence stay.
  std::vector<size_t> releaseSelection(const std::vector<Slot>& entries, uint64_t total, uint64_t keepBytes,
                                       uint64_t limitBytes, const FencePassed& fencePassed, const Expired& expired);
}
