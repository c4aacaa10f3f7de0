// Fabrel/items/CanvasLocation.cpp - position, depth and depth normalisation.
#include <Fabrel/items/CanvasLocation.hpp>

#include <Fabrel/items/CopyRules.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Fabrel
{
  struct CanvasLocation::D
  {
    explicit D(CanvasLocation* self)
      : location(self, "location", Geomi::Vector2f(0.0f, 0.0f)), depth(self, "depth", 0.0f)
    {
    }

    Attrix::AttributeLocation2f location;
    Attrix::AttributeT<float> depth;
  };

  CanvasLocation::CanvasLocation(uint32_t flags) : CanvasElement(flags), m_d(std::make_unique<D>(this)) {}

  CanvasLocation::~CanvasLocation() = default;

  Attrix::AttributeLocation2f& CanvasLocation::location() { return m_d->location; }
  const Attrix::AttributeLocation2f& CanvasLocation::location() const { return m_d->location; }
  Attrix::AttributeT<float>& CanvasLocation::depth() { return m_d->depth; }
  const Attrix::AttributeT<float>& CanvasLocation::depth() const { return m_d->depth; }

  bool CanvasLocation::copyValues(const CanvasElement& source)
  {
    const auto* other = dynamic_cast<const CanvasLocation*>(&source);
    if (!other)
      return false;
    const bool result = CanvasElement::copyValues(source);
    CopyRules::copyUserValue(m_d->location, other->m_d->location);
    CopyRules::copyUserValue(m_d->depth, other->m_d->depth);
    return result;
  }

  namespace
  {
    // One parent's canvas-location children, renumbered.
    void renumberChildren(Tandel::Element& parent)
    {
      struct Entry
      {
        CanvasLocation* item;
        float depth;
        size_t order;
      };
      std::vector<Entry> entries;
      for (const auto& [name, child] : parent.attributes())
        if (auto* item = dynamic_cast<CanvasLocation*>(child))
          entries.push_back({item, item->depth().value(), entries.size()});
      // Ascending depth; equal depths keep their child order. Minus
      // infinity sorts first, plus infinity and NaN last (NaN compares as
      // greater than every number here, so the order stays strict).
      std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const bool aNan = std::isnan(a.depth);
        const bool bNan = std::isnan(b.depth);
        if (aNan != bNan)
          return bNan;
        if (!aNan && a.depth != b.depth)
          return a.depth < b.depth;
        return a.order < b.order;
      });
      float running = 0.0f;
      for (size_t i = 0; i < entries.size(); ++i)
      {
        const float d = entries[i].depth;
        const bool finite = std::isfinite(d);
        if (i == 0)
        {
          if (!finite || d < 1.0f)
          {
            running = 10.0f;
            entries[i].item->depth().setValue(running, Attrix::Attribute::USER);
          }
          else
          {
            running = d;
          }
          continue;
        }
        if (!finite || d < running + 0.5f)
        {
          running += 1.0f;
          entries[i].item->depth().setValue(running, Attrix::Attribute::USER);
        }
        else
        {
          running = d;
        }
      }
    }
  }

  // Children are renumbered before their parent's siblings; the walk keeps
  // its own stack (post-order), so a client-made tree of any depth is safe.
  void CanvasLocation::normalizeDepth(Tandel::Element& root)
  {
    struct Frame
    {
      Tandel::Element* element;
      bool childrenDone;
    };
    std::vector<Frame> stack{{&root, false}};
    while (!stack.empty())
    {
      Frame& top = stack.back();
      if (top.childrenDone)
      {
        renumberChildren(*top.element);
        stack.pop_back();
        continue;
      }
      top.childrenDone = true;
      Tandel::Element* element = top.element;
      const auto& children = element->attributes();
      // Pushed in reverse, so children are finished in their node order.
      for (int i = children.size() - 1; i >= 0; --i)
        if (auto* child = dynamic_cast<Tandel::Element*>(children.at(i).second))
          stack.push_back({child, false});
    }
  }
} // namespace Fabrel
