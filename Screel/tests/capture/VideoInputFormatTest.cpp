/*
 * Follows a capture format from the text a device listing prints to the options a demuxer is
 * opened with. Listing lines are parsed into formats, the chooser picks one of them by the
 * decoder's options and hints, and the pick is written into the demuxer options as strings. Each
 * stage is tested by itself on hand-made input, so no capture device is needed. The last test
 * covers the step before the listing, where the video part is cut out of a device string.
 */
#include <Screel/capture/VideoInputFormat.hpp>

#include <Screel/ffmpeg/CaptureFormatScan.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <QtCore/QStringList>

namespace
{
  using Screel::AVDecoder;
  using Screel::VideoInputFormat;

  // Also checks the return value for each line: true at level 32 and false at any other, so
  // passing 24 expects every line to be refused.
  std::vector<VideoInputFormat> parse(const QStringList& lines, int level = 32)
  {
    // One parser takes all the lines, because a size line belongs to the pin and the format named
    // above it. A new parser per line would lose both.
    Screel::VideoInputFormatParser parser;
    for (const QString& line : lines)
      EXPECT_EQ(parser.parseLine(level, line), level == 32);
    return parser.formats();
  }

  VideoInputFormat format(int kind, const QString& name, int w, int h, double rate)
  {
    VideoInputFormat f;
    f.kind = kind;
    f.pin = QStringLiteral("Capture");
    // `name` goes into only one of the two name fields, by kind. The chooser and the warning text
    // tell codecs from pixel formats this way, so a test must pass the kind that fits the name.
    if (kind == VideoInputFormat::KIND_COMPRESSED)
      f.codecName = name;
    else
      f.pixelFormatName = name;
    f.width = w;
    f.height = h;
    f.frameRate = rate;
    return f;
  }

  QString describe(const VideoInputFormat& f)
  {
    // %2 and %3 stand together without a space because these tests expect just one of the two
    // names to be filled, as in "Capture mjpeg 1280x720@10 k3".
    return QStringLiteral("%1 %2%3 %4x%5@%6 k%7")
      .arg(f.pin, f.codecName, f.pixelFormatName)
      .arg(f.width)
      .arg(f.height)
      .arg(f.frameRate)
      .arg(f.kind);
  }
}

// A canned listing: pins, pixel formats and codecs, ranges of rates.
TEST(VideoInputFormatParser, CannedListing)
{
  const QStringList lines = {
    "DirectShow video device options (from video devices)",
    " Pin \"Capture\" (alternative pin name \"0\")",
    "  pixel_format=yuyv422  min s=1920x1080 fps=5 max s=1920x1080 fps=60",
    "  pixel_format=yuyv422",
    "  min s=1920x1080 fps=5 max s=1920x1080 fps=60",
    "  vcodec=mjpeg",
    "  min s=1280x720 fps=10 max s=1280x720 fps=120",
    "  unknown compression type 0x32315659",
    "  min s=640x480 fps=30 max s=640x480 fps=30",
    " Pin \"Still\" (alternative pin name \"1\")",
    "  pixel_format=bgr24",
    "  min s=320x240 fps=30 max s=640x480 fps=30",
    "  pixel_format=nv12",
    "  min s=800x600 fps=29.97 max s=800x600 fps=29.97",
  };
  const std::vector<VideoInputFormat> formats = parse(lines);
  QStringList got;
  for (const auto& f : formats)
    got << describe(f);
  // The yuyv422 mode is listed twice, on one line and on two, but is expected once. A range of
  // rates gives its two ends and the steps 30 and 60 between them: 5 to 60 becomes 5, 30, 60, and
  // 10 to 120 becomes 10, 30, 60, 120. Equal ends give one entry. The 640x480 line adds nothing,
  // since it follows an unknown compression type, and a range of sizes is recorded as -1x-1.
  EXPECT_EQ(got, (QStringList{
                   "Capture yuyv422 1920x1080@5 k2",
                   "Capture yuyv422 1920x1080@30 k2",
                   "Capture yuyv422 1920x1080@60 k2",
                   "Capture mjpeg 1280x720@10 k3",
                   "Capture mjpeg 1280x720@30 k3",
                   "Capture mjpeg 1280x720@60 k3",
                   "Capture mjpeg 1280x720@120 k3",
                   "Still bgr24 -1x-1@30 k1",
                   "Still nv12 800x600@29.97 k0",
                 }));
  // Lines at other levels are not handled.
  EXPECT_TRUE(parse(lines, 24).empty());
  // A size line before any pin adds nothing.
  EXPECT_TRUE(parse({"pixel_format=yuyv422", "min s=1x1 fps=1 max s=1x1 fps=1"}).empty());
}

