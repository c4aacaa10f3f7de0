// CodecRoundTripTest.cpp - the VP8 encoder and decoder: round trips, key
// frames, packets that must not kill a decoder, refused key-frame sizes and a
// codec that cannot be found.
#include "support/TandelTestSupport.hpp"

#include <Tandel/video/AVFrameVideoImage.hpp>
#include <Tandel/video/CodecLibrary.hpp>
#include <Tandel/video/VideoDecoder.hpp>
#include <Tandel/video/VideoEncoder.hpp>

#include <Geomi/Vector2T.hpp>
#include <Torvik/media/VideoImage.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using Tandel::VideoDecoder;
using Tandel::VideoEncoder;
using TandelTest::LogCapture;

namespace
{
  // A planar 4:2:0 frame whose luma bytes are all `luma` and chroma neutral.
  std::shared_ptr<Torvik::VideoImage> codecFlatFrame(int width, int height, int luma)
  {
    auto image = std::shared_ptr<Torvik::VideoImage>(new Torvik::VideoImage, [](Torvik::VideoImage* frame) {
      // An image keeps its planes until told to free them.
      frame->freeMemory();
      delete frame;
    });
    EXPECT_TRUE(image->allocateMemory(Torvik::FORMAT_YUV_420P, width, height));
    for (int plane = 0; plane < 3; ++plane)
    {
      const auto size = Torvik::VideoImage::planeSize(Torvik::FORMAT_YUV_420P, width, height, plane);
      for (int row = 0; row < size.y; ++row)
        std::memset(image->m_planes[plane].line(row), plane == 0 ? luma : 128, size_t(size.x));
    }
    return image;
  }

  // A frame with a diagonal luma gradient, so that closeness is checked per pixel.
  std::shared_ptr<Torvik::VideoImage> codecGradientFrame(int width, int height)
  {
    auto image = codecFlatFrame(width, height, 0);
    for (int row = 0; row < height; ++row)
      for (int x = 0; x < width; ++x)
        image->m_planes[0].line(row)[x] = uint8_t(16 + ((x + row) * 200) / (width + height));
    return image;
  }

  double codecMeanLuma(const Torvik::VideoImage& image)
  {
    double sum = 0;
    for (int row = 0; row < image.height(); ++row)
      for (int x = 0; x < image.width(); ++x)
        sum += image.m_planes[0].line(row)[x];
    return sum / double(image.pixels());
  }

  bool codecIsKeyFrame(const QByteArray& packet) { return !packet.isEmpty() && (uint8_t(packet[0]) & 1) == 0; }

  // Resident and peak resident set of this process, in kB.
  long codecStatusKb(const char* key)
  {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
      return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith(key))
        return line.mid(int(std::strlen(key))).trimmed().split(' ').value(0).toLong();
    return -1;
  }
} // namespace

// A 640 x 480 frame gives a packet at once, which a fresh decoder turns back
// into a 640 x 480 YUV 4:2:0 image close to the original, pixel by pixel.
TEST(CodecRoundTrip, GradientFrameDecodesClose)
{
  VideoEncoder encoder(640, 480, 1);
  VideoDecoder decoder;
  auto source = codecGradientFrame(640, 480);
  const QByteArray packet = encoder.encode(source);
  ASSERT_FALSE(packet.isEmpty());
  EXPECT_TRUE(codecIsKeyFrame(packet));
  auto image = decoder.decode(packet);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 640);
  EXPECT_EQ(image->height(), 480);
  EXPECT_EQ(image->m_format, Torvik::FORMAT_YUV_420P);
  ASSERT_NE(image->m_planes[1].m_data, nullptr);
  ASSERT_NE(image->m_planes[2].m_data, nullptr);
  double totalError = 0;
  int worst = 0;
  for (int row = 0; row < 480; ++row)
    for (int x = 0; x < 640; ++x)
    {
      const int diff = std::abs(int(image->m_planes[0].line(row)[x]) - int(source->m_planes[0].line(row)[x]));
      totalError += diff;
      worst = std::max(worst, diff);
    }
  EXPECT_LT(totalError / (640.0 * 480.0), 1.5);
  EXPECT_LE(worst, 12);
  EXPECT_NEAR(image->m_planes[1].line(100)[100], 128, 2);
}

