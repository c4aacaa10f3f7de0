// Tandel/assets/ServerMipmapLevels.cpp - measuring an image or PDF asset and
// writing its level files, the blocking steps of the mipmap service's tasks.
//
// Whether a file is an image or a PDF, and which image format it has, is
// told from its content, never from its name. Every file is written under
// its final name plus ".part" and then renamed, so a crash never leaves a
// truncated level under a name that the next start would serve.
#include <Tandel/assets/ServerMipmapHandlerPrivate.hpp>

#include <Geomi/SizeT.hpp>
#include <Glimra/image/BoundedImageReader.hpp>
#include <Pdf/PDFManager.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtGui/QImageReader>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <thread>

namespace Tandel
{
  namespace
  {
    /// Largest side of a decoded level that is written as webp.
    constexpr int s_webpLimit = 16383;
    // Decoders that overran their time and were left to finish. Each holds a
    // thread and its image, so a stream of hostile uploads must not pile
    // them up: past this many, new decodes fail until some have ended.
    constexpr int s_maxOverrunDecoders = 4;
    std::atomic<int> s_overrunDecoders{0};

    QString partName(const QString& target) { return target + QStringLiteral(".part"); }

    void removeTargetAndPart(const QString& target)
    {
      QFile::remove(target);
      QFile::remove(partName(target));
    }

    /// Moves "<target>.part" over the target in one step.
    bool renamePart(const QString& target)
    {
      return std::rename(QFile::encodeName(partName(target)).constData(), QFile::encodeName(target).constData()) == 0;
    }

    /// Format and quality of a decoded image written as a level.
    std::pair<const char*, int> levelFormat(const QImage& image)
    {
      if (image.width() <= s_webpLimit && image.height() <= s_webpLimit)
        return {"webp", 85};
      if (image.hasAlphaChannel())
        return {"png", -1};
      return {"jpg", 95};
    }

    /// Saves to "<target>.part" and renames that to the target.
    std::expected<void, QString> saveThroughPart(const QImage& image, const QString& target, const char* format,
                                                 int quality)
    {
      if (!image.save(partName(target), format, quality))
      {
        QFile::remove(partName(target));
        return std::unexpected(QStringLiteral("Failed to save %1.part").arg(target));
      }
      if (!renamePart(target))
        return std::unexpected(QStringLiteral("Failed to rename %1.part to %1").arg(target));
      return {};
    }

    std::expected<void, QString> copyThroughPart(const QString& source, const QString& target)
    {
      if (!QFile::copy(source, partName(target)))
      {
        QFile::remove(partName(target));
        return std::unexpected(QStringLiteral("Failed to copy %1 to %2.part").arg(source, target));
      }
      if (!renamePart(target))
        return std::unexpected(QStringLiteral("Failed to rename %1.part to %1").arg(target));
      return {};
    }

    int roundHalfAway(double value) { return int(std::lround(value)); }
  } // namespace

  std::expected<void, QString> ServerMipmapHandler::D::checkPixels(const QSize& size) const
  {
    uint64_t maxPixels = 0;
    {
      std::lock_guard lock(mutex);
      maxPixels = limits.maxPixels;
    }
    if (uint64_t(size.width()) * uint64_t(size.height()) > maxPixels)
      return std::unexpected(QStringLiteral("Image of %1 by %2 pixels is larger than the limit of %3 pixels")
                               .arg(size.width())
                               .arg(size.height())
                               .arg(maxPixels));
    return {};
  }

  std::chrono::milliseconds ServerMipmapHandler::D::pdfTimeLimit() const
  {
    std::lock_guard lock(mutex);
    return limits.pdfTime;
  }

  bool ServerMipmapHandler::D::enterPdfWork()
  {
    int expected = 0;
    return pdfWorkers.compare_exchange_strong(expected, 1);
  }

  void ServerMipmapHandler::D::leavePdfWork() { pdfWorkers.store(0); }

  const QString& ServerMipmapHandler::D::pdfTurnPending()
  {
    static const QString text = QStringLiteral("PDF work waits for its turn");
    return text;
  }

