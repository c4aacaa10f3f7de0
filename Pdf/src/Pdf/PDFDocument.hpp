// Pdf/PDFDocument.hpp - a PDF document opened for stroke editing.
#pragma once

#include <memory>

class QBuffer;

namespace Pdf
{
  class PDFPage;

  /// Made by `PDFManager::editDocument`. Every operation and the destructor
  /// take the global PDF lock, waiting for it: never release the last
  /// reference while holding that lock. Keep the document while its pages are
  /// in use. Not for use from two threads at once.
  class PDFDocument
  {
  public:
    PDFDocument() = default;
    PDFDocument(const PDFDocument&) = default;
    PDFDocument& operator=(const PDFDocument&) = default;
    virtual ~PDFDocument();

    [[nodiscard]] virtual int pageCount() = 0;
    /// Empty when there is no such page.
    [[nodiscard]] virtual std::shared_ptr<PDFPage> page(int index) = 0;
    /// A complete copy of the document with its changes, open for reading
    /// and writing and positioned after its last byte; null on failure.
    [[nodiscard]] virtual std::unique_ptr<QBuffer> save() = 0;
  };
}
