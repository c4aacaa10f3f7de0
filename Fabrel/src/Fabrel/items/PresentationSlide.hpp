// Fabrel/items/PresentationSlide.hpp - one slide of a presentation: the canvas item
// it shows and how it is shown.
#pragma once

#include <Fabrel/items/CanvasElement.hpp>

#include <Attrix/AttributeEnumT.hpp>
#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

#include <cstdint>

namespace Fabrel
{
  class Presentation;

  /// How the view moves to a slide; stored under the name
  /// "Fabrel::PresentationSlide::TransitionType".
  enum class SlideTransitionType : int32_t
  {
    None = 0,
    PanAndZoom = 1,
    Fade = 2,
  };
} // namespace Fabrel

ATTRIX_ENUM_TYPE_NAME(Fabrel::SlideTransitionType, "Fabrel::PresentationSlide::TransitionType")

namespace Fabrel
{

  /// "tessary_presentation_slide".
  class PresentationSlide : public CanvasElement
  {
  public:
    using TransitionType = SlideTransitionType;

    PresentationSlide();
    ~PresentationSlide() override;

    /// The parent when it is a presentation, else null.
    [[nodiscard]] Presentation* presentation() const;
    /// The canvas element of the slide's open document named by
    /// "content-id"; null when the id is empty, names nothing, or the slide
    /// is in no open document.
    [[nodiscard]] CanvasElement* content() const;
    /// Only named canvas items can be shown by a slide.
    static bool isSupported(const CanvasElement& element);

    /// False for a source that is not a slide; otherwise the seven slide
    /// values the source holds on its user layer, and true.
    bool copyValues(const CanvasElement& source) override;
    /// "Presentation slide".
    QString uiTitleDefault() const override;

    Attrix::AttributeT<QString> contentId;
    /// Default "pan-and-zoom".
    Attrix::AttributeT<TransitionType> transitionType;
    Attrix::AttributeT<bool> videoAutoplay;
    Attrix::AttributeT<bool> focus;
    Attrix::AttributeT<bool> allowTouch;
    Attrix::AttributeT<bool> temporaryAnnotation;
    /// Slides sort by it, smallest first.
    Attrix::AttributeT<float> order;
  };
} // namespace Fabrel
