// Fabrel/items/CanvasElement.cpp - titles, copying and cloning of canvas elements.
#include <Fabrel/items/CanvasElement.hpp>

#include <Tandel/elements/ElementFactory.hpp>

#include <Attrix/AttributeT.hpp>

#include <vector>

namespace Fabrel
{
  CanvasElement::CanvasElement(uint32_t flags) { setFlags(flags); }

  CanvasElement::~CanvasElement() = default;

  bool CanvasElement::copyValues(const CanvasElement&) { return true; }

  QString CanvasElement::uiTitle() const
  {
    if (auto* title = dynamic_cast<const Attrix::AttributeT<QString>*>(attribute(QByteArrayLiteral("title"))))
      if (!title->value().isEmpty())
        return title->value();
    return uiTitleDefault();
  }

  QString CanvasElement::uiTitleDefault() const { return QStringLiteral("Canvas element"); }

  namespace
  {
    std::unique_ptr<CanvasElement> createLike(const CanvasElement& element, Tandel::ElementFactory& factory)
    {
      const QByteArray typeName = factory.typeId(&element);
      if (typeName.isEmpty())
        return nullptr;
      std::unique_ptr<Tandel::Element> made = factory.create(typeName);
      auto* canvas = dynamic_cast<CanvasElement*>(made.get());
      if (!canvas)
        return nullptr;
      made.release();
      return std::unique_ptr<CanvasElement>(canvas);
    }
  }

  // The tree is walked with an explicit stack, so a client-made tree of any
  // depth cannot exhaust the thread's stack. Each entry pairs a source
  // element whose children are still to be cloned with its clone. A class
  // with its own cloneElement (reached through the virtual call for a
  // child) handles its own subtree.
  void CanvasElement::cloneChildrenInto(CanvasElement& target,
                                        const std::shared_ptr<Tandel::ElementFactory>& factory) const
  {
    struct Pending
    {
      const CanvasElement* source;
      CanvasElement* clone;
    };
    std::vector<Pending> stack{{this, &target}};
    while (!stack.empty())
    {
      const Pending current = stack.back();
      stack.pop_back();
      for (const auto& [name, child] : current.source->attributes())
      {
        const auto* canvasChild = dynamic_cast<const CanvasElement*>(child);
        if (!canvasChild)
          continue;
        std::unique_ptr<CanvasElement> clone;
        const bool plain = !canvasChild->hasOwnClone();
        if (plain)
        {
          clone = createLike(*canvasChild, *factory);
          if (!clone)
            continue;
          clone->initName();
          clone->copyValues(*canvasChild);
        }
        else
        {
          clone = canvasChild->cloneElement(factory);
          if (!clone)
            continue;
        }
        CanvasElement* raw = clone.release();
        current.clone->addAttribute(raw->name(), raw);
        if (plain)
          stack.push_back({canvasChild, raw});
      }
    }
  }

  std::unique_ptr<CanvasElement>
  CanvasElement::cloneElement(const std::shared_ptr<Tandel::ElementFactory>& factory) const
  {
    if (!factory)
      return nullptr;
    std::unique_ptr<CanvasElement> clone = createLike(*this, *factory);
    if (!clone)
      return nullptr;
    clone->initName();
    clone->copyValues(*this);
    cloneChildrenInto(*clone, factory);
    return clone;
  }
} // namespace Fabrel
