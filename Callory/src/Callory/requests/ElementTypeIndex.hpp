// Callory/requests/ElementTypeIndex.hpp - the element class that an element
// type of the front end names: the key every element operation passes to a
// model instead of the raw element type.
#pragma once

#include <interop/NetworkFrontend.h>

#include <typeindex>

namespace Callory
{
  /// A fixed table over the 25 element types; any other value gives
  /// `Fabrel::BadWidget`.
  [[nodiscard]] std::type_index elementTypeIndex(GoElementType type);
} // namespace Callory
