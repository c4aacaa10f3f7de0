// Glimra/gl/TextureLayoutGL.cpp - how texture bytes are described to GL.
#include <Glimra/gl/TextureLayoutGL.hpp>

#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/Texture.hpp>

#include <Torvik/log/Trace.hpp>

#include <QRect>
#include <QString>
#include <qopengl.h>

namespace Glimra::TextureLayoutGL
{
  // Testing the widest alignment first makes the first match the largest: 12-byte rows fail 8 and
  // give 4, while 15-byte rows fall through to 1.
  int unpackAlignment(size_t lineSizeBytes)
  {
    for (int alignment : {8, 4, 2})
      if (lineSizeBytes % size_t(alignment) == 0)
        return alignment;
    return 1;
  }

  // Integer division drops row padding that doesn't fill a pixel. 16-byte rows at 3 bytes per
  // pixel give 5, and the alignment of 8 for such rows makes GL round 15 bytes back up to 16.
  int unpackRowLength(size_t lineSizeBytes, int bytesPerPixel)
  {
    if (bytesPerPixel <= 0)
      return 0;
    return int(lineSizeBytes / size_t(bytesPerPixel));
  }

  // With 400-byte rows and 4 bytes per pixel, a rectangle at left 10, top 2 and height 3 starts at
  // 840 and spans 1200 - 40 = 1160 bytes, ending at 2000, where row 5 begins. Negative coordinates
  // and sizes count as 0.
  Span regionSpan(const QRect& rect, size_t lineSizeBytes, int bytesPerPixel)
  {
    const size_t left = size_t(std::max(rect.left(), 0)) * size_t(std::max(bytesPerPixel, 0));
    const size_t top = size_t(std::max(rect.top(), 0));
    const size_t height = size_t(std::max(rect.height(), 0));
    Span span;
    span.offset = lineSizeBytes * top + left;
    // Whole rows from the first one, less the pixels left of the rectangle:
    // the transfer ends at the end of the rectangle's last row.
    const size_t rows = lineSizeBytes * height;
    span.length = rows > left ? rows - left : 0;
    return span;
  }

  int internalFormat(const PixelFormat& format, int internalFormat)
  {
    if (format.compression() != PixelFormat::COMPRESSION_NONE)
      return format.compression();
    if (internalFormat != 0)
      return internalFormat;
    int channels = format.numChannels();
    if (channels < 1)
    {
      Torvik::Trace::warning("TextureGL::upload # Unknown texture layout: '%s'", qPrintable(format.toString()));
      // A positive count also keeps the division below from dividing by zero.
      channels = 4;
    }
    const int bytesPerChannel = format.bytesPerPixel() / channels;
    static constexpr int eightBit[] = {GL_R8, GL_RG8, GL_RGB8, GL_RGBA8};
    static constexpr int sixteenBit[] = {GL_R16, GL_RG16, GL_RGB16, GL_RGBA16};
    // Formats with more than four channels use the four-channel entry, which keeps the index
    // inside the tables.
    const int index = std::min(channels, 4) - 1;
    return bytesPerChannel < 2 ? eightBit[index] : sixteenBit[index];
  }

  int wrapMode(int wrap)
  {
    switch (wrap)
    {
    case Texture::WRAP_REPEAT:
      return GL_REPEAT;
    case Texture::WRAP_MIRROR:
      return GL_MIRRORED_REPEAT;
    case Texture::WRAP_CLAMP:
      return GL_CLAMP_TO_EDGE;
    case Texture::WRAP_BORDER:
      return GL_CLAMP_TO_BORDER;
    }
    Torvik::Trace::error("TextureGL: Invalid wrapmode %d - Assuming default (repeat)", wrap);
    return GL_REPEAT;
  }
}
