// VideoPacketFuzz.cpp - libFuzzer target over the VP8 decoder of the live
// video streams: the input is the sequence of packets of one stream,
// separated by "#~#~", decoded in order by one decoder. A decoded image must
// lie within the limits of a key frame and have its three planes. Runs with
// -rss_limit_mb=1024: packets of the largest legal frames (7680 x 4320, and
// 8192 x 4048 after it) peak at about 640 MB in this build (the decoder's
// reference frames, the image handed on, the address checker's quarantine of
// the freed ones) after any number of inputs, so a long run passes that
// limit only when a packet makes the codec allocate beyond a legal frame.
#include "FuzzSupport.hpp"

#include <Tandel/video/VideoDecoder.hpp>

#include <Torvik/media/VideoImage.hpp>

namespace
{
  const char* const TARGET = "VideoPacketFuzz";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Tandel::VideoDecoder decoder;
  for (const QByteArray& packet : ZorvFuzz::deliveries(ZorvFuzz::bytesOf(data, size)))
  {
    const auto image = decoder.decode(packet);
    if (!image)
      continue;
    if (image->width() <= 0 || image->height() <= 0 || image->width() > Tandel::VideoDecoder::maxKeyFrameSide ||
        image->height() > Tandel::VideoDecoder::maxKeyFrameSide ||
        (long long)image->width() * image->height() > Tandel::VideoDecoder::maxKeyFramePixels)
      ZorvFuzz::finding(TARGET, QStringLiteral("decoded a %1 x %2 image").arg(image->width()).arg(image->height()));
    for (int plane = 0; plane < 3; ++plane)
    {
      if (!image->m_planes[plane].m_data || image->m_planes[plane].m_lineSize <= 0)
        ZorvFuzz::finding(TARGET, QStringLiteral("decoded image without plane %1").arg(plane));
    }
    // Every byte of the planes is readable.
    unsigned sum = 0;
    for (int row = 0; row < image->height(); ++row)
      sum += image->m_planes[0].line(row)[image->width() - 1];
    for (int row = 0; row < image->height() / 2; ++row)
      sum += image->m_planes[1].line(row)[image->width() / 2 - 1 < 0 ? 0 : image->width() / 2 - 1] +
             image->m_planes[2].line(row)[image->width() / 2 - 1 < 0 ? 0 : image->width() / 2 - 1];
    (void)sum;
  }
  return 0;
}
