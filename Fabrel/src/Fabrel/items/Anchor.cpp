// Fabrel/items/Anchor.cpp - anchors: a name and an id fixed at construction.
#include <Fabrel/items/Anchor.hpp>

#include <Attrix/AttributeT.hpp>

namespace Fabrel
{
  struct Anchor::D
  {
    explicit D(Anchor* self) : anchorName(self, "anchor-name", QString()), anchorId(self, "anchor-id", 0) {}

    Attrix::AttributeT<QString> anchorName;
    Attrix::AttributeT<int64_t> anchorId;
  };

  Anchor::Anchor() : CanvasItem(0), m_d(std::make_unique<D>(this))
  {
    // On the user layer, so the id is stored and sent like a user's value.
    m_d->anchorId.setValue(Attrix::Node::generateId(), Attrix::Attribute::USER);
  }

  Anchor::~Anchor() = default;

  Attrix::AttributeT<QString>& Anchor::anchorName() { return m_d->anchorName; }
  const Attrix::AttributeT<QString>& Anchor::anchorName() const { return m_d->anchorName; }
  Attrix::AttributeT<int64_t>& Anchor::anchorId() { return m_d->anchorId; }
  const Attrix::AttributeT<int64_t>& Anchor::anchorId() const { return m_d->anchorId; }

  QString Anchor::uiTitle() const
  {
    const QString name = m_d->anchorName.value().simplified();
    return name.isEmpty() ? uiTitleDefault() : name;
  }

  QString Anchor::uiTitleDefault() const { return QStringLiteral("New anchor"); }
} // namespace Fabrel
