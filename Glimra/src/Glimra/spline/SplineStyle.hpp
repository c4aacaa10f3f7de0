// Glimra/spline/SplineStyle.hpp - how the two ends of a tessellated stroke look.
#pragma once

#include <cstdint>

namespace Glimra
{
  struct SplineStyle
  {
    /// 1: a round cap at the start; any other value ends the outline flat.
    int32_t beginCap = 0;
    /// 1: a round cap at the end; any other value ends the outline flat.
    int32_t endCap = 0;
  };
} // namespace Glimra
