// Pdf/PDFRendering.cpp - one page into an image: fitting, rendering over a
// background, and writing page files that are complete or absent.
#include <Pdf/PDFManager.hpp>

#include <Pdf/PDFImagePool.hpp>
#include <Pdf/PDFManagerPrivate.hpp>

#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtGui/QImageWriter>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Pdf
{
  Async::Future<QImage> PDFManager::renderPage(const QString& path, int page, const Geomi::SizeT<int>& target,
                                               unsigned int background)
  {
    return detail::runLocked<QImage>(
      [path, page, target, background] { return detail::renderPageImage(path, page, target, background); });
  }

  std::expected<QImage, QString> PDFManager::renderPageSync(const QString& path, int page,
                                                            const Geomi::SizeT<int>& target, unsigned int background)
  {
    return detail::runLockedSync<QImage>([&] { return detail::renderPageImage(path, page, target, background); });
  }

  Async::Future<Async::Unit> PDFManager::renderPageToFile(const QString& path, int page, const QString& file,
                                                          const Geomi::SizeT<int>& target, unsigned int background)
  {
    // The continuation runs after the lock was released, on the thread that
    // finished the render.
    return renderPage(path, page, target, background).thenValue([path, page, file](QImage&& image) {
      if (!detail::saveImageFile(image, file, -1))
      {
        throw std::runtime_error(
          QStringLiteral("Could not save page %1 of %2 as %3").arg(page).arg(path, file).toStdString());
      }
      return Async::Unit();
    });
  }
}

namespace Pdf::detail
{
  namespace
  {
    // x / 255 rounded to the nearest, for x up to 255 × 255.
    uint32_t div255(uint32_t x)
    {
      x += 128;
      return (x + (x >> 8)) >> 8;
    }

    // Rounds half away from zero; values beyond int saturate, so that no
    // float-to-int conversion is out of range (undefined behaviour).
    int roundSide(float value)
    {
      const float rounded = std::round(value);
      if (rounded >= float(std::numeric_limits<int>::max()))
      {
        return std::numeric_limits<int>::max();
      }
      if (rounded <= float(std::numeric_limits<int>::min()))
      {
        return std::numeric_limits<int>::min();
      }
      return int(rounded);
    }
  }

  namespace
  {
#if defined(__SSE2__)
    /// Four pixels of `page` over the opaque background whose colour
    /// channels `background` holds as 16-bit lanes (b, g, r, 0, twice):
    /// each channel (s × a + b × (255 − a)) / 255, rounded to the nearest as
    /// `div255` does; the result is opaque. Every sum fits in 16 bits
    /// (at most 255 × 255 + 255).
    inline __m128i overOpaque4(__m128i pixels, __m128i background)
    {
      const __m128i zero = _mm_setzero_si128();
      const __m128i full = _mm_set1_epi16(255);
      const __m128i half = _mm_set1_epi16(128);
      const auto blend = [&](__m128i source) {
        // The alpha of each pixel into all four of its lanes.
        __m128i alpha = _mm_shufflelo_epi16(source, _MM_SHUFFLE(3, 3, 3, 3));
        alpha = _mm_shufflehi_epi16(alpha, _MM_SHUFFLE(3, 3, 3, 3));
        __m128i sum =
          _mm_add_epi16(_mm_mullo_epi16(source, alpha), _mm_mullo_epi16(background, _mm_sub_epi16(full, alpha)));
        sum = _mm_add_epi16(sum, half);
        return _mm_srli_epi16(_mm_add_epi16(sum, _mm_srli_epi16(sum, 8)), 8);
      };
      const __m128i low = blend(_mm_unpacklo_epi8(pixels, zero));
      const __m128i high = blend(_mm_unpackhi_epi8(pixels, zero));
      return _mm_or_si128(_mm_packus_epi16(low, high), _mm_set1_epi32(int(0xFF000000u)));
    }

    /// `composeOver` for an opaque background: every pixel blended, four at
    /// a time (a pixel that the page leaves untouched or covers fully comes
    /// out as the background or as itself, exactly).
    void composeOverOpaque(const QImage& page, QRgb background, QImage& out)
    {
      const int width = out.width();
      const int height = out.height();
      const __m128i lanes = _mm_unpacklo_epi8(_mm_set1_epi32(int(background & 0x00FFFFFFu)), _mm_setzero_si128());
      uchar* outBits = out.bits();
      const qsizetype outStride = out.bytesPerLine();
      for (int y = 0; y < height; ++y)
      {
        const QRgb* src = reinterpret_cast<const QRgb*>(page.constScanLine(y));
        QRgb* dst = reinterpret_cast<QRgb*>(outBits + y * outStride);
        int x = 0;
        for (; x + 4 <= width; x += 4)
        {
          const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), overOpaque4(pixels, lanes));
        }
        if (x < width)
        {
          // The last pixels of the row through a small buffer.
          alignas(16) QRgb rest[4] = {0, 0, 0, 0};
          std::copy(src + x, src + width, rest);
          _mm_store_si128(reinterpret_cast<__m128i*>(rest),
                          overOpaque4(_mm_load_si128(reinterpret_cast<const __m128i*>(rest)), lanes));
          std::copy(rest, rest + (width - x), dst + x);
        }
      }
    }
