#pragma once

// ImageCodecSVG.hpp: SVG documents rendered with Qt's SVG renderer, after
// every reference outside the document (files, network, entities) has been
// removed from them.

#include <Glimra/image/ImageCodec.hpp>

namespace Glimra
{
  /// SVG documents rendered with Qt's SVG renderer; never written.
  class ImageCodecSVG : public ImageCodec
  {
  public:
    ImageCodecSVG();
    ~ImageCodecSVG() override;

    bool canRead(QFile& file) override;
    QString extensions() const override;
    QString name() const override;
    bool ping(ImageInfo& info, QFile& file) override;
    /// Refuses documents with text when the process has no GUI application:
    /// Qt's text layout needs the font database of one.
    bool read(Image& image, QFile& file) override;
    bool write(const Image& image, QSaveFile& file) override;
  };
}