  std::expected<std::pair<QSize, uint32_t>, QString> ServerMipmapHandler::D::scanAssetSync(const QString& source,
                                                                                           uint32_t page)
  {
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
      return std::unexpected(file.errorString());
    if (!Glimra::BoundedImageReader::formatOf(file).isEmpty())
    {
      // The size the decode will give, from the header alone: the pixel
      // budget is checked here, and a large JPEG is decoded scaled down.
      uint64_t maxPixels = 0;
      {
        std::lock_guard lock(mutex);
        maxPixels = limits.maxPixels;
      }
      const auto size = Glimra::BoundedImageReader::measure(file, maxPixels);
      if (!size)
        return std::unexpected(size.error());
      if (auto checked = checkPixels(*size); !checked)
        return std::unexpected(checked.error());
      return std::pair{*size, uint32_t(1)};
    }
    file.close();

    // Within the time limit: a PDF that the engine spends longer on fails
    // (the manager logs why) and this worker goes back to the scheduler.
    // One task at a time: the global PDF lock would hold any other one.
    if (!enterPdfWork())
      return std::unexpected(pdfTurnPending());
    const auto measured = pdfManager->pageSizeWithin(source, int(page), pdfTimeLimit());
    leavePdfWork();
    if (!measured || page >= uint32_t(std::max(measured->second, 0)))
      return std::unexpected(QStringLiteral("Not supported"));
    const double w = measured->first.width;
    const double h = measured->first.height;
    const double r = pdfResolution;
    QSize size;
    if (w < 0 || h < 0)
    {
      size = QSize(roundHalfAway(w), roundHalfAway(h));
    }
    else if (w == 0 || h == 0)
    {
      size = QSize(pdfResolution, pdfResolution);
    }
    else
    {
      const double f = r * w / h;
      if (r >= f)
        size = QSize(roundHalfAway(f), roundHalfAway(r));
      else
        size = QSize(roundHalfAway(r), roundHalfAway(r * h / w));
    }
    return std::pair{size, uint32_t(measured->second)};
  }

  std::expected<void, QString> ServerMipmapHandler::D::generateLevels(const QString& source, const Key& key,
                                                                      uint32_t maxLevel)
  {
    QImage current;
    // The level that `current` holds, or -1.
    int64_t currentLevel = -1;
    for (uint32_t level = 0; level <= maxLevel; ++level)
    {
      const QString target = cache.absoluteFilename(key.hash, key.page, level);
      if (QFileInfo::exists(target))
      {
        // Made before (by an earlier start, or before an eviction of a
        // neighbour): not written again. A file the cache does not hold yet
        // is registered so that it is served.
        if (cache.get(key.hash, key.page, level).isNull())
          cache.set(key.hash, key.page, level);
        continue;
      }
      if (level == 0)
      {
        auto made = generatePreview(source, key.page, target, current);
        if (!made)
          return std::unexpected(QStringLiteral("Failed to generate preview of the asset: ") + made.error());
        cache.set(key.hash, key.page, 0);
        currentLevel = current.isNull() ? -1 : 0;
        continue;
      }
      if (currentLevel != int64_t(level) - 1)
      {
        const QString previous = cache.absoluteFilename(key.hash, key.page, level - 1);
        QImageReader reader(previous);
        reader.setDecideFormatFromContent(true);
        if (auto checked = checkPixels(reader.size()); !checked)
          return std::unexpected(QStringLiteral("Failed to open ") + previous);
        current = reader.read();
        if (current.isNull())
          return std::unexpected(QStringLiteral("Failed to open ") + previous);
        currentLevel = int64_t(level) - 1;
      }
      QImage next;
      if (!resizeImage(current, next, target))
        return std::unexpected(QStringLiteral("Failed to save mipmap image"));
      cache.set(key.hash, key.page, level);
      current = std::move(next);
      currentLevel = level;
    }
    return {};
  }

  std::expected<void, QString> ServerMipmapHandler::D::generatePreview(const QString& source, uint32_t page,
                                                                       const QString& target, QImage& image)
  {
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
      return std::unexpected(QStringLiteral("Failed to open %1: %2").arg(source, file.errorString()));
    // Only the image formats the product offers are told from the content;
    // Qt's other plug-ins never see an upload.
    if (const QByteArray format = Glimra::BoundedImageReader::formatOf(file); !format.isEmpty())
      return generatePreviewImage(format, source, target, image);
    file.close();
    return generatePreviewPdf(source, page, target, image);
  }