// The chooser's requirements and preferences.
TEST(VideoInputFormatChooser, Choices)
{
  using K = VideoInputFormat;
  struct Row
  {
    const char* name;
    std::vector<VideoInputFormat> formats;
    QMap<QString, QString> demuxerOptions;
    bool preferUncompressed;
    // Index into `formats` of the entry to be chosen, or -1 where the chooser must return null.
    int expected;
  };
  // These differ in rate only, so the index shows how the rate was treated: 2 is the fastest, and
  // 1 is the entry that a framerate of "30" asks for.
  const std::vector<VideoInputFormat> yuyv = {format(K::KIND_YUV, "yuyv422", 1920, 1080, 5),
                                              format(K::KIND_YUV, "yuyv422", 1920, 1080, 30),
                                              format(K::KIND_YUV, "yuyv422", 1920, 1080, 60)};
  // The compressed entry is the larger one, so size and the preference for uncompressed pull in
  // opposite directions, and the flag decides between index 1 and index 0.
  const std::vector<VideoInputFormat> mixed = {format(K::KIND_COMPRESSED, "mjpeg", 3840, 2160, 30),
                                               format(K::KIND_YUV, "yuyv422", 1920, 1080, 30)};
  const std::vector<VideoInputFormat> yuvThenRgb = {format(K::KIND_YUV, "yuyv422", 1920, 1080, 30),
                                                    format(K::KIND_RGB, "bgr24", 1920, 1080, 30)};
  // The same pair in reverse. YUV must win from either place, which shows that the kind decides
  // and not the position in the list.
  const std::vector<VideoInputFormat> rgbThenYuv = {yuvThenRgb[1], yuvThenRgb[0]};
  const Row rows[] = {
    {"the fastest within the hints", yuyv, {}, true, 2},
    {"uncompressed preferred", mixed, {}, true, 1},
    {"without the preference the larger", mixed, {}, false, 0},
    {"YUV stays before RGB", yuvThenRgb, {}, true, 0},
    {"YUV replaces RGB", rgbThenYuv, {}, true, 1},
    {"video_size restricts", yuyv, {{"video_size", "1280x720"}}, true, -1},
    {"video_size that matches", mixed, {{"video_size", "3840x2160"}}, true, 0},
    {"a rational framerate sets no requirement", yuyv, {{"framerate", "10000000:333333"}}, true, 2},
    {"a numeric framerate", yuyv, {{"framerate", "30"}}, true, 1},
    {"an empty pin name rejects all", yuyv, {{"video_pin_name", ""}}, true, -1},
    {"pixel_format", mixed, {{"pixel_format", "yuyv422"}}, false, 1},
    {"nothing offered", {}, {}, true, -1},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    AVDecoder::Options options;
    options.source = QStringLiteral("video=Choices");
    options.demuxerOptions = row.demuxerOptions;
    options.hints.preferUncompressed = row.preferUncompressed;
    const VideoInputFormat* chosen = Screel::chooseFormat(row.formats, options);
    // The chooser returns a pointer into the vector it was given, so subtracting data() gives the
    // index. That holds only while `row.formats` is alive and unchanged.
    EXPECT_EQ(chosen ? int(chosen - row.formats.data()) : -1, row.expected);
  }
  // The decoder's pixel-format family restricts the kind.
  AVDecoder::Options rgb;
  // With no family set, the table above expects YUV from this same list. The value 3 has to turn
  // the choice to the RGB entry.
  rgb.pixelFormat = 3;
  const VideoInputFormat* chosen = Screel::chooseFormat(yuvThenRgb, rgb);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->kind, K::KIND_RGB);
}

