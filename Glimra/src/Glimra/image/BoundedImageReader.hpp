#pragma once

// BoundedImageReader.hpp: decoding of image files that came from outside
// (uploads) into Qt images under a pixel budget. Only the formats the
// product needs are recognised, by content; the declared size is checked
// before anything is decoded; JPEGs above the budget are decoded scaled down
// by libjpeg; SVGs are rendered with every external reference removed; and a
// decode can be cancelled from another thread, after which it stops reading
// and frees its pixels.

#include <QtGui/QImage>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>

class QByteArray;
class QIODevice;
class QSize;
class QString;

namespace Glimra
{
  class BoundedImageReader
  {
  public:
    /// The format that the device's first bytes announce: "png", "jpeg",
    /// "gif", "webp", "bmp", "ico", "tiff" or "svg"; empty for any other
    /// content. The device's position is kept.
    static QByteArray formatOf(QIODevice& device);
    /// Whether Qt's reader and writer of this format name are offered
    /// (the names above and their usual aliases, "jpg" and "tif"; not "svg",
    /// which is rendered by the library itself).
    static bool isQtFormatOffered(const QByteArray& format);

    /// The size that `decode` gives the device's content (read from its
    /// position on; an SVG is read to its end), from the header alone: the
    /// declared size, or for a JPEG above `maxPixels` the largest of its
    /// halves, quarters or eighths within it. An error text names the reason
    /// of a refusal ("Not supported" for content of no offered format).
    static std::expected<QSize, QString> measure(QIODevice& source, uint64_t maxPixels);
    /// The file's first image at the size `measure` names. Nothing is
    /// decoded when the file is refused; once `cancel` (may be null) is set,
    /// reads fail and the decode ends with the error "Decoding was cancelled".
    static std::expected<QImage, QString> decode(const QString& path, uint64_t maxPixels,
                                                 const std::atomic<bool>* cancel = nullptr);

    /// Gives an image of the size and format that a decoder announced, for
    /// it to write its rows into; a null image leaves the allocation to the
    /// decoder.
    using Allocator = std::function<QImage(const QSize& size, QImage::Format format)>;
    /// As `decode`, offering the decoder the image `allocate` gives. A
    /// decoder that can write into it does (Qt's JPEG and PNG readers, at
    /// the size and format they announce); the result of any other is an
    /// image of its own, so the caller checks which it got.
    static std::expected<QImage, QString> decode(const QString& path, uint64_t maxPixels,
                                                 const std::atomic<bool>* cancel, const Allocator& allocate);
  };
}