#endif
  }

  void composeOver(const QImage& page, QRgb background, QImage& out)
  {
#if defined(__SSE2__)
    if (qAlpha(background) == 255)
    {
      composeOverOpaque(page, background, out);
      return;
    }
#endif
    const int width = out.width();
    const int height = out.height();
    const uint32_t ba = qAlpha(background);
    const uint32_t br = qRed(background);
    const uint32_t bg = qGreen(background);
    const uint32_t bb = qBlue(background);
    const auto blend = [&](QRgb s) -> QRgb {
      const uint32_t sa = qAlpha(s);
      const uint32_t rest = 255 - sa;
      if (ba == 255)
      {
        return qRgba(int(div255(qRed(s) * sa + br * rest)), int(div255(qGreen(s) * sa + bg * rest)),
                     int(div255(qBlue(s) * sa + bb * rest)), 255);
      }
      // Straight alpha over straight alpha: the colours weighted by their
      // share of the result's coverage.
      const uint32_t coverage = sa * 255 + ba * rest;
      const uint32_t under = ba * rest;
      const auto channel = [&](uint32_t sc, uint32_t bc) {
        return int((sc * sa * 255 + bc * under + coverage / 2) / coverage);
      };
      return qRgba(channel(qRed(s), br), channel(qGreen(s), bg), channel(qBlue(s), bb), int(div255(coverage)));
    };
    // Non-const access once: the image is not shared, so this does not copy.
    uchar* outBits = out.bits();
    const qsizetype outStride = out.bytesPerLine();
    for (int y = 0; y < height; ++y)
    {
      const QRgb* src = reinterpret_cast<const QRgb*>(page.constScanLine(y));
      QRgb* dst = reinterpret_cast<QRgb*>(outBits + y * outStride);
      // Most pixels of a page are untouched or fully covered, in runs: those
      // runs are filled and copied whole, only the edges in between blend.
      int x = 0;
      while (x < width)
      {
        int end = x;
        while (end < width && qAlpha(src[end]) == 0)
          ++end;
        std::fill(dst + x, dst + end, background);
        x = end;
        while (end < width && qAlpha(src[end]) == 255)
          ++end;
        std::copy(src + x, src + end, dst + x);
        x = end;
        while (x < width && qAlpha(src[x]) != 0 && qAlpha(src[x]) != 255)
        {
          dst[x] = blend(src[x]);
          ++x;
        }
      }
    }
  }

  Geomi::SizeT<int> fitPageSize(const Geomi::SizeT<float>& page, const Geomi::SizeT<int>& target)
  {
    const float w = page.width;
    const float h = page.height;
    const float tw = float(target.width);
    const float th = float(target.height);
    float width = 0;
    float height = 0;
    if (!(w >= 0) || !(h >= 0))
    {
      width = w;
      height = h;
    }
    else if (w == 0 || h == 0)
    {
      width = tw;
      height = th;
    }
    else
    {
      const float fullHeightWidth = th * w / h;
      if (tw >= fullHeightWidth)
      {
        width = fullHeightWidth;
        height = th;
      }
      else
      {
        width = tw;
        height = h * tw / w;
      }
    }
    // A side that is not a number (an undefined page size) renders nothing.
    if (std::isnan(width) || std::isnan(height))
    {
      return Geomi::SizeT<int>(0, 0);
    }
    return Geomi::SizeT<int>(roundSide(width), roundSide(height));
  }

  std::expected<QImage, QString> renderOpenPage(QPdfDocument& document, const QString& path, int page,
                                                const Geomi::SizeT<int>& target, QRgb background, QImage::Format format,
                                                const PageImageAllocator& allocate)
  {
    if (page < 0 || page >= document.pageCount())
    {
      return std::unexpected(pageOpenError(page, path));
    }
    const QSizeF points = document.pageSize(page);
    if (points.width() < 0 || points.height() < 0)
    {
      return std::unexpected(pageOpenError(page, path));
    }
    const Geomi::SizeT<int> size =
      fitPageSize(Geomi::SizeT<float>(float(points.width()), float(points.height())), target);
    if (size.width <= 0 || size.height <= 0)
    {
      return QImage();
    }
    if (int64_t(size.width) * int64_t(size.height) > PDFManager::pixelBudget())
    {
      return std::unexpected(QStringLiteral("Page %1 of %2 would be %3x%4 pixels, more than the limit of %5.")
                               .arg(page)
                               .arg(path)
                               .arg(size.width)
                               .arg(size.height)
                               .arg(PDFManager::pixelBudget()));
    }
    QPdfDocumentRenderOptions options;
    options.setRenderFlags(QPdf::RenderAnnotations);
    QImage rendered = document.render(page, QSize(size.width, size.height), options);
    if (!rendered.isNull() && rendered.format() != QImage::Format_ARGB32)
    {
      rendered = rendered.convertToFormat(QImage::Format_ARGB32);
    }
    QImage image = allocate ? allocate(size.width, size.height, format)
                            : PageImagePool::instance().take(size.width, size.height, format);
    if (rendered.isNull() || image.isNull() || rendered.size() != image.size())
    {
      return std::unexpected(QStringLiteral("Could not render page %1 of %2.").arg(page).arg(path));
    }
    // The engine draws over transparency; the page is composed over the
    // background like a page drawn onto a filled bitmap. Every pixel of the
    // pooled buffer is written.
    composeOver(rendered, format == QImage::Format_RGB32 ? background | 0xFF000000u : background, image);
    return image;
  }

  std::expected<QImage, QString> renderPageImage(const QString& path, int page, const Geomi::SizeT<int>& target,
                                                 unsigned int background, const PageImageAllocator& allocate)
  {
    auto open = openDocument(path);
    if (!open)
    {
      return std::unexpected(open.error());
    }
    return renderOpenPage(*open->document, path, page, target, QRgb(background), QImage::Format_ARGB32, allocate);
  }

  bool saveImageFile(const QImage& image, const QString& file, int quality)
  {
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
    {
      return false;
    }
    QImageWriter writer(&out, QFileInfo(file).suffix().toLatin1());
    if (quality >= 0)
    {
      writer.setQuality(quality);
    }
    if (!writer.write(image))
    {
      out.cancelWriting();
      return false;
    }
    return out.commit();
  }
}
