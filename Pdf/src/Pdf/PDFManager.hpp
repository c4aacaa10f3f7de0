// Pdf/PDFManager.hpp - page counts, page sizes and rendered pages of PDF
// files, under the one global PDF lock.
//
// Every call into the PDF engine, from any class of this library, is made
// while holding one process-wide, non-recursive lock. Blocking operations
// (`pageSizeSync`, `renderPageSync`, the editing objects of Pdf/PDFDocument.hpp)
// wait for it. Asynchronous operations run as tasks on the shared background
// scheduler (`Torvik::BGThread::instance()`); they never wait for the lock but
// give way and are run again while somebody else holds it, so a long blocking
// render never ties up the scheduler's workers.
//
// The server reads documents from outside (uploads) only in reader
// processes (Pdf/UploadReaderPool.hpp), where a limit can end the engine.
// `pageSizeWithin` and `renderPageWithin` bound the wait in this process: an
// engine call cannot be interrupted, so these run it on a thread of their own
// and give up waiting after a time limit.
//
// Every document is checked before the engine sees it
// (Pdf/PDFStructureCheck.hpp): one the check cannot read fails like one the
// engine cannot open, one with a refused page tree fails with
// "Could not open document %1: <reason>.".
//
// Blocking operations answer the value or the error text; asynchronous ones
// fail their future with a `std::runtime_error` carrying the same text. Page
// numbers are 0-based; sizes are in PDF points, as the page is displayed
// (a page turned by a quarter has width and height swapped).
#pragma once

#include <Async/Future.hpp>
#include <Async/Unit.hpp>
#include <Geomi/SizeT.hpp>
#include <Torvik/formats/Color.hpp>

#include <QtCore/QString>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

class QImage;

namespace Pdf
{
  class PDFDocument;

  class PDFManager
  {
  public:
    /// Options of `renderDocumentToCacheDir`; each one is part of the cache
    /// folder's name, so changing any of them gives a folder of its own.
    struct PDFCachingOptions
    {
      /// The box in pixels that each page image must fit into.
      Geomi::SizeT<int> resolution;
      /// Colour under the page; an alpha below 0.999 gives images with alpha.
      Torvik::Color backgroundColor;
      /// Cache root; empty means `defaultCachePath`.
      QString cachePath;
      /// Suffix of the page files, which also chooses the writer; empty
      /// means "bwimg".
      QString imageFormat;
    };

    /// Result of `renderDocumentToCacheDir`.
    struct CachedPDFDocument
    {
      /// The document's cache folder.
      QString cacheDir;
      /// Pages of the document (all of them, also when fewer are converted).
      int pageCount = 0;
      /// One future per converted page, in page order: the page file's path,
      /// or the page's error.
      std::vector<Async::Future<QString>> pages;
    };

    /// The process-wide manager, made on first use. It lives while somebody
    /// (a caller, a queued task, an open editing document) holds it.
    static std::shared_ptr<PDFManager> instance();
    /// The process-wide manager, or empty; never creates one.
    static std::weak_ptr<PDFManager> weakInstance();

    ~PDFManager();
    PDFManager(const PDFManager&) = delete;
    PDFManager& operator=(const PDFManager&) = delete;

    /// The folder "pdfs" under the shared cache root, unless replaced.
    [[nodiscard]] const QString& defaultCachePath() const;
    /// Not guarded by any lock: set it before conversions start.
    void setDefaultCachePath(const QString& path);

    /// Most pixels (width times height) one rendered page may have; a larger
    /// page image fails the render instead of allocating it. Process-wide.
    static void setPixelBudget(int64_t pixels);
    [[nodiscard]] static int64_t pixelBudget();

    [[nodiscard]] Async::Future<int> queryPageCount(const QString& path);
    [[nodiscard]] Async::Future<Geomi::SizeT<float>> getPageSize(const QString& path, int page);
    /// (page size, page count of the document) or the error text.
    [[nodiscard]] std::expected<std::pair<Geomi::SizeT<float>, int>, QString> pageSizeSync(const QString& path,
                                                                                           int page);

    /// `pageSizeSync` and `renderPageSync` with a bound: the work runs on a
    /// thread of its own and the caller waits at most `limit` for it, the wait
    /// for the global lock included (zero or less: no bound). Past the limit
    /// the call fails with "Reading %1 took longer than %2 ms."; an engine
    /// call that is still running is left to end on its thread and its result
    /// is dropped. Work that could not take the lock within the limit fails
    /// with "The PDF engine was busy for longer than %2 ms; %1 was not read.".
    [[nodiscard]] std::expected<std::pair<Geomi::SizeT<float>, int>, QString>
    pageSizeWithin(const QString& path, int page, std::chrono::milliseconds limit);
    [[nodiscard]] std::expected<QImage, QString> renderPageWithin(const QString& path, int page,
                                                                  const Geomi::SizeT<int>& target,
                                                                  unsigned int background,
                                                                  std::chrono::milliseconds limit);

    /// The page, fitted into `target` (aspect kept) and drawn with its
    /// annotations over `background` (0xAARRGGBB), as an ARGB32 image. A
    /// target with a zero side gives a null image without an error.
    [[nodiscard]] Async::Future<QImage> renderPage(const QString& path, int page, const Geomi::SizeT<int>& target,
                                                   unsigned int background);
    [[nodiscard]] std::expected<QImage, QString>
    renderPageSync(const QString& path, int page, const Geomi::SizeT<int>& target, unsigned int background);
    /// `renderPage`, then writes the image to `file` (format from its suffix)
    /// outside the lock. The file is replaced whole or not at all.
    [[nodiscard]] Async::Future<Async::Unit> renderPageToFile(const QString& path, int page, const QString& file,
                                                              const Geomi::SizeT<int>& target, unsigned int background);

    /// Converts the first `maxPages` (not negative) pages into image files of
    /// a cache folder derived from the file and the options. Pages already
    /// there for the same unchanged file are not rendered again. The future
    /// completes once the page count is known; the page futures later.
    [[nodiscard]] Async::Future<CachedPDFDocument> renderDocumentToCacheDir(const QString& path,
                                                                            PDFCachingOptions options, int maxPages);

    /// Opens a PDF file for stroke editing; empty when it cannot be read.
    [[nodiscard]] std::shared_ptr<PDFDocument> editDocument(const QString& path);

  private:
    PDFManager();

    class D;
    std::unique_ptr<D> m_d;
  };
}
