// Pdf/PDFCacheConversion.cpp - a whole document into a folder of page
// images that a later conversion of the same unchanged file finds again.
//
// The pages are rendered by one background task in steps of about a second
// under the global PDF lock, which it never waits for; each page image is
// written by a task of its own outside the lock, through a temporary file, so
// a page file is complete or absent and only a written file counts as done.
#include <Pdf/PDFManager.hpp>

#include <Pdf/PDFManagerPrivate.hpp>

#include <Glimra/image/Image.hpp>
#include <Glimra/image/PixelFormat.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/io/CacheManager.hpp>
#include <Torvik/io/Directory.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Async/Promise.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <cstring>

namespace Pdf
{
  namespace
  {
    // The longest a step keeps the lock once a page is done.
    constexpr std::chrono::seconds STEP_TIME{1};
    // Page images waiting to be written at most; the step stops there.
    constexpr int MAX_PENDING_SAVES = 4;
    constexpr double LOCK_RETRY_SECS = 0.01;
    constexpr double SAVES_RETRY_SECS = 0.1;
    // One below the rendering tasks, so rendering goes first.
    constexpr float WRITE_PRIORITY = 499.0f;

    // Shared by the conversion's tasks; the last of them frees it.
    struct BatchConverter
    {
      // Keeps the manager alive for the whole conversion.
      std::shared_ptr<PDFManager> manager;
      QString pdfPath;
      Torvik::TimeStamp pdfModified;
      // Null until the first run has computed it.
      QString cacheDir;
      int nextPage = 0;
      int pageCount = -1;
      int pageLimit = -1;
      bool staleRemoved = false;
      // Written by the step (up) and by the write tasks (down).
      std::atomic<int> pendingSaves{0};
      // One per converted page; the vector is not resized after the first run.
      std::vector<Async::Promise<QString>> pagePromises;
    };

    void failPage(Async::Promise<QString>& promise, const QString& message)
    {
      promise.setException(Async::ExceptionWrapper(std::runtime_error(message.toStdString())));
    }

    QString pageFileName(const BatchConverter& converter, int page, const QString& format)
    {
      return QStringLiteral("%2/%1.%3").arg(page, 5, 10, QLatin1Char('0')).arg(converter.cacheDir, format);
    }

    // A page file that a conversion of this very file version wrote.
    bool isCurrentPageFile(const QString& file, Torvik::TimeStamp pdfModified)
    {
      const QFileInfo info(file);
      return info.isFile() && info.size() > 0 && !(Torvik::FileUtils::lastModified(file) < pdfModified);
    }

    // Leading five digits of a page file's name, or -1.
    int pageNumberOf(const QString& name)
    {
      for (int i = 0; i < 5; ++i)
      {
        if (i >= name.size() || !name.at(i).isDigit() || name.at(i).unicode() > '9')
        {
          return -1;
        }
      }
      return name.left(5).toInt();
    }

    void removeStalePageFiles(const BatchConverter& converter, const QString& format)
    {
      const QDir folder(converter.cacheDir);
      const QFileInfoList files = folder.entryInfoList(QStringList{QStringLiteral("?????.") + format},
                                                       QDir::Files | QDir::Hidden | QDir::CaseSensitive);
      for (const QFileInfo& file : files)
      {
        const int page = pageNumberOf(file.fileName());
        if (page < 0)
        {
          continue;
        }
        const bool stale =
          page >= converter.pageCount || Torvik::FileUtils::lastModified(file.filePath()) < converter.pdfModified;
        if (stale)
        {
          QFile::remove(file.filePath());
        }
      }
    }

