/*
 * Creates the decoder that the options ask for: a registered backend of that name first, then the
 * built-in dummy, and the FFmpeg decoder for everything else, unknown names included.
 */
#include <Screel/framework/AVDecoder.hpp>

#include <Screel/framework/AVDecoderRegistryPrivate.hpp>
#include <Screel/framework/DummyDecoder.hpp>

#include <Screel/ffmpeg/FfmpegDecoder.hpp>

namespace Screel
{
  std::shared_ptr<AVDecoder> AVDecoder::create(const Options& options)
  {
    QString name = options.decoder;
    // An explicit decoder name wins over the source's scheme.
    if (name.isEmpty() && options.source.startsWith(QLatin1String("ndi://")))
      name = QStringLiteral("ndi");
    std::shared_ptr<AVDecoder> decoder;
    if (const Factory* factory = detail::findDecoderBackend(name))
      decoder = (*factory)();
    else if (name == QLatin1String("dummy"))
      decoder = std::make_shared<DummyDecoder>();
    else
      decoder = std::make_shared<FfmpegDecoder>();
    detail::addLiveDecoder(decoder);
    decoder->load(options);
    return decoder;
  }
}
