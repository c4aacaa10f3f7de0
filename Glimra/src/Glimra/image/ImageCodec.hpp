#pragma once

// ImageCodec.hpp: the interface of one image file format. A codec recognises
// its files by content, reports size and pixel format from the header,
// decodes files into images and (for most formats) encodes images.

class QFile;
class QSaveFile;
class QString;

namespace Glimra
{
  class CompressedImage;
  class Image;
  struct ImageInfo;

  class ImageCodec
  {
  public:
    virtual ~ImageCodec();
    /// Whether the file's content is of this format; the file position is
    /// left where it was.
    virtual bool canRead(QFile& file) = 0;
    /// The file suffixes of the format, separated by single spaces.
    virtual QString extensions() const = 0;
    virtual QString name() const = 0;
    /// Width, height, pixel format (and level count) from the header.
    virtual bool ping(ImageInfo& info, QFile& file) = 0;
    /// One block-compressed level; only mipmap file formats have them.
    virtual bool read(CompressedImage& image, QFile& file, int level);
    virtual bool read(Image& image, QFile& file) = 0;
    virtual bool write(const Image& image, QSaveFile& file) = 0;
    /// `write` takes premultiplied pixels as they are.
    virtual bool canWritePremultipliedAlpha() const;
  };
}
