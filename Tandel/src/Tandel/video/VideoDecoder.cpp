// Tandel/video/VideoDecoder.cpp - turns one VP8 packet into one video image.
#include <Tandel/video/VideoDecoder.hpp>

#include <Tandel/video/AVFrameVideoImage.hpp>
#include <Tandel/video/CodecLibrary.hpp>

#include <Torvik/log/Trace.hpp>


namespace Tandel
{
  namespace
  {
    // A VP8 key frame (bit 0 of the first byte clear) names its size: the
    // start code 9D 01 2A at bytes 3 to 5, then width and height as 14-bit
    // little-endian values (the two top bits are the scaling). The decoder
    // allocates for that size before it looks at the rest, so the size is
    // checked first. Inter frames keep the size of the last key frame.
    bool acceptableVp8Packet(const QByteArray& packet)
    {
      const auto* bytes = reinterpret_cast<const unsigned char*>(packet.constData());
      if ((bytes[0] & 1) != 0)
        return true;
      int width = 0;
      int height = 0;
      bool ok = packet.size() >= 10 && bytes[3] == 0x9d && bytes[4] == 0x01 && bytes[5] == 0x2a;
      if (packet.size() >= 10)
      {
        width = (bytes[6] | (bytes[7] << 8)) & 0x3fff;
        height = (bytes[8] | (bytes[9] << 8)) & 0x3fff;
      }
      ok = ok && width <= VideoDecoder::maxKeyFrameSide && height <= VideoDecoder::maxKeyFrameSide &&
           (long long)width * height <= VideoDecoder::maxKeyFramePixels;
      if (!ok)
        Torvik::Trace::error("VideoDecoder # Refused key frame %dx%d", width, height);
      return ok;
    }
  } // namespace

  VideoDecoder::VideoDecoder(const char* codecName)
  {
    Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG, "VideoDecoder::VideoDecoder");
    const CodecLibrary::Functions* av = CodecLibrary::functions();
    if (!av)
    {
      Torvik::Trace::error("Can't find %s decoder: %s", codecName, qUtf8Printable(CodecLibrary::loadError()));
      return;
    }
    m_frame = av->frameAlloc();
    const AVCodec* codec = av->findDecoderByName(codecName);
    if (!codec)
    {
      Torvik::Trace::error("Can't find %s decoder", codecName);
      return;
    }
    m_context = av->allocContext(codec);
    if (!m_context)
    {
      Torvik::Trace::error("Failed to allocated decoder context for %s", codecName);
      return;
    }
    if (av->open(m_context, codec, nullptr) < 0)
      Torvik::Trace::error("Failed to open decoder for %s", codecName);
  }

  VideoDecoder::~VideoDecoder()
  {
    // Both exist only where the library was loaded.
    if (const CodecLibrary::Functions* av = CodecLibrary::functions())
    {
      av->frameFree(&m_frame);
      av->freeContext(&m_context);
    }
  }

  std::shared_ptr<Torvik::VideoImage> VideoDecoder::decode(const QByteArray& data)
  {
    if (!m_context || !m_frame)
    {
      Torvik::Trace::error("Decoder is not opened");
      return {};
    }
    if (data.isEmpty())
    {
      Torvik::Trace::error("avcodec_send_packet failed");
      return {};
    }
    if (!acceptableVp8Packet(data))
      return {};
    const CodecLibrary::Functions* av = CodecLibrary::functions();
    AVPacket* packet = av->packetAlloc();
    if (!packet)
    {
      Torvik::Trace::error("Failed to allocate packet");
      return {};
    }
    packet->data = reinterpret_cast<uint8_t*>(const_cast<char*>(data.constData()));
    packet->size = int(data.size());
    // The codec copies the bytes into a padded buffer of its own.
    const int sent = av->sendPacket(m_context, packet);
    av->packetFree(&packet);
    if (sent != 0)
    {
      Torvik::Trace::error("avcodec_send_packet failed");
      return {};
    }
    if (av->receiveFrame(m_context, m_frame) != 0)
    {
      Torvik::Trace::error("avcodec_receive_frame failed");
      return {};
    }
    AVFrame* clone = av->frameClone(m_frame);
    av->frameUnref(m_frame);
    if (!clone)
    {
      Torvik::Trace::error("avcodec_receive_frame failed");
      return {};
    }
    return std::make_shared<AVFrameVideoImage>(clone, nullptr);
  }
} // namespace Tandel
