#pragma once

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector4T.hpp>

namespace Geomi
{
  /// Radial lens distortion model of a camera: a point at scaled distance r
  /// from the centre moves to centre + (p - centre) (a r^3 + b r^2 + c r + d),
  /// with d kept at 1 - (a + b + c) by every setter.
  class LensCorrection
  {
  public:
    /// Centre (320, 240), scale 1/400, params (0, 0.1, 0, 0.9).
    LensCorrection() = default;

    /// Centre in the middle of a w by h image, scale 1 / its distance from
    /// pixel (0, 0).
    void setCameraResolution(int w, int h);
    /// Makes the correction the identity; centre and scale stay.
    void setIdentity();
    /// Sets coefficient index (0 = a, 1 = b, 2 = c) and recomputes d; an index
    /// outside 0..3 changes nothing.
    void setParam(int index, float value);
    void setParams(float a, float b, float c);
    void setParams(const float* abc);

    const Vector4f& params() const { return m_params; }
    const Vector2f& center() const { return m_center; }
    float scale() const { return m_scale; }

    /// The corrected point; a point within 1e-4 (scaled) of the centre gives
    /// the centre itself.
    Vector2f correct(const Vector2f& p) const;

  private:
    Vector2f m_center{320.0f, 240.0f};
    float m_scale = 0.0025f;
    Vector4f m_params{0.0f, 0.1f, 0.0f, 0.9f};
  };
}
