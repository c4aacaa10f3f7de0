// Glimra/gl/TextureLayoutGL.hpp - how a texture's bytes are described to GL:
// unpack alignment and row length, the byte span of a dirty rectangle, the
// internal format chosen for a pixel format, and the wrap modes.
//
// These make no GL call, so they are checked without a context.
#pragma once

#include <cstddef>

class QRect;

namespace Glimra
{
  class PixelFormat;

  namespace TextureLayoutGL
  {
    /// GL_UNPACK_ALIGNMENT for rows of `lineSizeBytes`: the largest of 8, 4,
    /// 2 and 1 that divides it.
    int unpackAlignment(size_t lineSizeBytes);
    /// GL_UNPACK_ROW_LENGTH in pixels; 0 (rows as wide as the transfer) for a
    /// format without a byte size.
    int unpackRowLength(size_t lineSizeBytes, int bytesPerPixel);

    /// Where a rectangle's rows start in an image of `lineSizeBytes` rows and
    /// how many bytes the transfer may read from there.
    struct Span
    {
      size_t offset = 0;
      size_t length = 0;
      bool operator==(const Span&) const = default;
    };
    Span regionSpan(const QRect& rect, size_t lineSizeBytes, int bytesPerPixel);

    /// The compression when there is one, else `internalFormat` when not 0,
    /// else an 8-bit or 16-bit format with the format's channel count. An
    /// unknown layout is logged and counts as four channels.
    int internalFormat(const PixelFormat& format, int internalFormat);

    /// The GL wrap mode of a `Texture::Wrap` value; an unknown value is
    /// logged and maps to GL_REPEAT.
    int wrapMode(int wrap);
  }
}