    // Writes one page image; a page counts as done only when its file is.
    void writePageFile(const QString& file, std::shared_ptr<QImage> image, int page,
                       const std::shared_ptr<BatchConverter>& converter, const QString& format)
    {
      bool written = false;
      if (format == QLatin1String("bwimg"))
      {
        Glimra::Image out;
        const int width = image->width();
        const int height = image->height();
        // The converter is the image's only holder, so bits() does not copy.
        unsigned char* bits = image->bits();
        if (image->format() == QImage::Format_RGB32)
        {
          // Packs BGRx to BGR in place, rows following each other.
          unsigned char* to = bits;
          for (int y = 0; y < height; ++y)
          {
            const unsigned char* from = image->constScanLine(y);
            for (int x = 0; x < width; ++x, from += 4, to += 3)
            {
              std::memmove(to, from, 3);
            }
          }
          out.setData(bits, width, height,
                      Glimra::PixelFormat(Glimra::PixelFormat::LAYOUT_BGR, Glimra::PixelFormat::TYPE_UBYTE, false),
                      width * 3);
        }
        else
        {
          out.setData(bits, width, height,
                      Glimra::PixelFormat(Glimra::PixelFormat::LAYOUT_BGRA, Glimra::PixelFormat::TYPE_UBYTE, false),
                      int(image->bytesPerLine()));
        }
        written = !image->isNull() && out.write(file);
      }
      else
      {
        int quality = -1;
        if (format == QLatin1String("webp"))
        {
          quality = 85;
        }
        else if (format == QLatin1String("jpg"))
        {
          quality = 95;
        }
        written = detail::saveImageFile(*image, file, quality);
      }
      Async::Promise<QString>& promise = converter->pagePromises[size_t(page)];
      if (written)
      {
        promise.setValue(file);
      }
      else
      {
        failPage(promise, QStringLiteral("Could not save page %1 of %2 as %3").arg(page).arg(converter->pdfPath, file));
      }
      image.reset();
      converter->pendingSaves.fetch_sub(1, std::memory_order_acq_rel);
    }

    // One time-bounded step, with the global PDF lock held.
    void convertStep(const std::shared_ptr<BatchConverter>& converter, const Geomi::SizeT<int>& resolution,
                     const Torvik::Color& background, const QString& format)
    {
      using Clock = std::chrono::steady_clock;
      const Clock::time_point start = Clock::now();
      BatchConverter& c = *converter;

      auto open = detail::openDocument(c.pdfPath);
      if (!open)
      {
        for (int i = c.nextPage; i < c.pageLimit; ++i)
        {
          failPage(c.pagePromises[size_t(i)], QStringLiteral("Could not open document %1. [4]").arg(c.pdfPath));
        }
        c.nextPage = c.pageLimit;
        return;
      }
      const bool opaque = !(background.alpha() < 0.999f);
      const QImage::Format imageFormat = opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32;
      const QRgb fill = background.toQColor().rgba();

      for (; c.nextPage < c.pageLimit; ++c.nextPage)
      {
        const int page = c.nextPage;
        const QString file = pageFileName(c, page, format);
        if (isCurrentPageFile(file, c.pdfModified))
        {
          c.pagePromises[size_t(page)].setValue(file);
          continue;
        }
        auto image = detail::renderOpenPage(*open->document, c.pdfPath, page, resolution, fill, imageFormat);
        if (!image)
        {
          const bool unloadable = image.error() == detail::pageOpenError(page, c.pdfPath);
          failPage(c.pagePromises[size_t(page)],
                   unloadable ? QStringLiteral("Could not open page %2 from %1").arg(c.pdfPath).arg(page)
                              : image.error());
          if (Clock::now() - start > STEP_TIME)
          {
            ++c.nextPage;
            return;
          }
          continue;
        }
        auto shared = std::make_shared<QImage>(std::move(*image));
        auto write = std::make_shared<Torvik::SingleShotTask>(
          [file, shared = std::move(shared), page, converter, format]() mutable {
            writePageFile(file, std::move(shared), page, converter, format);
          });
        write->setPriority(WRITE_PRIORITY);
        c.pendingSaves.fetch_add(1, std::memory_order_acq_rel);
        Torvik::BGThread::instance()->addTask(write);
        if (Clock::now() - start > STEP_TIME || c.pendingSaves.load(std::memory_order_acquire) >= MAX_PENDING_SAVES)
        {
          ++c.nextPage;
          return;
        }
      }
    }

    // Runs the steps until every page up to the limit is handled.
    void runConversion(Torvik::Task& task, const std::shared_ptr<BatchConverter>& converter,
                       const Geomi::SizeT<int>& resolution, const Torvik::Color& background, const QString& format)
    {
      if (!converter->staleRemoved)
      {
        removeStalePageFiles(*converter, format);
        converter->staleRemoved = true;
      }
      if (converter->pendingSaves.load(std::memory_order_acquire) >= MAX_PENDING_SAVES)
      {
        task.scheduleFromNowSecs(SAVES_RETRY_SECS);
        return;
      }
      if (!detail::pdfLock().tryLock())
      {
        task.scheduleFromNowSecs(LOCK_RETRY_SECS);
        return;
      }
      {
        Torvik::Guard guard(detail::pdfLock(), Torvik::Guard::AdoptLock{});
        convertStep(converter, resolution, background, format);
      }
      if (converter->nextPage >= converter->pageLimit)
      {
        task.setFinished();
        return;
      }
      if (converter->pendingSaves.load(std::memory_order_acquire) >= MAX_PENDING_SAVES)
      {
        task.scheduleFromNowSecs(SAVES_RETRY_SECS);
      }
    }

