// Pdf/PDFManagerPrivate.hpp - the routines that the sources of this library
// share: the global PDF lock, opening a document, measuring and rendering a
// page, and the asynchronous pattern of the manager's background tasks.
//
// Not API: this header may change without notice. The tests include it to
// check the routines directly.
#pragma once

#include <Pdf/PDFManager.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Temvo/WrappedTask.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QBuffer>
#include <QtGui/QImage>
#include <QtPdf/QPdfDocument>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace Pdf::detail
{
  /// The global PDF lock: made on first use, never destroyed (tasks and
  /// destructors may still take it while the process ends).
  Torvik::Mutex& pdfLock();

  /// An open document. The bytes outlive the engine's document, which reads
  /// from them (members are destroyed in reverse order).
  struct OpenDocument
  {
    std::unique_ptr<QBuffer> bytes;
    std::unique_ptr<QPdfDocument> document;
  };

  // Each routine below is called with the global PDF lock held and never
  // takes it itself. None throws for a failure of the file or the engine.

  /// Reads the whole file and loads it from memory. Errors: "Could not open
  /// document %1: %2." (file layer) and "Could not open document %1 [1]."
  std::expected<OpenDocument, QString> openDocument(const QString& path);
  /// "Could not open requested page %1 from %2."
  QString pageOpenError(int page, const QString& path);
  std::expected<int, QString> countPages(const QString& path);
  /// Stores the page count into `pageCount` when it is given.
  std::expected<Geomi::SizeT<float>, QString> measurePage(const QString& path, int page, int* pageCount);
  /// The page of an open document drawn over `background` (0xAARRGGBB) into
  /// an image of `format`, fitted into `target`. A zero side gives a null
  /// image; a size above the pixel budget an error.
  /// Gives the image a page is drawn into (width, height, 32-bit format),
  /// or a null image when the memory is not there.
  using PageImageAllocator = std::function<QImage(int width, int height, QImage::Format format)>;
  /// `allocate` (when set) gives the image to draw into instead of the
  /// pool of page buffers.
  std::expected<QImage, QString> renderOpenPage(QPdfDocument& document, const QString& path, int page,
                                                const Geomi::SizeT<int>& target, QRgb background, QImage::Format format,
                                                const PageImageAllocator& allocate = {});
  /// Writes every pixel of `out` (ARGB32 or RGB32, the size of `page`): the
  /// ARGB32 `page` (straight alpha) over `background`.
  void composeOver(const QImage& page, QRgb background, QImage& out);
  std::expected<QImage, QString> renderPageImage(const QString& path, int page, const Geomi::SizeT<int>& target,
                                                 unsigned int background, const PageImageAllocator& allocate = {});

  /// The pixel size of a page of `page` points fitted into `target`: height-
  /// or width-bound, each side rounded half away from zero. A negative or
  /// undefined side keeps the page's own size; a zero side gives the target.
  /// Sides beyond the range of int saturate (the pixel budget refuses them).
  Geomi::SizeT<int> fitPageSize(const Geomi::SizeT<float>& page, const Geomi::SizeT<int>& target);

  /// Writes `image` to `file` through a temporary file that replaces it only
  /// when complete, with Qt's writer for the file's suffix; `quality` -1 is
  /// the writer's default.
  bool saveImageFile(const QImage& image, const QString& file, int quality);

  /// Runs `work` under the global PDF lock on the shared background scheduler
  /// without ever waiting for the lock: while somebody holds it the task gives
  /// way and is run again. The task holds the process-wide manager, so the
  /// manager outlives it. Errors become `std::runtime_error`s of the future.
  template <typename T>
  Async::Future<T> runLocked(std::function<std::expected<T, QString>()> work)
  {
    using Task = Temvo::WrappedTask<T>;
    auto step = [manager = PDFManager::weakInstance().lock(), work = std::move(work)]() -> typename Task::Result {
      if (!pdfLock().tryLock())
      {
        return Temvo::NotReadyYet{};
      }
      std::expected<T, QString> result;
      {
        Torvik::Guard guard(pdfLock(), Torvik::Guard::AdoptLock{});
        try
        {
          result = work();
        }
        catch (const std::exception& e)
        {
          result = std::unexpected(QString::fromUtf8(e.what()));
        }
      }
      if (!result)
      {
        return std::expected<T, Async::ExceptionWrapper>(
          std::unexpected(Async::ExceptionWrapper(std::runtime_error(result.error().toStdString()))));
      }
      return std::expected<T, Async::ExceptionWrapper>(std::move(*result));
    };
    auto task = std::make_shared<Task>(std::move(step));
    Async::Future<T> future = task->future();
    Torvik::BGThread::instance()->addTask(task);
    return future;
  }

  /// Runs `work` under the global PDF lock, waiting for it; a standard error
  /// thrown inside becomes the error text.
  template <typename T>
  std::expected<T, QString> runLockedSync(const std::function<std::expected<T, QString>()>& work)
  {
    Torvik::Guard guard(pdfLock());
    try
    {
      return work();
    }
    catch (const std::exception& e)
    {
      return std::unexpected(QString::fromUtf8(e.what()));
    }
  }

  /// Runs `work` on a thread of its own, under the global PDF lock, which it
  /// tries to take until `limit` has passed; the caller waits at most that
  /// long (no bound for zero or less). Empty when `work` ran to its end;
  /// otherwise the error text, and `work` either never runs or is left to
  /// end on its thread. The thread holds the process-wide manager.
  std::optional<QString> runWithin(const QString& path, std::chrono::milliseconds limit, std::function<void()> work);

  /// `runLockedSync` within a time limit (see `runWithin`).
  template <typename T>
  std::expected<T, QString> runLockedWithin(const QString& path, std::chrono::milliseconds limit,
                                            std::function<std::expected<T, QString>()> work)
  {
    // Shared with the work, which may outlive this call when it overruns.
    auto result = std::make_shared<std::expected<T, QString>>(std::unexpected(QString()));
    auto failed = runWithin(path, limit, [result, work = std::move(work)] {
      try
      {
        *result = work();
      }
      catch (const std::exception& e)
      {
        *result = std::unexpected(QString::fromUtf8(e.what()));
      }
    });
    if (failed)
    {
      return std::unexpected(*failed);
    }
    return std::move(*result);
  }
}