// A format outside the hints is still chosen, with the warning once per source.
TEST(VideoInputFormatChooser, WarnsOncePerSource)
{
  TestSupport::LogCapture log;
  const std::vector<VideoInputFormat> small = {format(VideoInputFormat::KIND_YUV, "yuyv422", 640, 480, 30),
                                               format(VideoInputFormat::KIND_YUV, "yuyv422", 640, 480, 29.97),
                                               format(VideoInputFormat::KIND_COMPRESSED, "mjpeg", 640, 480, 30)};
  // The set of warned sources lives as long as the process: a name of its own per run.
  static int run = 0;
  const QString source = QStringLiteral("video=Small Camera %1").arg(++run);
  AVDecoder::Options options;
  options.source = source;
  // All three calls must return a format. Only the number of warnings, checked afterwards, tells
  // the first call from the later ones.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Screel::chooseFormat(small, options));
  const QStringList warnings = log.texts(Torvik::Trace::WARNING);
  ASSERT_EQ(warnings.size(), 1);
  // The text groups sizes by format name, with mjpeg first although it is last in `small`. A whole
  // rate is printed bare, as 30, and a fractional one with three decimals, as 29.970.
  EXPECT_EQ(warnings[0], "Failed to find optimal video input format for video input " + source +
                           ", available formats:\n  mjpeg: 640x480@30\n  yuyv422: 640x480@30, 640x480@29.970");
}

// Writing the choice into the demuxer options.
TEST(VideoInputFormatApply, DemuxerOptions)
{
  struct Row
  {
    const char* name;
    QString demuxer;
    VideoInputFormat format;
    // The whole map, not a subset: the options start out empty, so an extra key fails the row just
    // as a missing one does.
    QMap<QString, QString> expected;
  };
  // For dshow, 30 frames a second is 10000000 / 30 = 333333 units of 100 ns, with the fraction
  // dropped. In the last row the size of -1x-1 and the rate of 0 write no key, which leaves only
  // the pin name.
  const Row rows[] = {
    {"dshow takes the interval in 100 ns",
     "dshow",
     format(VideoInputFormat::KIND_YUV, "yuyv422", 1920, 1080, 30),
     {{"video_pin_name", "Capture"},
      {"pixel_format", "yuyv422"},
      {"video_size", "1920x1080"},
      {"framerate", "10000000:333333"}}},
    {"others take the rate",
     "v4l2",
     format(VideoInputFormat::KIND_YUV, "yuyv422", 1280, 720, 29.97),
     {{"video_pin_name", "Capture"}, {"pixel_format", "yuyv422"}, {"video_size", "1280x720"}, {"framerate", "29.97"}}},
    {"a codec is not applied, a size range neither",
     "dshow",
     format(VideoInputFormat::KIND_COMPRESSED, "mjpeg", -1, -1, 0),
     {{"video_pin_name", "Capture"}}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    AVDecoder::Options options;
    options.demuxer = row.demuxer;
    Screel::applyFormatOptions(row.format, options);
    EXPECT_EQ(options.demuxerOptions, row.expected);
  }
}

// Only the video part of a device string is scanned; without one nothing is opened.
TEST(CaptureFormatScan, VideoPart)
{
  // The result keeps its "video=" prefix, and the part is found on either side of the audio part.
  EXPECT_EQ(Screel::videoPartOf("video=Cam A:audio=Mic"), QStringLiteral("video=Cam A"));
  EXPECT_EQ(Screel::videoPartOf("audio=Mic:video=Cam B"), QStringLiteral("video=Cam B"));
  EXPECT_EQ(Screel::videoPartOf("audio=Mic"), QString());
  // Made before the scan, so that anything the scan logs would be caught. An empty log is the sign
  // that it stopped early.
  TestSupport::LogCapture log;
  EXPECT_TRUE(Screel::scanInputFormats("audio=Mic", nullptr, {}).empty());
  EXPECT_TRUE(log.texts().isEmpty());
}
