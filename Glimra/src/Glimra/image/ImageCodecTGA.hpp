#pragma once

// ImageCodecTGA.hpp: Truevision TGA files of 8, 24 or 32 bits per pixel,
// uncompressed or run-length, true-colour or grey.

#include <Glimra/image/ImageCodec.hpp>

namespace Glimra
{
  class ImageCodecTGA : public ImageCodec
  {
  public:
    ImageCodecTGA();
    ~ImageCodecTGA() override;

    bool canRead(QFile& file) override;
    QString extensions() const override;
    QString name() const override;
    bool ping(ImageInfo& info, QFile& file) override;
    bool read(Image& image, QFile& file) override;
    bool write(const Image& image, QSaveFile& file) override;
  };
}
