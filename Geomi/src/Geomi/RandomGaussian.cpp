#include <Geomi/RandomGaussian.hpp>

#include <algorithm>
#include <cmath>

namespace Geomi
{
  namespace
  {
    float unit(std::uint64_t d) { return static_cast<float>(d >> 40) * 0x1p-24f; }
  }

  RandomGaussian::RandomGaussian(float mean, float stddev, std::uint64_t seed)
    : m_engine(seed), m_mean(mean), m_stddev(stddev)
  {
  }

  float RandomGaussian::rand()
  {
    if (m_hasCached)
    {
      m_hasCached = false;
      return m_cached * m_stddev + m_mean;
    }

    float x;
    float y;
    float s;
    do
    {
      x = unit(m_engine()) * 2.0f - 1.0f;
      y = unit(m_engine()) * 2.0f - 1.0f;
      s = x * x + y * y;
    } while (s >= 1.0f || x == 0.0f || y == 0.0f);

    float l;
    if (s > 1e-4)
    {
      l = std::log(s);
    }
    else
    {
      // Near the centre, scale x and y by a power of two (exact) so that s
      // keeps its precision, and add the scale back to the logarithm:
      // ln(s * 4^e) = ln s + e ln 4.
      const int e = std::ilogb(std::max(std::abs(x), std::abs(y)));
      x = std::ldexp(x, -e);
      y = std::ldexp(y, -e);
      s = x * x + y * y;
      l = std::log(s) + static_cast<float>(e) * 1.3862944f;
    }
    const float f = std::sqrt(-2.0f * l / s);
    m_cached = f * y;
    m_hasCached = true;
    return f * x * m_stddev + m_mean;
  }
}
