#pragma once

// WebpWriter.hpp: lossy WebP files written with libwebp straight from an
// image's rows. Qt's WebP writer copies the image to 24 or 32 bits per pixel,
// then to ARGB again inside libwebp, and keeps the whole file in memory
// before writing it: about four times the image beside it. This writer gives
// libwebp the rows as they are (it converts them to its 12-bit-per-pixel YUV
// form at once, with transparent rows the alpha plane beside it) and streams
// the file to disk. The bytes are those of Qt's writer at the same quality
// (its default method, the same colour conversion, the alpha plane at the
// picture's quality, an ICC profile in an "ICCP" chunk), at about twice the
// image while it is encoded. In the low-memory mode the coder keeps no
// tokens, which costs under half the image and about twice the time and
// gives a file of the same format, size and quality whose bytes differ.

class QImage;
class QString;

namespace Glimra
{
  class WebpWriter
  {
  public:
    /// How the coder holds its state.
    enum class Coder
    {
      /// Every token of the image until the file is written (the bytes of
      /// Qt's writer).
      Tokens,
      /// Two passes and no tokens: less memory, more time, other bytes.
      /// Rows with transparency are coded with tokens all the same.
      LowMemory,
    };

    /// Writes `image` to the file `path` (created or truncated) as lossy
    /// WebP at `quality` (0 to 99; 100 and more are not lossy and are
    /// refused). False when the image is null, a side is above 16,383
    /// pixels, or the encoding or the file fails; a file that was begun is
    /// then removed.
    [[nodiscard]] static bool write(const QImage& image, const QString& path, int quality, Coder coder = Coder::Tokens);
    /// The same, letting the image go once the coder has its rows: when it
    /// was the last reference, its pixels are not held while the file is
    /// coded (the longest and largest part).
    [[nodiscard]] static bool write(QImage&& image, const QString& path, int quality, Coder coder = Coder::Tokens);

  private:
    static bool writeRows(QImage& image, bool release, const QString& path, int quality, Coder coder);
  };
}
