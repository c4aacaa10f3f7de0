#include <Glimra/image/BoundedImageReader.hpp>
#include <Glimra/image/CodecRegistry.hpp>
#include <Glimra/image/ImageCodecBW.hpp>
#include <Glimra/image/ImageCodecDDS.hpp>
#include <Glimra/image/ImageCodecQT.hpp>
#include <Glimra/image/ImageCodecSVG.hpp>
#include <Glimra/image/ImageCodecTGA.hpp>

#include <QtGui/QImageWriter>

namespace Glimra
{
  // The built-in codecs; the order is also the order of content sniffing.
  // Of Qt's writers only the formats the product needs are offered: every
  // other installed plug-in is a decoder of hostile bytes that nobody needs.
  void registerDefaultCodecs(CodecRegistry& registry)
  {
    registry.registerCodec(std::make_shared<ImageCodecTGA>());
    registry.registerCodec(std::make_shared<ImageCodecSVG>());
    registry.registerCodec(std::make_shared<ImageCodecDDS>());
    for (const QByteArray& format : QImageWriter::supportedImageFormats())
      if (BoundedImageReader::isQtFormatOffered(format))
        registry.registerCodec(std::make_shared<ImageCodecQT>(format.constData()));
    registry.registerCodec(std::make_shared<ImageCodecQT>("jpg"));
    registry.registerCodec(std::make_shared<ImageCodecBW>());
  }
}