// A decoded image shares the decoder's buffers by reference, so it stays
// whole after the next decode.
TEST(CodecRoundTrip, DecodedImageOutlivesTheNextDecode)
{
  VideoEncoder encoder(320, 240, 1);
  VideoDecoder decoder;
  auto first = decoder.decode(encoder.encode(codecFlatFrame(320, 240, 40)));
  auto second = decoder.decode(encoder.encode(codecFlatFrame(320, 240, 200)));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NEAR(codecMeanLuma(*first), 40, 2);
  EXPECT_NEAR(codecMeanLuma(*second), 200, 2);
}

// Frame n carries 16 + 2 (n mod 100) in every luma byte; each decoded frame
// names itself. Group-of-pictures length 1 gives only key frames; 20 gives key
// frames at 0, 20 and 40 only.
TEST(CodecRoundTrip, KeyFramesFollowTheGroupLength)
{
  struct Case
  {
    uint32_t gop;
    int frames;
    std::vector<int> keys;
  };
  const std::vector<Case> cases = {
    {1, 6, {0, 1, 2, 3, 4, 5}},
    {20, 60, {0, 20, 40}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "gop " << c.gop);
    VideoEncoder encoder(160, 120, c.gop);
    VideoDecoder decoder;
    std::vector<int> keys;
    for (int n = 0; n < c.frames; ++n)
    {
      const int luma = 16 + 2 * (n % 100);
      const QByteArray packet = encoder.encode(codecFlatFrame(160, 120, luma));
      ASSERT_FALSE(packet.isEmpty()) << n;
      if (codecIsKeyFrame(packet))
        keys.push_back(n);
      auto image = decoder.decode(packet);
      ASSERT_TRUE(image) << n;
      EXPECT_NEAR(codecMeanLuma(*image), luma, 2) << n;
    }
    EXPECT_EQ(keys, c.keys);
  }
}

// An empty packet between two inter frames is refused without reaching the
// codec, which would take it as the end of the stream; a corrupt packet is
// refused too. The next frame decodes in both cases.
TEST(CodecRoundTrip, EmptyOrCorruptPacketLeavesTheDecoderWorking)
{
  const QByteArray corrupt = QByteArray::fromHex("31ffffff00aa55aa55aa55aa55aa55aa55");
  struct Case
  {
    const char* name;
    QByteArray packet;
    const char* error;
  };
  const std::vector<Case> cases = {
    {"empty", QByteArray(), "avcodec_send_packet failed"},
    {"corrupt", corrupt, nullptr},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    VideoEncoder encoder(160, 120, 100);
    VideoDecoder decoder;
    std::vector<QByteArray> packets;
    for (int n = 0; n < 4; ++n)
      packets.push_back(encoder.encode(codecFlatFrame(160, 120, 16 + 2 * n)));
    ASSERT_TRUE(codecIsKeyFrame(packets[0]));
    ASSERT_FALSE(codecIsKeyFrame(packets[1]));
    ASSERT_FALSE(codecIsKeyFrame(packets[2]));
    ASSERT_TRUE(decoder.decode(packets[0]));
    ASSERT_TRUE(decoder.decode(packets[1]));
    {
      LogCapture capture;
      EXPECT_FALSE(decoder.decode(c.packet));
      if (c.error)
        EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QString::fromLatin1(c.error)))
          << capture.texts().join('\n').toStdString();
      else
        EXPECT_FALSE(capture.texts(Torvik::Trace::ERROR).isEmpty());
    }
    for (int n = 2; n < 4; ++n)
    {
      auto image = decoder.decode(packets[size_t(n)]);
      ASSERT_TRUE(image) << n;
      EXPECT_NEAR(codecMeanLuma(*image), 16 + 2 * n, 2) << n;
    }
  }
}

