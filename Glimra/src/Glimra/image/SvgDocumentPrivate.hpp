#pragma once

// SvgDocumentPrivate.hpp: not API. The safe form of an SVG document that
// came from outside and its rendering, shared by the SVG codec and the
// bounded reader of uploads. Qt's SVG renderer would otherwise read any file
// that an <image> or an xml-stylesheet instruction names, so a document is
// copied token by token first, keeping only what cannot reach outside it.

#include <QtCore/QByteArray>

#include <atomic>
#include <cstdint>
#include <expected>

class QImage;
class QIODevice;
class QSize;
class QString;

namespace Glimra::SvgDocument
{
  struct Safe
  {
    /// The document as Qt's renderer is to see it.
    QByteArray document;
    /// Whether it has text elements (which need a GUI application's fonts).
    bool hasText = false;
  };

  /// The device's XML (from its position to its end) without a document
  /// type, entities, processing instructions, comments or references outside
  /// the document: an `href` stays only when it names a fragment ("#id") or,
  /// on an <image>, when it embeds a PNG, JPEG, GIF, WebP or BMP whose
  /// declared sizes add up to at most `maxPixels`. Nesting deeper than 256
  /// elements, malformed XML and entity declarations are refused with a reason.
  std::expected<Safe, QString> sanitize(QIODevice& device, uint64_t maxPixels);
  /// The default size of a safe document; an error when the renderer refuses
  /// it or the size is empty.
  std::expected<QSize, QString> size(const Safe& svg);
  /// The document rendered at its default size into a transparent ARGB32
  /// image, refused above `maxPixels` and, in a process without a GUI
  /// application, when it has text. The image is painted in bands of rows,
  /// and `cancel` (may be null) is looked at between them: once it is set
  /// the pixels are freed and the error is "Decoding was cancelled".
  std::expected<QImage, QString> render(const Safe& svg, uint64_t maxPixels, const std::atomic<bool>* cancel);
  /// The refusal of a width x height image above `maxPixels`.
  QString tooLarge(int64_t width, int64_t height, uint64_t maxPixels);
}
