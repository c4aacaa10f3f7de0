// TestSupport/HostileFiles.hpp - builders of the small hostile files that the
// image, PDF and mipmap tests and the fuzz seed writer feed to the readers:
// JPEGs with two frame headers or a declared size of their own, PNGs
// declaring any size (with the header checksum mended), an ICNS entry
// declaring far more bytes than the file has, and PDFs of hand-written
// objects (a page tree listing itself, chains of /Pages nodes). They use
// QtCore and QtGui only, and no test framework, so the fuzz programs compile
// them too.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>
#include <vector>

class QColor;
class QImage;

namespace TestSupport
{
  /// The image as Qt's writer of `format` ("png", "jpg", ...) writes it.
  QByteArray encodedImage(const QImage& image, const char* format);
  /// An RGB32 image of `width` x `height` pixels of one colour.
  QImage filledImage(int width, int height, const QColor& colour);

  /// Offset of the JPEG marker `marker` (its 0xFF byte) among the segments
  /// after the start of image, -1 when absent.
  int jpegMarkerAt(const QByteArray& jpeg, uint8_t marker);
  /// The JPEG with its baseline frame header (SOF0) written twice, the copy
  /// right after the original; empty when `jpeg` has no SOF0 segment.
  QByteArray jpegWithTwoFrameHeaders(const QByteArray& jpeg);
  /// The JPEG with its baseline frame header declaring `width` x `height`
  /// pixels (the scan data stays that of the real size); empty when `jpeg`
  /// has no SOF0 segment.
  QByteArray jpegDeclaring(const QByteArray& jpeg, int width, int height);

  /// The PNG with its header chunk declaring `width` x `height` pixels and
  /// the chunk's checksum mended, so that a reader gets past the header;
  /// empty when `png` is shorter than its signature and header chunk.
  QByteArray pngDeclaring(const QByteArray& png, uint32_t width, uint32_t height);

  /// An ICNS file of `fileSize` bytes (16 at least; its header says so) with
  /// one "it32" entry that declares 0x7FFFFFF0 bytes, filled with 0x01.
  QByteArray icnsWithOversizedEntry(int fileSize);

  /// A PDF 1.4 file of these objects (object i + 1 is `objects[i]`, object 1
  /// the catalogue) with a correct cross-reference table and trailer.
  QByteArray pdfOfObjects(const std::vector<QByteArray>& objects);
  /// A PDF whose root /Pages node (object 2) lists itself as its only kid.
  QByteArray selfKidPdf();
  /// A PDF whose objects 2 to `length` + 1 are /Pages nodes, each the only
  /// kid of the one before; the last lists one page of 200 x 100 points.
  QByteArray pageChainPdf(int length);
  /// A valid PDF as QPdfWriter writes it: one A4 landscape page (842 x 595
  /// points at 72 dpi, no margins) with a red rectangle.
  QByteArray landscapePdf();
} // namespace TestSupport
