// Geomi/Histogram.hpp - a fixed number of unsigned bins and their total count.
//
// A plain value type: copied by value, no allocation. Callers add to a bin and
// to the count themselves and read both directly, so that a histogram can be
// filled on one thread and copied out on another without any hidden state.
#pragma once

#include <array>
#include <cstddef>

namespace Geomi
{
  template <typename T, std::size_t N>
  struct Histogram
  {
    static constexpr std::size_t binCount = N;

    // The count first: it shares its cache line with the lowest bins, where
    // most samples land, so that one sample costs one line, not two.
    T count{};
    std::array<T, N> bins{};

    /// One more sample in `bin`; a bin beyond the last counts in the last.
    void add(std::size_t bin)
    {
      bins[bin < N ? bin : N - 1] += 1;
      count += 1;
    }

    void clear()
    {
      bins.fill(T{});
      count = T{};
    }
  };
}
