// Callory/base/StableOrder.hpp - a stable sort of a vector without
// std::stable_sort, whose temporary buffer the fuzz build's clang flags as
// deprecated in this standard library.
#pragma once

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

namespace Callory
{
  /// Sorts `items` by `less`; items that compare equal keep their order.
  template <typename T, typename Less>
  void stableOrder(std::vector<T>& items, Less less)
  {
    std::vector<size_t> order(items.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (less(items[a], items[b]))
        return true;
      if (less(items[b], items[a]))
        return false;
      return a < b;
    });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (size_t i : order)
      sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
  }
} // namespace Callory
