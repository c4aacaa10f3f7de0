// Fabrel/items/CanvasItem.hpp - a canvas location with a size, a scale and
// pinning: the base of the items a user places on a canvas.
#pragma once

#include <Fabrel/items/CanvasLocation.hpp>

#include <Geomi/Forward.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>


namespace Fabrel
{
  class CanvasItem : public CanvasLocation
  {
  public:
    explicit CanvasItem(uint32_t flags = 0);
    ~CanvasItem() override;

    /// "size" (components "width" and "height"), default 100 x 100.
    Attrix::AttributeT<Geomi::SizeT<float>>& size();
    const Attrix::AttributeT<Geomi::SizeT<float>>& size() const;
    /// "scale", default 1.
    Attrix::AttributeT<float>& scale();
    const Attrix::AttributeT<float>& scale() const;
    /// "pinned", default false; never copied.
    Attrix::AttributeT<bool>& pinned();
    const Attrix::AttributeT<bool>& pinned() const;

    /// Location and depth, size and scale; not "pinned".
    bool copyValues(const CanvasElement& source) override;

    /// "location", "size", "scale", "depth": the same list on every call.
    static const QList<QByteArray>& movementAttributeNames();

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
