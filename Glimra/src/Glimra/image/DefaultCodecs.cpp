#include "Glimra/CodecRegistry.hpp"
#include "Glimra/ImageCodecBW.hpp"
#include "Glimra/ImageCodecDDS.hpp"
#include "Glimra/ImageCodecQT.hpp"
#include "Glimra/ImageCodecSVG.hpp"
#include "Glimra/ImageCodecTGA.hpp"

#include <QImageWriter>

namespace Glimra
{
  // The built-in codecs; the order is also the order of content sniffing.
  void registerDefaultCodecs(CodecRegistry& registry)
  {
    registry.registerCodec(std::make_shared<ImageCodecTGA>());
    registry.registerCodec(std::make_shared<ImageCodecSVG>());
    registry.registerCodec(std::make_shared<ImageCodecDDS>());
    for (const QByteArray& format : QImageWriter::supportedImageFormats())
      registry.registerCodec(std::make_shared<ImageCodecQT>(format.constData()));
    registry.registerCodec(std::make_shared<ImageCodecQT>("jpg"));
    registry.registerCodec(std::make_shared<ImageCodecBW>());
  }
}
