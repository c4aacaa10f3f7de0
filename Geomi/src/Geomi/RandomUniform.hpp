#pragma once

#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>

#include <cmath>
#include <cstdint>
#include <random>

namespace Geomi
{
  /// The general random generator: one 64-bit Mersenne Twister (MT19937-64,
  /// the published parameters and seeding) with helpers for uniform floats,
  /// bounded integers, booleans and random vectors.
  ///
  /// Every formula and the order of the draws are fixed, so that a given seed
  /// always yields the same values. A draw is one 64-bit engine output;
  /// uniform floats are made from its top 24 bits, (draw >> 40) * 2^-24.
  ///
  /// A generator takes no lock and must be used by one thread at a time,
  /// except the process-wide instance(): its draws through the operations of
  /// this class are serialised by a lock, so several threads may share it (the
  /// order of their draws is then unspecified). Using instance().engine()
  /// directly bypasses that lock and is for single-threaded use only.
  class RandomUniform
  {
  public:
    explicit RandomUniform(std::uint64_t seed = randomSeed());
    /// Copies the whole engine state. The copy is a plain, unshared
    /// generator, also when copied from instance().
    RandomUniform(const RandomUniform& other);
    /// Copies the engine state; the target stays shared when it is
    /// instance().
    RandomUniform& operator=(const RandomUniform& other);
    ~RandomUniform() = default;

    /// The monotonic clock in nanoseconds XOR 64 bits of the operating
    /// system's random device.
    static std::uint64_t randomSeed();
    /// The process-wide generator, created and seeded with randomSeed() when
    /// the library is loaded; it lives until the library is unloaded.
    static RandomUniform& instance();

    /// The engine itself, for use with any standard distribution.
    std::mt19937_64& engine() { return m_engine; }

    std::uint64_t rand64() { return draw(); }
    /// The low 32 bits of one draw.
    std::uint32_t rand32() { return static_cast<std::uint32_t>(draw()); }
    std::uint32_t rand() { return static_cast<std::uint32_t>(draw()); }
    /// The top 24 bits of one draw.
    std::uint32_t rand24() { return static_cast<std::uint32_t>(draw() >> 40); }

    /// Uniform in [0, 1).
    float rand01() { return unit(draw()) + 0.0f; }
    /// u * (1 + next float above 1) - 1. In float arithmetic the span rounds
    /// to 2, so the result lies in [-1, 1).
    float rand11() { return unit(draw()) * (1.0f + std::nextafter(1.0f, 2.0f)) - 1.0f; }
    /// u * (x + next float above x) - x.
    float randXX(float x)
    {
      const float nx = std::nextafter(x, INFINITY);
      return unit(draw()) * (x + nx) - x;
    }
    /// u * (max - min) + min; the bounds are not reordered, so (5, 1) gives
    /// values in (1, 5].
    float randMinMax(float min, float max) { return unit(draw()) * (max - min) + min; }
    /// u * (larger - smaller) + smaller, in [smaller, larger).
    float randRange(float a, float b)
    {
      const float lo = a < b ? a : b;
      const float hi = a < b ? b : a;
      const float r = unit(draw()) * (hi - lo) + lo;
      // Rounding of the sum can reach the upper bound for the largest draws
      // (u * 4 + 1 with u = 1 - 2^-24 rounds to 5); keep the range half-open.
      return r < hi ? r : (hi > lo ? std::nextafter(hi, lo) : lo);
    }

    /// Uniform in [0, x) without modulo bias (product of x and a draw, with
    /// rejection of the few biased low parts); x = 0 gives the low 32 bits
    /// of one draw. Divides only in the rare case that the low part is below x.
    std::uint32_t rand0X(std::uint32_t x)
    {
      if (x == 0)
        return static_cast<std::uint32_t>(draw());
      __extension__ using U128 = unsigned __int128;
      U128 m = static_cast<U128>(x) * draw();
      std::uint64_t l = static_cast<std::uint64_t>(m);
      if (l < x)
      {
        const std::uint64_t t = (0 - static_cast<std::uint64_t>(x)) % x;
        while (l < t)
        {
          m = static_cast<U128>(x) * draw();
          l = static_cast<std::uint64_t>(m);
        }
      }
      return static_cast<std::uint32_t>(m >> 64);
    }

    /// True when the top bit of one draw is set (rand0X(2) without
    /// rejection).
    bool randBool() { return (draw() >> 63) != 0; }

    /// (u2 * (high.x - low.x) + low.x, u1 * (high.y - low.y) + low.y): y
    /// comes from the first draw, x from the second.
    Vector2f randVec2InRect(const Rectf& rect);
    /// A point on the circle of radius r, angle u1 * 6.2831855.
    Vector2f randVecOnCircle(float r);
    /// Radius fraction u1 (uniform in radius, not in area), angle u2 *
    /// 6.2831855.
    Vector2f randVecInCircle(float r);
    /// theta = acos(u1 * 2 - 1), phi = u2 * 6.2831855; (cos phi sin theta r,
    /// sin phi sin theta r, cos theta r).
    Vector3f randVecOnSphere(float r);
    /// t = u1, then randVecOnSphere(r) from draws 2 and 3, scaled by
    /// t^0.33333334.
    Vector3f randVecInSphere(float r);

  private:
    struct SharedTag
    {};
    explicit RandomUniform(SharedTag);

    static float unit(std::uint64_t d) { return static_cast<float>(d >> 40) * 0x1p-24f; }

    std::uint64_t draw()
    {
      if (m_shared) [[unlikely]]
        return sharedDraw();
      return m_engine();
    }
    /// One draw under the lock of the process-wide instance.
    std::uint64_t sharedDraw();

    static RandomUniform s_instance;

    std::mt19937_64 m_engine;
    /// Set only on the process-wide instance: its draws take the lock.
    bool m_shared = false;
  };
}
