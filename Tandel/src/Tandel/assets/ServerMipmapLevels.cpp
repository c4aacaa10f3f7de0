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
#include <Glimra/image/WebpWriter.hpp>
#include <Pdf/UploadReaderPool.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtGui/QImageReader>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace Tandel
{
  namespace
  {
    /// Largest side of a decoded level that is written as webp.
    constexpr int s_webpLimit = 16383;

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

    /// Writes the image file `file`: WebP straight from the rows with
    /// libwebp (the bytes Qt's writer gives, at a fraction of its memory;
    /// other bytes in the low-memory mode), the other formats with Qt's
    /// writer.
    bool saveImage(QImage image, const QString& file, const char* format, int quality, bool lowMemory)
    {
      if (qstrcmp(format, "webp") == 0)
        return Glimra::WebpWriter::write(std::move(image), file, quality,
                                         lowMemory ? Glimra::WebpWriter::Coder::LowMemory
                                                   : Glimra::WebpWriter::Coder::Tokens);
      return image.save(file, format, quality);
    }

    /// Saves to "<target>.part" and renames that to the target.
    std::expected<void, QString> saveThroughPart(QImage image, const QString& target, const char* format, int quality,
                                                 bool lowMemory)
    {
      if (!saveImage(std::move(image), partName(target), format, quality, lowMemory))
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

    // What level making holds, in bytes per pixel of level 0 (measured on
    // pictures of 8000 x 8000 pixels). Level 1 is halved from the decoded
    // image (4) first: with its premultiplied copy (4) and the half (1),
    // 9. The decoded image goes once the coder has its planes (YUV 1.5 and
    // alpha 1); coding level 0 then holds the half, the planes and the
    // coder's state: the alpha plane's lossless coder (12.5 for smooth
    // alpha, up to 18 for grainy), or for an opaque picture the tokens
    // (about 7 for a detailed photograph; about 1 in the low-memory mode).
    constexpr double s_halvingPerPixel = 9;
    constexpr double s_alphaCodingPerPixel = 1 + 2.5 + 16;
    /// Levels beyond this many pixels are coded in libwebp's low-memory
    /// mode (rows with transparency excepted, which the writer codes as
    /// Qt's writer does): the level files of one input keep the same bytes
    /// whatever the budget, as they had before it existed.
    constexpr uint64_t s_lowMemoryPixels = uint64_t(16) << 20;
  } // namespace

  uint64_t ServerMipmapHandler::levelMemoryCost(const QSize& size)
  {
    if (size.width() <= 0 || size.height() <= 0)
      return 0;
    const double pixels = double(uint64_t(size.width()) * uint64_t(size.height()));
    return uint64_t(pixels * std::max(s_halvingPerPixel, s_alphaCodingPerPixel));
  }

  bool ServerMipmapHandler::D::Job::lowMemoryFor(const QSize& size) const
  {
    if (size.width() <= 0 || size.height() <= 0)
      return false;
    return uint64_t(size.width()) * uint64_t(size.height()) > s_lowMemoryPixels;
  }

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

  const QString& ServerMipmapHandler::D::readerTurnPending()
  {
    static const QString text = QStringLiteral("Reading waits for a free reader");
    return text;
  }

  const QString& ServerMipmapHandler::D::readersUnavailable()
  {
    static const QString text = QStringLiteral("The server cannot read files right now; try again later.");
    return text;
  }

  Pdf::UploadReaderPool::Limits ServerMipmapHandler::D::readerLimits(const Limits& limits)
  {
    Pdf::UploadReaderPool::Limits pool;
    pool.workers = std::max(limits.readers, 1);
    pool.memoryBytes = limits.readerMemoryBytes;
    pool.cpuSeconds = limits.readerCpuSeconds;
    pool.imageDeadline = limits.decodeTime;
    pool.pdfDeadline = limits.pdfTime;
    pool.userTimePerMinute = limits.readerTimePerUserMinute;
    return pool;
  }

  QString ServerMipmapHandler::D::readerError(const Pdf::UploadReaderPool::Failure& failure)
  {
    switch (failure.kind)
    {
    case Pdf::UploadReaderPool::FailureKind::Busy:
      return readerTurnPending();
    case Pdf::UploadReaderPool::FailureKind::Unavailable:
      Torvik::Trace::error("ServerMipmapHandler::readerError # %s", qUtf8Printable(failure.text));
      return readersUnavailable();
    case Pdf::UploadReaderPool::FailureKind::Refused:
    case Pdf::UploadReaderPool::FailureKind::Limit:
      break;
    }
    return failure.text;
  }

  std::expected<std::pair<QSize, uint32_t>, QString> ServerMipmapHandler::D::scanAssetSync(const QString& source,
                                                                                           uint32_t page, User user)
  {
    uint64_t maxPixels = 0;
    {
      std::lock_guard lock(mutex);
      maxPixels = limits.maxPixels;
    }
    // The reader tells an image (its size from the header alone: the pixel
    // budget is checked there, and a large JPEG is decoded scaled down) from
    // a PDF; this process reads none of the file's bytes. A PDF that its
    // reader refuses is "Not supported" (the reader's reason is logged); one
    // whose reader ended at a limit answers that limit.
    const auto found = readers->measureUpload(source, int(page), maxPixels, user);
    if (!found)
    {
      if (found.error().kind == Pdf::UploadReaderPool::FailureKind::Refused && found.error().pdf)
        return std::unexpected(QStringLiteral("Not supported"));
      return std::unexpected(readerError(found.error()));
    }
    if (!found->pdf)
    {
      if (auto checked = checkPixels(found->imageSize); !checked)
        return std::unexpected(checked.error());
      return std::pair{found->imageSize, uint32_t(1)};
    }
    if (page >= uint32_t(std::max(found->pageCount, 0)))
      return std::unexpected(QStringLiteral("Not supported"));
    const double w = found->pageSize.width;
    const double h = found->pageSize.height;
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
    return std::pair{size, uint32_t(found->pageCount)};
  }

  std::expected<void, QString> ServerMipmapHandler::D::generateLevels(const QString& source, const Key& key,
                                                                      uint32_t maxLevel, const Job& job)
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
        // A half made for this level is not the file's decoded pixels, from
        // which the next level is made.
        if (currentLevel == int64_t(level))
        {
          current = QImage();
          currentLevel = -1;
        }
        continue;
      }
      if (level == 0)
      {
        auto made = generatePreview(source, key.page, target, current, currentLevel, job, maxLevel >= 1);
        if (!made)
          return std::unexpected(QStringLiteral("Failed to generate preview of the asset: ") + made.error());
        cache.set(key.hash, key.page, 0);
        if (current.isNull())
          currentLevel = -1;
        continue;
      }
      if (currentLevel == int64_t(level))
      {
        // Halved from the decoded image before level 0 was coded.
        if (!saveLevel(current, target, job))
          return std::unexpected(QStringLiteral("Failed to save mipmap image"));
        cache.set(key.hash, key.page, level);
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
      if (!resizeImage(current, next, target, job))
        return std::unexpected(QStringLiteral("Failed to save mipmap image"));
      cache.set(key.hash, key.page, level);
      current = std::move(next);
      currentLevel = level;
    }
    return {};
  }

  std::expected<void, QString> ServerMipmapHandler::D::generatePreview(const QString& source, uint32_t page,
                                                                       const QString& target, QImage& image,
                                                                       int64_t& imageLevel, const Job& job, bool halve)
  {
    image = QImage();
    imageLevel = 0;
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
      return std::unexpected(QStringLiteral("Failed to open %1: %2").arg(source, file.errorString()));
    // Only the image formats the product offers are told from the content;
    // Qt's other plug-ins never see an upload.
    if (const QByteArray format = Glimra::BoundedImageReader::formatOf(file); !format.isEmpty())
      return generatePreviewImage(format, source, target, image, imageLevel, job, halve);
    file.close();
    return generatePreviewPdf(source, page, target, image, job);
  }

  std::expected<void, QString>
  ServerMipmapHandler::D::generatePreviewImage(const QByteArray& format, const QString& source, const QString& target,
                                               QImage& image, int64_t& imageLevel, const Job& job, bool halve)
  {
    removeTargetAndPart(target);
    if (format == "webp")
      return copyThroughPart(source, target);

    // The decode checks the header against the pixel budget first.
    auto decoded = decodeBounded(source, job.user);
    if (!decoded)
      return std::unexpected(decoded.error());
    image = std::move(*decoded);
    if (image.width() <= s_webpLimit && image.height() <= s_webpLimit)
    {
      const bool lowMemory = job.lowMemoryFor(image.size());
      if (!halve)
        return saveThroughPart(std::move(image), target, "webp", 85, lowMemory);
      // Level 1 is halved first, so that the decoded pixels go once the
      // coder has them: they are not held while level 0 is coded, the
      // largest part of the work (the half is a quarter of them).
      QImage half = halveImage(image);
      auto saved = saveThroughPart(std::move(image), target, "webp", 85, lowMemory);
      image = std::move(half);
      imageLevel = 1;
      return saved;
    }
    // The source stands for the level only at the size it was decoded at
    // (a large JPEG is decoded scaled down).
    if (format == "png" || format == "jpeg" || format == "gif")
    {
      const auto declared = readers->measureImage(source, std::numeric_limits<uint64_t>::max(), job.user);
      if (declared && *declared == image.size())
        return copyThroughPart(source, target);
    }
    if (image.hasAlphaChannel())
      return saveThroughPart(image, target, "png", -1, false);
    return saveThroughPart(image, target, "jpg", 95, false);
  }

  std::expected<void, QString> ServerMipmapHandler::D::generatePreviewPdf(const QString& source, uint32_t page,
                                                                          const QString& target, QImage& image,
                                                                          const Job& job)
  {
    uint64_t maxPixels = 0;
    {
      std::lock_guard lock(mutex);
      maxPixels = limits.maxPixels;
    }
    auto rendered = readers->renderPdfPage(source, int(page), Geomi::SizeT<int>(pdfResolution, pdfResolution),
                                           0xFFFFFFFFu, maxPixels, job.user);
    if (!rendered)
      return std::unexpected(readerError(rendered.error()));
    image = std::move(*rendered);
    // Through ".part" like every other level, so that a crash mid-write
    // leaves no truncated page under the level's name.
    removeTargetAndPart(target);
    if (!saveImage(image, partName(target), "webp", 85, job.lowMemoryFor(image.size())))
    {
      QFile::remove(partName(target));
      return std::unexpected(QStringLiteral("Failed to save %1").arg(target));
    }
    if (!renamePart(target))
      return std::unexpected(QStringLiteral("Failed to rename %1.part to %1").arg(target));
    return {};
  }

  QImage ServerMipmapHandler::D::halveImage(const QImage& source)
  {
    return source.scaled(source.width() / 2, source.height() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }

  bool ServerMipmapHandler::D::resizeImage(const QImage& source, QImage& result, const QString& target, const Job& job)
  {
    result = halveImage(source);
    return saveLevel(result, target, job);
  }

  bool ServerMipmapHandler::D::saveLevel(const QImage& result, const QString& target, const Job& job)
  {
    const auto [format, quality] = levelFormat(result);
    removeTargetAndPart(target);
    if (!saveImage(result, partName(target), format, quality, job.lowMemoryFor(result.size())))
    {
      QFile::remove(partName(target));
      return false;
    }
    return renamePart(target);
  }

  std::expected<QImage, QString> ServerMipmapHandler::D::decodeBounded(const QString& source, User user)
  {
    uint64_t maxPixels = 0;
    {
      std::lock_guard lock(mutex);
      maxPixels = limits.maxPixels;
    }
    // The reader checks the header against the pixel budget first; a decode
    // that overruns its time or memory ends its reader, not this process.
    auto decoded = readers->decodeImage(source, maxPixels, user);
    if (!decoded)
      return std::unexpected(readerError(decoded.error()));
    return std::move(*decoded);
  }
} // namespace Tandel