// A key frame is checked before the codec sees it: short headers, another
// start code and sizes beyond 8192 a side or 7680 x 4320 pixels are refused.
// The 16383 x 16383 claim costs the process no memory to speak of.
TEST(CodecRoundTrip, OversizedOrMalformedKeyFramesAreRefused)
{
  VideoEncoder encoder(64, 64, 1);
  const QByteArray real = encoder.encode(codecFlatFrame(64, 64, 100));
  ASSERT_GE(real.size(), 10);
  ASSERT_TRUE(codecIsKeyFrame(real));
  auto withSize = [&real](int width, int height) {
    QByteArray packet = real;
    packet[6] = char(width & 0xff);
    packet[7] = char((width >> 8) & 0x3f);
    packet[8] = char(height & 0xff);
    packet[9] = char((height >> 8) & 0x3f);
    return packet;
  };
  QByteArray otherCode = real;
  otherCode[4] = char(0x02);
  struct Case
  {
    const char* name;
    QByteArray packet;
    const char* error;
  };
  const std::vector<Case> cases = {
    {"huge", withSize(16383, 16383), "VideoDecoder # Refused key frame 16383x16383"},
    {"side above 8192", withSize(8193, 16), "VideoDecoder # Refused key frame 8193x16"},
    {"too many pixels", withSize(7681, 4320), "VideoDecoder # Refused key frame 7681x4320"},
    {"another start code", otherCode, "VideoDecoder # Refused key frame 64x64"},
    {"short header", real.left(9), "VideoDecoder # Refused key frame 0x0"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    VideoDecoder decoder;
    LogCapture capture;
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    const bool peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    clear.close();
    const long before = codecStatusKb("VmRSS:");
    EXPECT_FALSE(decoder.decode(c.packet));
    EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QString::fromLatin1(c.error)))
      << capture.texts().join('\n').toStdString();
    if (peakReset && before > 0)
    {
      EXPECT_LT(codecStatusKb("VmHWM:") - before, 64 * 1024);
    }
    // The refusals leave the decoder working.
    auto image = decoder.decode(real);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 64);
  }
  // The largest accepted size passes the check and reaches the codec.
  VideoDecoder decoder;
  LogCapture capture;
  decoder.decode(withSize(7680, 4320));
  EXPECT_FALSE(capture.contains(QStringLiteral("Refused key frame")));
}

// A codec that cannot be found leaves objects that answer with empty results:
// the encoder silently, the decoder with its error line.
TEST(CodecRoundTrip, MissingCodecGivesEmptyResults)
{
  LogCapture capture;
  VideoEncoder encoder(64, 64, 1, "no-such-codec");
  VideoDecoder decoder("no-such-codec");
  EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QStringLiteral("Can't find no-such-codec encoder")));
  EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QStringLiteral("Can't find no-such-codec decoder")));
  EXPECT_FALSE(encoder.hasContext());
  EXPECT_FALSE(decoder.hasContext());
  capture.clear();
  EXPECT_TRUE(encoder.encode(codecFlatFrame(64, 64, 50)).isEmpty());
  EXPECT_TRUE(capture.texts(Torvik::Trace::ERROR).isEmpty());
  VideoEncoder real(64, 64, 1);
  EXPECT_FALSE(decoder.decode(real.encode(codecFlatFrame(64, 64, 50))));
  EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QStringLiteral("Decoder is not opened")));
}

// An image of another size than the encoder's would be read outside its
// planes by the codec: it is refused, and the encoder goes on.
TEST(CodecRoundTrip, ImageOfAnotherSizeIsRefused)
{
  VideoEncoder encoder(640, 480, 1);
  LogCapture capture;
  EXPECT_TRUE(encoder.encode(codecFlatFrame(320, 240, 50)).isEmpty());
  EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QStringLiteral("VideoEncoder::encode # Refused image 320x240")));
  EXPECT_TRUE(encoder.encode(std::make_shared<Torvik::VideoImage>()).isEmpty());
  EXPECT_FALSE(encoder.encode(codecFlatFrame(640, 480, 50)).isEmpty());
}

