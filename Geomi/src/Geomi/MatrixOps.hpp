#pragma once

// Shared loops of the square matrix types: row-major storage, element
// (r, c) at index r * n + c.

#include <Geomi/Tolerance.hpp>

#include <cstddef>

namespace Geomi::MatrixOps
{
  template <typename T, std::size_t N>
  constexpr void multiply(const T (&a)[N * N], const T (&b)[N * N], T (&out)[N * N])
  {
    for (std::size_t r = 0; r < N; ++r)
    {
      for (std::size_t c = 0; c < N; ++c)
      {
        T sum = T(0);
        for (std::size_t k = 0; k < N; ++k)
          sum += a[r * N + k] * b[k * N + c];
        out[r * N + c] = sum;
      }
    }
  }

  template <typename T, std::size_t N>
  constexpr void transpose(T (&m)[N * N])
  {
    for (std::size_t r = 0; r < N; ++r)
    {
      for (std::size_t c = r + 1; c < N; ++c)
      {
        const T t = m[r * N + c];
        m[r * N + c] = m[c * N + r];
        m[c * N + r] = t;
      }
    }
  }

  template <typename T, std::size_t Count>
  constexpr bool equal(const T (&a)[Count], const T (&b)[Count])
  {
    for (std::size_t i = 0; i < Count; ++i)
      if (!componentEqual(a[i], b[i]))
        return false;
    return true;
  }

  template <typename T, std::size_t Count>
  constexpr void add(T (&a)[Count], const T (&b)[Count], T sign)
  {
    for (std::size_t i = 0; i < Count; ++i)
      a[i] += sign * b[i];
  }

  template <typename T, std::size_t Count>
  constexpr void scale(T (&a)[Count], T s)
  {
    for (std::size_t i = 0; i < Count; ++i)
      a[i] *= s;
  }
}