    // The options' part of the cache folder's name.
    QString optionsKey(const PDFManager::PDFCachingOptions& options, const QString& format)
    {
      QByteArray bytes;
      auto appendFloat = [&bytes](float value) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        const uint32_t little = qToLittleEndian(bits);
        bytes.append(reinterpret_cast<const char*>(&little), sizeof little);
      };
      auto appendInt = [&bytes](int32_t value) {
        const int32_t little = qToLittleEndian(value);
        bytes.append(reinterpret_cast<const char*>(&little), sizeof little);
      };
      appendFloat(options.backgroundColor.red());
      appendFloat(options.backgroundColor.green());
      appendFloat(options.backgroundColor.blue());
      appendFloat(options.backgroundColor.alpha());
      appendInt(options.resolution.width);
      appendInt(options.resolution.height);
      bytes.append(format.toUtf8());
      bytes.append('1');
      return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
    }
  }

  Async::Future<PDFManager::CachedPDFDocument>
  PDFManager::renderDocumentToCacheDir(const QString& path, PDFCachingOptions options, int maxPages)
  {
    auto converter = std::make_shared<BatchConverter>();
    converter->manager = weakInstance().lock();
    const QString format = options.imageFormat.isEmpty() ? QStringLiteral("bwimg") : options.imageFormat;
    const QString cacheRoot = options.cachePath.isEmpty() ? defaultCachePath() : options.cachePath;

    using Task = Temvo::WrappedTask<CachedPDFDocument>;
    auto step = [path, options, format, cacheRoot, maxPages, converter]() -> Task::Result {
      using Outcome = std::expected<CachedPDFDocument, Async::ExceptionWrapper>;
      auto fail = [](const QString& message) {
        return Outcome(std::unexpected(Async::ExceptionWrapper(std::runtime_error(message.toStdString()))));
      };
      BatchConverter& c = *converter;
      if (c.cacheDir.isNull())
      {
        c.pdfPath = QFileInfo(path).absoluteFilePath();
        c.pdfModified = Torvik::FileUtils::lastModified(c.pdfPath);
        c.cacheDir = Torvik::CacheManager::instance()
                       ->cacheItem(cacheRoot, c.pdfPath, optionsKey(options, format), QString(),
                                   Torvik::FlagsT<Torvik::CacheManager::CreateFlag>(
                                     Torvik::CacheManager::CREATE_PARENT_DIR | Torvik::CacheManager::REGISTER_SOURCE))
                       .path;
        if (!Torvik::Directory::mkdirRecursive(c.cacheDir))
        {
          return fail(QStringLiteral("Failed to create cache path %1").arg(c.cacheDir));
        }
      }
      if (!detail::pdfLock().tryLock())
      {
        return Temvo::NotReadyYet{};
      }
      std::expected<int, QString> count;
      {
        Torvik::Guard guard(detail::pdfLock(), Torvik::Guard::AdoptLock{});
        count = detail::countPages(c.pdfPath);
      }
      if (!count)
      {
        return fail(count.error());
      }
      c.pageCount = *count;
      c.pageLimit = std::min(*count, std::max(maxPages, 0));
      c.pagePromises.resize(size_t(c.pageLimit));
      CachedPDFDocument result;
      result.cacheDir = c.cacheDir;
      result.pageCount = c.pageCount;
      result.pages.reserve(size_t(c.pageLimit));
      for (Async::Promise<QString>& promise : c.pagePromises)
      {
        result.pages.push_back(promise.getFuture());
      }
      Torvik::FunctionTask::executeInBGThread(
        [converter, resolution = options.resolution, background = options.backgroundColor, format](Torvik::Task& task) {
          runConversion(task, converter, resolution, background, format);
        });
      return Outcome(std::move(result));
    };
    auto task = std::make_shared<Task>(std::move(step));
    Async::Future<CachedPDFDocument> future = task->future();
    Torvik::BGThread::instance()->addTask(task);
    return future;
  }
}