// The image of a planar 4:2:2 frame reports 4:2:2 with chroma line sizes
// twice the frame's; other frames report 4:2:0 with the frame's line sizes.
TEST(CodecRoundTrip, FrameImageTakesFormatAndPlanes)
{
  struct Case
  {
    AVPixelFormat format;
    Torvik::ImageFormat expected;
    int chromaFactor;
  };
  const std::vector<Case> cases = {
    {AV_PIX_FMT_YUV422P, Torvik::FORMAT_YUV_422P, 2},
    {AV_PIX_FMT_YUVJ422P, Torvik::FORMAT_YUV_422P, 2},
    {AV_PIX_FMT_YUV420P, Torvik::FORMAT_YUV_420P, 1},
  };
  const Tandel::CodecLibrary::Functions* av = Tandel::CodecLibrary::functions();
  ASSERT_NE(av, nullptr) << Tandel::CodecLibrary::loadError().toStdString();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(int(c.format));
    AVFrame* frame = av->frameAlloc();
    ASSERT_NE(frame, nullptr);
    frame->format = c.format;
    frame->width = 64;
    frame->height = 32;
    ASSERT_EQ(av->frameGetBuffer(frame, 0), 0);
    auto image = std::make_shared<Tandel::AVFrameVideoImage>(frame, nullptr);
    EXPECT_EQ(image->m_format, c.expected);
    EXPECT_EQ(image->width(), 64);
    EXPECT_EQ(image->height(), 32);
    EXPECT_EQ(image->raw(), frame);
    EXPECT_EQ(image->m_planes[0].m_data, frame->data[0]);
    EXPECT_EQ(image->m_planes[0].m_lineSize, frame->linesize[0]);
    EXPECT_EQ(image->m_planes[1].m_data, frame->data[1]);
    EXPECT_EQ(image->m_planes[1].m_lineSize, frame->linesize[1] * c.chromaFactor);
    EXPECT_EQ(image->m_planes[2].m_lineSize, frame->linesize[2] * c.chromaFactor);
    // A copy shares the frame; it stays valid after the first image goes.
    auto copy = std::make_shared<Tandel::AVFrameVideoImage>(*image);
    image.reset();
    EXPECT_EQ(copy->raw(), frame);
    EXPECT_GT(copy->raw()->linesize[0], 0);
  }
}

// The codec library is opened when a stream first needs it; a library that
// cannot be opened, or that lacks a function, is named with the reason.
TEST(CodecRoundTrip, CodecLibraryLoadsOnceOrNamesWhatIsMissing)
{
  using namespace Tandel::CodecLibrary;
  ASSERT_NE(functions(), nullptr) << loadError().toStdString();
  EXPECT_EQ(functions(), functions());
  EXPECT_TRUE(loadError().isEmpty());

  QString error;
  EXPECT_EQ(loadFrom("libzorv-no-such-codec.so.1", "libavcodec.so.59", &error), nullptr);
  EXPECT_TRUE(error.startsWith(QStringLiteral("The video codec library libzorv-no-such-codec.so.1 could not be "
                                              "loaded: ")))
    << error.toStdString();
  // A library without the codec functions: the C library stands in for it.
  EXPECT_EQ(loadFrom("libc.so.6", "libc.so.6", &error), nullptr);
  EXPECT_EQ(error, QStringLiteral("The video codec library libc.so.6 has no av_buffer_create"));
}

// The network and device layers' libraries are opened by name as the codecs
// are; a library that cannot be opened, or that lacks a set-up function, is
// named with the reason, and nothing is set up.
TEST(CodecRoundTrip, StreamLayerLibrariesLoadOrNameWhatIsMissing)
{
  using namespace Tandel::CodecLibrary;
  QString error = "untouched";
  const std::unique_ptr<const LayerFunctions> layers = loadLayersFrom("libavformat.so.59", "libavdevice.so.59", &error);
  ASSERT_NE(layers, nullptr) << error.toStdString();
  EXPECT_EQ(error, QString());
  EXPECT_NE(layers->networkInit, nullptr);
  EXPECT_NE(layers->registerAllDevices, nullptr);

  struct Case
  {
    const char* avformat;
    const char* avdevice;
    QString error;
    bool prefixOnly;
  };
  const std::vector<Case> cases = {
    {"libzorv-no-such-format.so.1", "libavdevice.so.59",
     "The video stream library libzorv-no-such-format.so.1 could not be loaded: ", true},
    {"libavformat.so.59", "libzorv-no-such-device.so.1",
     "The video stream library libzorv-no-such-device.so.1 could not be loaded: ", true},
    // The C library stands in for a library without the set-up functions.
    {"libc.so.6", "libavdevice.so.59", "The video stream library libc.so.6 has no avformat_network_init", false},
    {"libavformat.so.59", "libc.so.6", "The video stream library libc.so.6 has no avdevice_register_all", false},
  };
  const int setUps = layerSetUps();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.error.toStdString());
    EXPECT_EQ(loadLayersFrom(c.avformat, c.avdevice, &error), nullptr);
    if (c.prefixOnly)
      EXPECT_TRUE(error.startsWith(c.error) && error.size() > c.error.size()) << error.toStdString();
    else
      EXPECT_EQ(error, c.error);
  }
  // Loading sets nothing up; only setUpStreamLayers() does.
  EXPECT_EQ(layerSetUps(), setUps);
}
