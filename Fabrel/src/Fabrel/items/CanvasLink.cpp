// Fabrel/items/CanvasLink.cpp - the link to another canvas.
#include <Fabrel/items/CanvasLink.hpp>

#include <Fabrel/items/CopyRules.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>

namespace Fabrel
{
  // Adds a title to a canvas item and starts it at its own size; copying runs the item part first,
  // then the title.
  struct CanvasLink::D
  {
    explicit D(CanvasLink* self) : title(self, "title", QString()) {}

    Attrix::AttributeT<QString> title;
  };

  CanvasLink::CanvasLink() : CanvasItem(0), m_d(std::make_unique<D>(this))
  {
    // Set as a user value rather than a default, so copyValues carries the size over even from a
    // link that was never resized. It replaces the 100 x 100 the item base starts with.
    size().setValue(Geomi::SizeT<float>(225.0f, 331.0f), Attrix::Attribute::USER);
  }

  CanvasLink::~CanvasLink() = default;

  Attrix::AttributeT<QString>& CanvasLink::title() { return m_d->title; }
  const Attrix::AttributeT<QString>& CanvasLink::title() const { return m_d->title; }

  bool CanvasLink::copyValues(const CanvasElement& source)
  {
    const auto* other = dynamic_cast<const CanvasLink*>(&source);
    if (!other)
      return false;
    const bool result = CanvasItem::copyValues(source);
    CopyRules::copyUserValue(m_d->title, other->m_d->title);
    return result;
  }

  QString CanvasLink::uiTitleDefault() const { return QStringLiteral("Link to canvas"); }
} // namespace Fabrel
