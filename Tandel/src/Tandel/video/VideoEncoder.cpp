// Tandel/video/VideoEncoder.cpp - turns one planar YUV 4:2:0 image into one VP8 packet.
#include <Tandel/video/VideoEncoder.hpp>

#include <Tandel/video/CodecLibrary.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/media/VideoImage.hpp>


namespace Tandel
{
  namespace
  {
    // The codec frame refers to the caller's pixels through one buffer whose
    // opaque value is a copy of the image's shared pointer: the image lives
    // as long as the codec holds the frame, and no pixel is copied.
    void releaseEncoderImage(void* opaque, uint8_t*)
    {
      // This drops only the reference held for the buffer; the image itself is destroyed when its
      // last shared pointer goes.
      delete static_cast<std::shared_ptr<Torvik::VideoImage>*>(opaque);
    }
  } // namespace

  // Every early return leaves `m_context` null, and `encode()` then answers with an empty packet
  // without touching the library.
  VideoEncoder::VideoEncoder(int width, int height, uint32_t gopSize, const char* codecName)
    : m_width(width), m_height(height)
  {
    Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG, "VideoEncoder::VideoEncoder");
    const CodecLibrary::Functions* av = CodecLibrary::functions();
    if (!av)
    {
      Torvik::Trace::error("Can't find %s encoder: %s", codecName, qUtf8Printable(CodecLibrary::loadError()));
      return;
    }
    const AVCodec* codec = av->findEncoderByName(codecName);
    if (!codec)
    {
      Torvik::Trace::error("Can't find %s encoder", codecName);
      return;
    }
    m_context = av->allocContext(codec);
    if (!m_context)
    {
      Torvik::Trace::error("Failed to allocate encoder context for %s", codecName);
      return;
    }
    // The target rate is 16 bits per pixel each second: 640x480 gives 640 * 480 * 16 = 4,915,200
    // bits per second. Both factors are widened first, so the product is not computed in 32 bits.
    m_context->bit_rate = int64_t(width) * int64_t(height) * 16;
    m_context->width = width;
    m_context->height = height;
    m_context->time_base = AVRational{1, 25};
    // The codec's field is a signed int, so larger values are capped: 4294967295 becomes
    // 2147483647 instead of turning negative.
    m_context->gop_size = int(gopSize > uint32_t(INT32_MAX) ? uint32_t(INT32_MAX) : gopSize);
    m_context->max_b_frames = 1;
    m_context->pix_fmt = AV_PIX_FMT_YUV420P;
    AVDictionary* options = nullptr;
    av->dictSet(&options, "rc_lookahead", "0", 0);
    av->dictSet(&options, "lag-in-frames", "0", 0);
    av->dictSet(&options, "deadline", "realtime", 0);
    if (av->open(m_context, codec, &options) < 0)
      Torvik::Trace::error("Failed to open encoder for %s", codecName);
    // `avcodec_open2` leaves in the dictionary the options it did not use, so the rest has to be
    // freed whether or not the open succeeded.
    av->dictFree(&options);
  }

  VideoEncoder::~VideoEncoder()
  {
    // The context exists only where the library was loaded.
    if (m_context)
      CodecLibrary::functions()->freeContext(&m_context);
  }

  QByteArray VideoEncoder::encode(const std::shared_ptr<Torvik::VideoImage>& image)
  {
    if (!m_context)
      return {};
    if (!image || image->width() != m_width || image->height() != m_height || !image->m_planes[0].m_data ||
        !image->m_planes[1].m_data || !image->m_planes[2].m_data || image->m_planes[0].m_lineSize <= 0)
    {
      // libvpx reads the planes at the size it was opened for: another size
      // would read outside the image.
      Torvik::Trace::error("VideoEncoder::encode # Refused image %dx%d for an encoder of %dx%d",
                           image ? image->width() : 0, image ? image->height() : 0, m_width, m_height);
      return {};
    }
    const CodecLibrary::Functions* av = CodecLibrary::functions();
    AVFrame* frame = av->frameAlloc();
    if (!frame)
      return {};
    // A buffer can carry only a plain pointer, so the shared pointer is copied to the heap. Once
    // `bufferCreate` succeeds the buffer owns that copy, and `releaseEncoderImage` deletes it.
    auto* keeper = new std::shared_ptr<Torvik::VideoImage>(image);
    // The length covers the first plane only: a line size of 640 and 480 rows give 307,200 bytes.
    // The other two planes are reached through `data` below and stay alive because the same image
    // owns them.
    const std::size_t bytes = std::size_t(image->m_planes[0].m_lineSize) * std::size_t(image->height());
    frame->buf[0] =
      av->bufferCreate(image->m_planes[0].m_data, bytes, &releaseEncoderImage, keeper, AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0])
    {
      // A failed `bufferCreate` does not call the release function, so the copy is deleted by
      // hand. After a success this delete would free it twice.
      delete keeper;
      av->frameFree(&frame);
      return {};
    }
    frame->width = image->width();
    frame->height = image->height();
    frame->format = AV_PIX_FMT_YUV420P;
    // No picture type is forced, so the encoder itself decides on key frames, guided by
    // `gop_size`.
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    for (int plane = 0; plane < 3; ++plane)
    {
      frame->data[plane] = image->m_planes[plane].m_data;
      frame->linesize[plane] = image->m_planes[plane].m_lineSize;
    }
    if (av->sendFrame(m_context, frame) != 0)
      Torvik::Trace::error("avcodec_send_frame have ruturned unexpected value");
    AVPacket* packet = av->packetAlloc();
    if (!packet)
    {
      av->frameFree(&frame);
      return {};
    }
    // The constructor used below copies the packet's bytes, so the result stays valid after
    // `packetFree`.
    QByteArray result;
    if (av->receivePacket(m_context, packet) != 0)
      Torvik::Trace::error("avcodec_receive_packet have ruturned unexpected value");
    else
      result = QByteArray(reinterpret_cast<const char*>(packet->data), packet->size);
    // This gives up only this method's reference to the pixels. If the codec kept one of its own,
    // the image is released later, when the codec lets go.
    av->frameFree(&frame);
    av->packetFree(&packet);
    return result;
  }
} // namespace Tandel
