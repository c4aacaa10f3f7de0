#include <Geomi/RandomUniform.hpp>

#include <cerrno>
#include <ctime>
#include <mutex>

#include <sys/random.h>

namespace Geomi
{
  namespace
  {
    // Serialises the draws of the process-wide instance. Constant-initialised,
    // so it exists before the instance is constructed.
    std::mutex s_instanceLock;

    // Two 32-bit values from the operating system's random device. getrandom
    // blocks only until the kernel pool is initialised at boot; should the
    // call be unavailable, the standard library's device is used instead.
    void osRandom(std::uint32_t (&values)[2])
    {
      unsigned char* out = reinterpret_cast<unsigned char*>(values);
      std::size_t have = 0;
      while (have < sizeof(values))
      {
        const ssize_t n = ::getrandom(out + have, sizeof(values) - have, 0);
        if (n > 0)
        {
          have += static_cast<std::size_t>(n);
        }
        else if (n < 0 && errno != EINTR)
        {
          std::random_device device;
          values[0] = device();
          values[1] = device();
          return;
        }
      }
    }
  }

  // Created and seeded when the library is loaded; lives until it is unloaded.
  RandomUniform RandomUniform::s_instance{RandomUniform::SharedTag{}};

  RandomUniform::RandomUniform(std::uint64_t seed) : m_engine(seed) {}

  RandomUniform::RandomUniform(SharedTag) : m_engine(randomSeed()), m_shared(true) {}

  RandomUniform::RandomUniform(const RandomUniform& other)
  {
    if (other.m_shared)
    {
      std::lock_guard lock(s_instanceLock);
      m_engine = other.m_engine;
    }
    else
    {
      m_engine = other.m_engine;
    }
  }

  RandomUniform& RandomUniform::operator=(const RandomUniform& other)
  {
    if (this == &other)
      return *this;
    // Only the process-wide instance is ever shared, so at most one side
    // needs the lock.
    if (m_shared || other.m_shared)
    {
      std::lock_guard lock(s_instanceLock);
      m_engine = other.m_engine;
    }
    else
    {
      m_engine = other.m_engine;
    }
    return *this;
  }

  std::uint64_t RandomUniform::randomSeed()
  {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    std::uint32_t values[2] = {0, 0};
    osRandom(values);
    return static_cast<std::uint64_t>(ns) ^ ((static_cast<std::uint64_t>(values[1]) << 32) | values[0]);
  }

  RandomUniform& RandomUniform::instance() { return s_instance; }

  std::uint64_t RandomUniform::sharedDraw()
  {
    std::lock_guard lock(s_instanceLock);
    return m_engine();
  }

  Vector2f RandomUniform::randVec2InRect(const Rectf& rect)
  {
    const float u1 = unit(draw());
    const float u2 = unit(draw());
    return Vector2f(u2 * (rect.high.x - rect.low.x) + rect.low.x, u1 * (rect.high.y - rect.low.y) + rect.low.y);
  }

  Vector2f RandomUniform::randVecOnCircle(float r)
  {
    const float a = unit(draw()) * 6.2831855f;
    return Vector2f(std::cos(a) * r, std::sin(a) * r);
  }

  Vector2f RandomUniform::randVecInCircle(float r)
  {
    const float t = unit(draw());
    const float a = unit(draw()) * 6.2831855f;
    return Vector2f(std::cos(a) * r * t, std::sin(a) * r * t);
  }

  Vector3f RandomUniform::randVecOnSphere(float r)
  {
    const float theta = std::acos(unit(draw()) * 2.0f - 1.0f);
    const float phi = unit(draw()) * 6.2831855f;
    const float sinTheta = std::sin(theta);
    return Vector3f(std::cos(phi) * sinTheta * r, std::sin(phi) * sinTheta * r, std::cos(theta) * r);
  }

  Vector3f RandomUniform::randVecInSphere(float r)
  {
    const float t = unit(draw());
    const Vector3f v = randVecOnSphere(r);
    return v * std::pow(t, 0.33333334f);
  }
}
