// Attrix/TransitionParameters.hpp - how an attribute animates between values.
//
// Attributes only pass these parameters on; the transition machinery that
// uses them is separate.
#pragma once

namespace Attrix
{
  /// A cubic Bezier curve from (0, 0) to (1, 1) given by its two control points.
  struct BezierTimingFunction
  {
    float x1 = 0.0f;
    float y1 = 0.0f;
    float x2 = 1.0f;
    float y2 = 1.0f;

    /// The eased progress for the linear progress x (Newton steps on the
    /// curve's x, damped by 0.9, at most five, tolerance 1e-4).
    float y(float x) const;
  };

  /// Passed by value: 24 bytes of 32-bit floats in this order.
  struct TransitionParameters
  {
    /// Length of a transition; transitions are enabled only above 0.
    float duration = 0.0f;
    /// Time between a change and the start of the movement.
    float delay = 0.0f;
    BezierTimingFunction timing;
  };

  static_assert(sizeof(TransitionParameters) == 24, "TransitionParameters is six floats");
}
