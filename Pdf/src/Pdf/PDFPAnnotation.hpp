// Pdf/PDFPAnnotation.hpp - an annotation that strokes are drawn into.
#pragma once

namespace Geomi
{
  template <typename T>
  class Vector2T;
}

namespace Torvik
{
  class Color;
}

namespace Pdf
{
  /// Made by `PDFPage::createAnnotation`; does not keep its page alive.
  /// Points are in the page's unrotated user space, in points.
  ///
  /// A stroke is `beginStroke`, any number of `lineTo` and `curveTo`, then
  /// `endStroke`. A segment call without an open stroke, or `beginStroke`
  /// while one is open, answers false at once. A point or width that is not
  /// finite, or a negative width, answers false as well. Every other
  /// operation and the destructor take the global PDF lock.
  class PDFPAnnotation
  {
  public:
    PDFPAnnotation() = default;
    PDFPAnnotation(const PDFPAnnotation&) = default;
    PDFPAnnotation& operator=(const PDFPAnnotation&) = default;
    virtual ~PDFPAnnotation();

    /// Opens a stroke (not filled) at `start`. Each colour component becomes
    /// 8 bits: times 255, truncated toward zero; results below 0 or above
    /// 255 (and undefined ones) give 255. With an invalid width the stroke is
    /// still open, keeps the width 1, and the answer is false.
    virtual bool beginStroke(const Geomi::Vector2T<float>& start, const Torvik::Color& color, float width) = 0;
    virtual bool lineTo(const Geomi::Vector2T<float>& point) = 0;
    /// A cubic Bezier segment.
    virtual bool curveTo(const Geomi::Vector2T<float>& control1, const Geomi::Vector2T<float>& control2,
                         const Geomi::Vector2T<float>& end) = 0;
    /// Hands the stroke to the annotation's appearance; the stroke is closed
    /// whatever the answer.
    virtual bool endStroke() = 0;
  };
}
