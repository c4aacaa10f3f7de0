#pragma once

// ImageCodecDDS.hpp: DDS files of DXT1, DXT3 or DXT5 levels (a 128-byte
// header, then every level without gaps). Levels are read one at a time
// into a CompressedImage; whole files are written by writeMipmaps.

#include <Glimra/image/ImageCodec.hpp>
#include <Glimra/image/PixelFormat.hpp>

#include <QtCore/QSize>

#include <cstdint>
#include <vector>

namespace Glimra
{
  class ImageCodecDDS : public ImageCodec
  {
  public:
    ImageCodecDDS();
    ~ImageCodecDDS() override;

    bool canRead(QFile& file) override;
    QString extensions() const override;
    QString name() const override;
    bool ping(ImageInfo& info, QFile& file) override;
    bool read(CompressedImage& image, QFile& file, int level) override;
    /// DDS files hold compressed levels only: false.
    bool read(Image& image, QFile& file) override;
    /// Single images are not written as DDS: false (see writeMipmaps).
    bool write(const Image& image, QSaveFile& file) override;

    /// Writes the header and `levels` levels of `compression` starting at
    /// `size`, all bytes in one block, replacing `path` only when complete.
    static bool writeMipmaps(const QString& path, PixelFormat::Compression compression, QSize size, int levels,
                             const std::vector<unsigned char>& bytes);
  };
}
