// HostileUploads.hpp - uploads that cost their reader far more than their
// size: PDFs whose one page draws without end and an ICO whose directory
// hides the real size of its image. Built by the tests themselves.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>

namespace TestSupport
{
  /// A PDF of one page that draws form XObject `depth`, each form k drawing
  /// form k - 1 twice and form 0 one line: 2^depth line draws (about 4.6 KB
  /// for depth 24).
  QByteArray formNestingPdf(int depth = 24);
  /// A PDF of one page whose content (deflated) draws one line `lines`
  /// times (about 44 KB for a million).
  QByteArray manyLinesPdf(int lines = 1000000);
  /// A valid greyscale PNG of `width` x `height` black pixels, deflated row
  /// by row so that a large one costs little memory to make.
  QByteArray blackPng(uint32_t width, uint32_t height);
  /// An ICO of one entry whose directory says `directorySide` square (256
  /// is written as 0) and whose image is `image` (a PNG or a BMP's
  /// information header and pixels).
  QByteArray icoOf(const QByteArray& image, int directorySide);
} // namespace TestSupport
