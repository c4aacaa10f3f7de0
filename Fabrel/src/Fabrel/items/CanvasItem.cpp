// Fabrel/items/CanvasItem.cpp - size, scale and pinning of canvas items.
#include <Fabrel/items/CanvasItem.hpp>

#include <Fabrel/items/CopyRules.hpp>
#include <Fabrel/items/ItemTypes.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>

namespace Fabrel
{
  struct CanvasItem::D
  {
    explicit D(CanvasItem* self)
      : size(nullptr, "size", Geomi::SizeT<float>(100.0f, 100.0f)),
        scale(nullptr, "scale", 1.0f),
        pinned(nullptr, "pinned", false)
    {
      // The tuple's components are stored and sent as "width" and "height".
      // They are renamed before they join the node, so the node's child
      // order stays the creation order.
      size.component(0)->setName("width");
      size.component(1)->setName("height");
      self->addAttribute(&size);
      self->addAttribute(size.component(0));
      self->addAttribute(size.component(1));
      self->addAttribute(&scale);
      self->addAttribute(&pinned);
    }

    Attrix::AttributeT<Geomi::SizeT<float>> size;
    Attrix::AttributeT<float> scale;
    Attrix::AttributeT<bool> pinned;
  };

  CanvasItem::CanvasItem(uint32_t flags) : CanvasLocation(flags), m_d(std::make_unique<D>(this))
  {
    // Sent by the client engine when the lock status of a monitored
    // attribute of the item changes.
    eventAddOut(QByteArrayLiteral("lock-status-change"));
  }

  CanvasItem::~CanvasItem() = default;

  Attrix::AttributeT<Geomi::SizeT<float>>& CanvasItem::size() { return m_d->size; }
  const Attrix::AttributeT<Geomi::SizeT<float>>& CanvasItem::size() const { return m_d->size; }
  Attrix::AttributeT<float>& CanvasItem::scale() { return m_d->scale; }
  const Attrix::AttributeT<float>& CanvasItem::scale() const { return m_d->scale; }
  Attrix::AttributeT<bool>& CanvasItem::pinned() { return m_d->pinned; }
  const Attrix::AttributeT<bool>& CanvasItem::pinned() const { return m_d->pinned; }

  bool CanvasItem::copyValues(const CanvasElement& source)
  {
    const auto* other = dynamic_cast<const CanvasItem*>(&source);
    if (!other)
      return false;
    const bool result = CanvasLocation::copyValues(source);
    CopyRules::copyUserValue(m_d->size, other->m_d->size);
    CopyRules::copyUserValue(m_d->scale, other->m_d->scale);
    return result;
  }

  const QList<QByteArray>& CanvasItem::movementAttributeNames() { return Fabrel::movementAttributeNames(); }
} // namespace Fabrel
