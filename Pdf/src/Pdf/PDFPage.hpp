// Pdf/PDFPage.hpp - one page of a document opened for stroke editing.
#pragma once

#include <Geomi/SizeT.hpp>

#include <cstdint>
#include <memory>

namespace Pdf
{
  class PDFPAnnotation;

  /// Made by `PDFDocument::page`; does not keep its document alive. Keep the
  /// page while its annotations are in use. Every operation and the
  /// destructor take the global PDF lock.
  class PDFPage
  {
  public:
    PDFPage() = default;
    PDFPage(const PDFPage&) = default;
    PDFPage& operator=(const PDFPage&) = default;
    virtual ~PDFPage();

    /// Width and height in points as the page is displayed: a page turned by
    /// a quarter has them swapped.
    [[nodiscard]] virtual Geomi::SizeT<float> size() = 0;
    /// Clockwise quarter turns 0 to 3; 4 when the page's turn is not a
    /// multiple of a quarter.
    [[nodiscard]] virtual uint8_t rotation() = 0;
    /// A new stamp annotation covering the whole page, whose appearance
    /// collects the strokes drawn into it; empty on failure.
    [[nodiscard]] virtual std::shared_ptr<PDFPAnnotation> createAnnotation() = 0;
    /// Brings the page's stored content up to date with its annotations.
    virtual bool generateContent() = 0;
  };
}
