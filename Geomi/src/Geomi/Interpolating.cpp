#include <Geomi/Interpolating.hpp>

#include <cmath>

namespace Geomi
{
  void Interpolating::add(const Vector2f& p)
  {
    if (m_points.empty())
    {
      m_points.push_back(p);
      m_tangents.emplace_back(0.0f, 0.0f);
      return;
    }
    const std::size_t n = m_points.size() - 1;
    if (n >= 1)
      m_tangents[n] = (p - m_points[n - 1]) * 0.5f;
    m_tangents.push_back((p - m_points[n]) * 0.1f);
    m_points.push_back(p);
  }

  void Interpolating::remove(std::size_t index)
  {
    if (index >= m_points.size())
      return;
    m_points.erase(m_points.begin() + std::ptrdiff_t(index));
    m_tangents.erase(m_tangents.begin() + std::ptrdiff_t(index));
  }

  void Interpolating::clear()
  {
    m_points.clear();
    m_tangents.clear();
  }

  Vector2f Interpolating::getControlPoint(std::size_t index) const
  {
    return index < m_points.size() ? m_points[index] : Vector2f(0.0f, 0.0f);
  }

  Vector2f Interpolating::tangent(std::size_t index) const
  {
    return index < m_tangents.size() ? m_tangents[index] : Vector2f(0.0f, 0.0f);
  }

  Vector2f Interpolating::get(float x) const
  {
    if (m_points.empty())
      return Vector2f(0.0f, 0.0f);
    if (x <= 0.0f)
      return m_points.front();
    if (x >= float(m_points.size() - 1))
      return m_points.back();
    const float whole = std::floor(x);
    return getPoint(std::size_t(whole), x - whole);
  }

  Vector2f Interpolating::getDerivative(std::size_t i, float t) const
  {
    if (i + 1 >= m_points.size())
      return Vector2f(0.0f, 0.0f);
    const float t2 = t * t;
    const float a = 6.0f * t2 - 6.0f * t;
    return a * m_points[i] - a * m_points[i + 1] + (3.0f * t2 - 4.0f * t + 1.0f) * m_tangents[i] +
           (3.0f * t2 - 2.0f * t) * m_tangents[i + 1];
  }

  Vector2f Interpolating::getPoint(std::size_t i, float t) const
  {
    if (i + 1 >= m_points.size())
      return Vector2f(0.0f, 0.0f);
    const float t2 = t * t;
    const float t3 = t2 * t;
    const float h01 = 3.0f * t2 - 2.0f * t3;
    const float h00 = 1.0f - h01;
    const float h10 = t3 - 2.0f * t2 + t;
    const float h11 = t3 - t2;
    return h00 * m_points[i] + h01 * m_points[i + 1] + h10 * m_tangents[i] + h11 * m_tangents[i + 1];
  }
}
