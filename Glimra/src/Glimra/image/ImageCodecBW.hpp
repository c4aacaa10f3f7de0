#pragma once

// ImageCodecBW.hpp: the library's own image file (suffix "bwimg"): a tagged
// header that keeps the exact pixel format, then the pixel rows, LZ4
// compressed. The only codec that stores premultiplied pixels as they are.

#include <Glimra/image/ImageCodec.hpp>

namespace Glimra
{
  class ImageCodecBW : public ImageCodec
  {
  public:
    ImageCodecBW();
    ~ImageCodecBW() override;

    bool canRead(QFile& file) override;
    QString extensions() const override;
    QString name() const override;
    bool ping(ImageInfo& info, QFile& file) override;
    bool read(Image& image, QFile& file) override;
    bool write(const Image& image, QSaveFile& file) override;
    bool canWritePremultipliedAlpha() const override;
  };
}
