// Torvik/media/ImageConversion.hpp - pixel-format conversion between video images.
#pragma once

namespace Torvik
{
  class VideoImage;

  /// Converts the pixels of one VideoImage into another of a different
  /// format: camera formats (packed and planar YUV, Bayer mosaics) into
  /// grayscale, RGB or RGBA, and grayscale and RGB into each other.
  ///
  /// Nothing is allocated: the target must already hold plane 0 memory of
  /// its line size times its height bytes (as VideoImage::allocateMemory
  /// makes it), enough for the packed result; each conversion then sets the
  /// target's size and plane 0 line size. Every function checks the images
  /// first and refuses (false, logged) a missing plane, a line size shorter
  /// than its row, or a target too small for the result, instead of reading
  /// or writing past a buffer. Odd widths and heights are converted whole:
  /// the last column or row takes the nearest chroma sample.
  ///
  /// YUV to RGB uses the analog BT.601 equations in 10-bit fixed point, luma
  /// without offset and chroma centred at 127 (4:1:1) or 128 (4:2:0, 4:2:2).
  class ImageConversion
  {
  public:
    ImageConversion() = delete;

    /// Picks the conversion by the two formats; equal formats are copied
    /// (VideoImage::copyData). False (logged) for a pair it does not convert
    /// or images that do not fit.
    static bool convert(const VideoImage* source, VideoImage* target);

    /// Each pixel becomes (R + G + B) / 3.
    static bool RGBToGrayscale(const VideoImage* source, VideoImage* target);
    static bool grayscaleToRGB(const VideoImage* source, VideoImage* target);
    static bool YUV411ToGrayscale(const VideoImage* source, VideoImage* target);
    /// Packed 4:1:1 to RGB has no conversion: always false (logged).
    static bool YUV411ToRGB(const VideoImage* source, VideoImage* target);
    static bool YUV411PToRGB(const VideoImage* source, VideoImage* target);
    static bool YUV411PToRGBA(const VideoImage* source, VideoImage* target);
    static bool YUV420ToGrayscale(const VideoImage* source, VideoImage* target);
    /// Packed 4:2:0 to RGBA has no conversion: always false (logged).
    static bool YUV420ToRGBA(const VideoImage* source, VideoImage* target);
    static bool YUV420PToGrayscale(const VideoImage* source, VideoImage* target);
    static bool YUV420PToRGB(const VideoImage* source, VideoImage* target);
    static bool YUV420PToRGBA(const VideoImage* source, VideoImage* target);
    static bool YUV422PToGrayscale(const VideoImage* source, VideoImage* target);
    static bool YUV422PToRGBA(const VideoImage* source, VideoImage* target);
    /// Each 2 x 2 cell becomes four pixels of the mean of its samples; a
    /// last odd column or row keeps its samples as they are.
    static bool bayerToGrayscale(const VideoImage* source, VideoImage* target);
    /// Each 2 x 2 cell (red, green / green, blue) becomes one pixel: the
    /// target is half the width and height of the source.
    static bool bayerToRGB(const VideoImage* source, VideoImage* target);
  };
}
