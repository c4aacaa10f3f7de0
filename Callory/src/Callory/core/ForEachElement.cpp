// Callory/core/ForEachElement.cpp - the depth-first visit of a document's
// elements.
#include <Callory/core/ForEachElement.hpp>

#include <Tandel/elements/Element.hpp>

#include <utility>
#include <vector>

namespace Callory
{
  bool forEachElement(Tandel::Element* node, std::function<bool(Tandel::Element*)> predicate)
  {
    if (!node || !predicate)
      return false;
    if (!predicate(node))
      return false;
    // Each frame: an element whose children are being walked and the index
    // of its next child. Indexes are checked against the current size on
    // every step, so a predicate that adds or removes children of an element
    // not yet left cannot make the walk read past the list.
    std::vector<std::pair<Tandel::Element*, int>> stack;
    stack.emplace_back(node, 0);
    while (!stack.empty())
    {
      auto& [element, next] = stack.back();
      const auto& children = element->attributes();
      if (next >= children.size())
      {
        stack.pop_back();
        continue;
      }
      auto* child = dynamic_cast<Tandel::Element*>(children.at(next).second);
      ++next;
      if (!child)
        continue;
      if (!predicate(child))
        return false;
      stack.emplace_back(child, 0);
    }
    return true;
  }
} // namespace Callory
