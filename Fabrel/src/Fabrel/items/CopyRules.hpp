// Fabrel/items/CopyRules.hpp - the one rule of every copyValues: a value the
// source holds on its user layer is written, as its current value, to the
// target's user layer. Not part of the public interface of the items.
#pragma once

#include <Attrix/Attribute.hpp>

namespace Fabrel::CopyRules
{
  /// Works for plain attributes and for tuples (one assignment of both
  /// components, one change).
  template <typename A>
  void copyUserValue(A& target, const A& source)
  {
    if (source.isValueDefinedOnLayer(Attrix::Attribute::USER))
      target.setValue(source.value(), Attrix::Attribute::USER);
  }
} // namespace Fabrel::CopyRules