  std::expected<void, QString> ServerMipmapHandler::D::generatePreviewImage(const QByteArray& format,
                                                                            const QString& source,
                                                                            const QString& target, QImage& image)
  {
    removeTargetAndPart(target);
    if (format == "webp")
      return copyThroughPart(source, target);

    // The decode checks the header against the pixel budget first.
    auto decoded = decodeBounded(source);
    if (!decoded)
      return std::unexpected(decoded.error());
    image = std::move(*decoded);
    if (image.width() <= s_webpLimit && image.height() <= s_webpLimit)
      return saveThroughPart(image, target, "webp", 85);
    // The source stands for the level only at the size it was decoded at
    // (a large JPEG is decoded scaled down).
    if ((format == "png" || format == "jpeg" || format == "gif") && QImageReader(source, format).size() == image.size())
      return copyThroughPart(source, target);
    if (image.hasAlphaChannel())
      return saveThroughPart(image, target, "png", -1);
    return saveThroughPart(image, target, "jpg", 95);
  }

  std::expected<void, QString> ServerMipmapHandler::D::generatePreviewPdf(const QString& source, uint32_t page,
                                                                          const QString& target, QImage& image)
  {
    if (!enterPdfWork())
      return std::unexpected(pdfTurnPending());
    auto rendered = pdfManager->renderPageWithin(source, int(page), Geomi::SizeT<int>(pdfResolution, pdfResolution),
                                                 0xFFFFFFFFu, pdfTimeLimit());
    leavePdfWork();
    if (!rendered)
      return std::unexpected(rendered.error());
    image = std::move(*rendered);
    // Through ".part" like every other level, so that a crash mid-write
    // leaves no truncated page under the level's name.
    removeTargetAndPart(target);
    if (!image.save(partName(target), "webp", 85))
    {
      QFile::remove(partName(target));
      return std::unexpected(QStringLiteral("Failed to save %1").arg(target));
    }
    if (!renamePart(target))
      return std::unexpected(QStringLiteral("Failed to rename %1.part to %1").arg(target));
    return {};
  }

  bool ServerMipmapHandler::D::resizeImage(const QImage& source, QImage& result, const QString& target)
  {
    result = source.scaled(source.width() / 2, source.height() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto [format, quality] = levelFormat(result);
    removeTargetAndPart(target);
    if (!result.save(partName(target), format, quality))
    {
      QFile::remove(partName(target));
      return false;
    }
    return renamePart(target);
  }

  std::expected<QImage, QString> ServerMipmapHandler::D::decodeBounded(const QString& source)
  {
    std::chrono::milliseconds limit{};
    uint64_t maxPixels = 0;
    {
      std::lock_guard lock(mutex);
      limit = limits.decodeTime;
      maxPixels = limits.maxPixels;
    }
    // The decode runs on a thread of its own so that this worker can give up
    // on it. A decoder cannot be stopped from outside: one that overruns is
    // left to end on its own and its result is dropped; the asset fails. Its
    // cancel flag makes the decoder's next read (or SVG band) fail, so that
    // it ends soon and frees its pixels.
    struct Shared
    {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      bool abandoned = false;
      std::atomic<bool> cancel{false};
      QImage image;
      QString error;
    };
    if (s_overrunDecoders.load() >= s_maxOverrunDecoders)
      return std::unexpected(QStringLiteral("Too many earlier decodes are still running"));
    auto shared = std::make_shared<Shared>();
    std::thread decoder([shared, source, maxPixels] {
      auto decoded = Glimra::BoundedImageReader::decode(source, maxPixels, &shared->cancel);
      std::lock_guard lock(shared->mutex);
      if (!decoded)
        shared->error = decoded.error();
      else if (!shared->abandoned)
        shared->image = std::move(*decoded);
      shared->finished = true;
      if (shared->abandoned)
        s_overrunDecoders.fetch_sub(1);
      shared->done.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    const bool finished = limit.count() <= 0 ? (shared->done.wait(lock, [&] { return shared->finished; }), true)
                                             : shared->done.wait_for(lock, limit, [&] { return shared->finished; });
    if (!finished)
    {
      // Counted under the lock, so the decoder's own end sees the mark.
      shared->abandoned = true;
      shared->cancel.store(true);
      s_overrunDecoders.fetch_add(1);
      lock.unlock();
      decoder.detach();
      return std::unexpected(QStringLiteral("Decoding took longer than %1 ms").arg(limit.count()));
    }
    lock.unlock();
    decoder.join();
    if (shared->image.isNull())
      return std::unexpected(shared->error);
    return std::move(shared->image);
  }
} // namespace Tandel
