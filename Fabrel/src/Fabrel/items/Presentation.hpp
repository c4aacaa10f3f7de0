// Fabrel/items/Presentation.hpp - a named, ordered list of slides of a canvas.
#pragma once

#include <Fabrel/items/CanvasElement.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

namespace Fabrel
{
  class PresentationSlide;

  /// "tessary_presentation". Its slide children are its slides; other
  /// children are passed over.
  class Presentation : public CanvasElement
  {
  public:
    Presentation();
    ~Presentation() override;

    /// Sets "presentation-name", made unique among the presentations of the
    /// container that holds this one (its own current name counts as
    /// taken); outside a container the name is set as given. Nothing happens
    /// when the name is already the given one.
    void setPresentationName(const QString& name);

    /// A new slide showing `content` (by its name); null when the element has
    /// no name.
    PresentationSlide* createSlide(const CanvasElement& content, float order);
    /// A new slide at `order`; a NaN or infinite order puts it after the
    /// last slide (1.0 for the first). Owned by the presentation. The orders
    /// are normalised afterwards.
    PresentationSlide* createSlide(const QByteArray& contentId, float order);

    /// By "order", smallest first; equal orders in child order.
    [[nodiscard]] QList<PresentationSlide*> slides() const;
    [[nodiscard]] PresentationSlide* firstSlide() const;
    [[nodiscard]] bool hasSlides() const;
    /// Makes the orders strictly increasing by at least 0.1: a slide too
    /// close to the one before moves to one above it; a first slide below 0
    /// moves to 1.0. Slides already in place keep their orders.
    void normalizeOrder();

    /// False for a source that is not a presentation; otherwise its name when
    /// it holds one on its user layer, and true.
    bool copyValues(const CanvasElement& source) override;
    /// The name when not empty, else "Presentation".
    QString uiTitle() const override;
    QString uiTitleDefault() const override;

    Attrix::AttributeT<QString> presentationName;

  private:
    /// The greatest finite order of the slides; 0 when there is none.
    [[nodiscard]] float greatestOrder() const;
  };

  /// "tessary_presentation_container": the canvas's child "presentations".
  class PresentationContainer : public CanvasElement
  {
  public:
    PresentationContainer();
    ~PresentationContainer() override;

    /// A new presentation with a fresh element name and `name` made unique
    /// in this container ("X", "X (1)", "X (2)", ...). Owned by the container.
    Presentation* createPresentation(const QString& name);
    /// The first presentation of exactly that name, or null.
    [[nodiscard]] Presentation* findPresentationByName(const QString& name) const;
    /// The presentation children in child order.
    [[nodiscard]] QList<Presentation*> presentations() const;
    /// `requested`, or "requested (n)" with the smallest n from 1 up that no
    /// presentation of the container is called.
    [[nodiscard]] QString uniquePresentationName(const QString& requested) const;

    /// "Presentations".
    QString uiTitleDefault() const override;
  };
} // namespace Fabrel
