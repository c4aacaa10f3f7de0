#pragma once

#include <Geomi/RandomUniform.hpp>

#include <cstdint>
#include <random>

namespace Geomi
{
  /// Normally distributed floats from a 64-bit Mersenne Twister, by the polar
  /// method; each pair of accepted draws yields two values, the second of
  /// which is cached for the next call. Takes no lock: one thread at a time.
  class RandomGaussian
  {
  public:
    explicit RandomGaussian(float mean = 0.0f, float stddev = 1.0f, std::uint64_t seed = RandomUniform::randomSeed());

    /// One value with the configured mean and standard deviation.
    float rand();

  private:
    std::mt19937_64 m_engine;
    float m_mean;
    float m_stddev;
    bool m_hasCached = false;
    /// The second value of the last pair, before scaling.
    float m_cached = 0.0f;
  };
}
