// Fabrel/items/CanvasElement.hpp - the base of every canvas element: the virtual
// operations for copying values, titles and cloning.
#pragma once

#include <Tandel/elements/Element.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class ElementFactory;
}

namespace Fabrel
{
  /// The element flag bits (Tandel::Element::flags) that the client engine
  /// reads when it starts to monitor an element.
  enum ElementFlag : uint32_t
  {
    /// No listener for host changes: a change of the element's parent is
    /// neither reported to the document's monitors nor sent.
    IGNORE_HOST_CHANGES = 1,
    /// The attribute monitor installs no change listener on the element's
    /// plain attributes, so their local changes are not sent by it.
    IGNORE_VALUE_CHANGES = 2,
  };

  class CanvasElement : public Tandel::Element
  {
  public:
    /// `flags`: Tandel::Element::Flag bits, fixed for the element's life.
    explicit CanvasElement(uint32_t flags = 0);
    ~CanvasElement() override;

    /// Copies what `source` holds on its user layer to this element's user
    /// layer; false, and nothing copied, when `source` is not of this class.
    /// The base copies nothing and returns true.
    virtual bool copyValues(const CanvasElement& source);
    /// The non-empty "title" text attribute, else `uiTitleDefault()`.
    virtual QString uiTitle() const;
    /// "Canvas element".
    virtual QString uiTitleDefault() const;
    /// A deep copy with fresh names, made through `factory`, not in any
    /// document; null when the factory cannot make this element's type.
    /// Children that are not canvas elements, or whose type the factory
    /// does not know, are left out.
    virtual std::unique_ptr<CanvasElement> cloneElement(const std::shared_ptr<Tandel::ElementFactory>& factory) const;

  protected:
    /// True in a class that overrides cloneElement: the base's walk then
    /// hands the child's subtree to that override instead of walking it.
    virtual bool hasOwnClone() const { return false; }
    /// Clones the canvas-element children of this element into `target`,
    /// each under its clone's new name.
    void cloneChildrenInto(CanvasElement& target, const std::shared_ptr<Tandel::ElementFactory>& factory) const;
  };
} // namespace Fabrel
