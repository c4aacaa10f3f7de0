#pragma once

// ImageCodecQT.hpp: one image format of Qt's readers and writers (of those
// the product offers: png, jpeg, gif, webp, bmp, ico, tiff), converted to and
// from the library's 8-bit straight-alpha pixel formats.

#include <Glimra/image/ImageCodec.hpp>

#include <QtCore/QByteArray>

namespace Glimra
{
  class ImageCodecQT : public ImageCodec
  {
  public:
    explicit ImageCodecQT(const char* format);
    ~ImageCodecQT() override;

    /// Any file whose content is of an offered format, whatever this codec's
    /// own format name; Qt's other plug-ins never see the bytes.
    bool canRead(QFile& file) override;
    QString extensions() const override;
    QString name() const override;
    bool ping(ImageInfo& info, QFile& file) override;
    bool read(Image& image, QFile& file) override;
    bool write(const Image& image, QSaveFile& file) override;

  private:
    QByteArray m_format;
  };
}
