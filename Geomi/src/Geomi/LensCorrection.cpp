#include <Geomi/LensCorrection.hpp>

namespace Geomi
{
  void LensCorrection::setCameraResolution(int w, int h)
  {
    m_center = Vector2f((w - 1) * 0.5f, (h - 1) * 0.5f);
    m_scale = 1.0f / m_center.length();
  }

  void LensCorrection::setIdentity() { m_params = Vector4f(0.0f, 0.0f, 0.0f, 1.0f); }

  void LensCorrection::setParam(int index, float value)
  {
    float* p[4] = {&m_params.x, &m_params.y, &m_params.z, &m_params.w};
    if (index < 0 || index > 3)
      return;
    *p[index] = value;
    m_params.w = 1.0f - (m_params.x + m_params.y + m_params.z);
  }

  void LensCorrection::setParams(float a, float b, float c) { m_params = Vector4f(a, b, c, 1.0f - (a + b + c)); }

  void LensCorrection::setParams(const float* abc) { setParams(abc[0], abc[1], abc[2]); }

  Vector2f LensCorrection::correct(const Vector2f& p) const
  {
    const Vector2f v = p - m_center;
    const float r = v.length() * m_scale;
    if (r < 1e-4f)
      return m_center;
    const float f = m_params.x * r * r * r + m_params.y * r * r + m_params.z * r + m_params.w;
    return m_center + v * f;
  }
}
