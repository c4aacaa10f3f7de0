#pragma once

// ImageCodecQT.hpp: one image format of Qt's readers and writers (png, jpg,
// webp and whatever the installed plug-ins offer), converted to and from the
// library's 8-bit straight-alpha pixel formats.

#include <Glimra/image/ImageCodec.hpp>

#include <QtCore/QByteArray>

namespace Glimra
{
  class ImageCodecQT : public ImageCodec
  {
  public:
    explicit ImageCodecQT(const char* format);
    ~ImageCodecQT() override;

    /// Any file that Qt can decode, whatever this codec's own format name.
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
