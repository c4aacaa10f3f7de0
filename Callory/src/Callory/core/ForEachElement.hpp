// Callory/core/ForEachElement.hpp - the visit of a document's elements that the
// canvas and folder-tree models use: depth first, each element before its
// children, until the predicate says stop.
#pragma once

#include <functional>

namespace Tandel
{
  class Element;
}

namespace Callory
{
  /// Calls `predicate` with `node` and then with every element below it, in
  /// the stored order of each element's children; a false from the predicate
  /// ends the walk at once. Returns false for a null node or an ended walk,
  /// true when the whole subtree was visited. Child attributes that are not
  /// elements are passed over (not descended into). The walk keeps its own
  /// stack, so a deep tree cannot exhaust the thread's stack.
  bool forEachElement(Tandel::Element* node, std::function<bool(Tandel::Element*)> predicate);
} // namespace Callory
