// Fabrel/items/Annotation.cpp - ink strokes.
#include <Fabrel/items/Annotation.hpp>

#include <Fabrel/items/CopyRules.hpp>

#include <Glimra/BezierNode.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeVectorContainer.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

namespace Fabrel
{
  // Every attribute here names the annotation as its host, so D must not outlive the object that
  // owns it.
  struct Annotation::D
  {
    explicit D(Annotation* self)
      : annotationPage(self, "annotation-page", -1),
        lineWidth(self, "line-width", 1.0f),
        lineColor(self, "line-color", Torvik::ColorPMA(1.0f, 1.0f, 1.0f, 1.0f)),
        points(self, "points", true)
    {
    }

    Attrix::AttributeT<int> annotationPage;
    Attrix::AttributeT<float> lineWidth;
    Attrix::AttributeT<Torvik::ColorPMA> lineColor;
    Attrix::AttributeVectorContainer<Glimra::BezierNode> points;
  };

  // The CanvasLocation base is complete before m_d is built, which the attributes in D need
  // because they receive this as their host.
  Annotation::Annotation() : CanvasLocation(IGNORE_HOST_CHANGES), m_d(std::make_unique<D>(this)) {}

  Annotation::~Annotation() = default;

  Attrix::AttributeT<int>& Annotation::annotationPage() { return m_d->annotationPage; }
  Attrix::AttributeT<float>& Annotation::lineWidth() { return m_d->lineWidth; }
  Attrix::AttributeT<Torvik::ColorPMA>& Annotation::lineColor() { return m_d->lineColor; }
  Attrix::AttributeVectorContainer<Glimra::BezierNode>& Annotation::points() { return m_d->points; }
  const Attrix::AttributeVectorContainer<Glimra::BezierNode>& Annotation::points() const { return m_d->points; }

  bool Annotation::copyValues(const CanvasElement& source)
  {
    const auto* other = dynamic_cast<const Annotation*>(&source);
    // The type test comes before any write, so a source of another kind returns false and leaves
    // this stroke as it was.
    if (!other)
      return false;
    // The base result is kept and returned at the end; the stroke's own values are copied even
    // when it is false.
    const bool result = CanvasLocation::copyValues(source);
    const D& from = *other->m_d;
    using CopyRules::copyUserValue;
    // These three go through the user-layer copy rule, while the node list below is replaced as a
    // whole.
    copyUserValue(m_d->annotationPage, from.annotationPage);
    copyUserValue(m_d->lineWidth, from.lineWidth);
    copyUserValue(m_d->lineColor, from.lineColor);
    // `assign` sends the one change unless the list was and stays empty,
    // also when the new list equals the old one.
    if (other != this)
      m_d->points.assign(from.points.value());
    return result;
  }
} // namespace Fabrel
