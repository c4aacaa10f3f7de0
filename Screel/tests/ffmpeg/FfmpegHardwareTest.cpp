/*
 * Checks that a decoder asked for hardware decoding delivers a correct first picture with or
 * without a CUDA device. A shared helper opens the clip and judges the picture, while the tests
 * read the captured log to see which path was tried. The environment switch gets a child process
 * of its own, since it must be set before the first decoder opens.
 */
#include "ScreelTestMedia.hpp"

#include <Screel/ffmpeg/FfmpegDecoder.hpp>
#include <Screel/framework/VideoFrame.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <cstdlib>

namespace
{
  using Screel::AVDecoder;

  const QString kNoDevice = QStringLiteral("No CUDA device, using software decode");

  /// Opens the identity clip asking for hardware decoding and waits for its first picture.
  bool decodesWithHardwareAsked(TestSupport::LogCapture& log, void* cudaContext = nullptr)
  {
    auto options = ScreelTest::videoOptions(ScreelTest::media("identity10.mp4"));
    options.hardwareDecoding = true;
    options.cudaContext = cudaContext;
    auto decoder = ScreelTest::start(options);
    auto first = ScreelTest::waitOldest(*decoder, 0);
    EXPECT_TRUE(first);
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts(Torvik::Trace::ERROR).join('\n').toStdString();
    // Picture 0 carries luma 0. The null check comes first because the EXPECT_TRUE above does not
    // stop the function.
    return first && ScreelTest::lumaAt0(*first) == 0 && first->format == Screel::VideoFrame::FORMAT_YUV;
  }
}

// Without a CUDA device the decoder falls back to software decoding; the
// switch is read once, so setting it later changes nothing.
TEST(FfmpegDecoderHardware, SoftwareFallback)
{
  if (qEnvironmentVariableIsSet("SCREEL_FORCE_SOFTWARE_DECODE"))
    GTEST_SKIP() << "the switch is set for this process";
  {
    TestSupport::LogCapture log;
    EXPECT_TRUE(decodesWithHardwareAsked(log));
    // On a machine with a CUDA device the ready message appears instead, so the fallback message
    // is required only without it.
    if (!log.contains(QStringLiteral("NVDEC CUDA device ready")))
    {
      EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, kNoDevice));
    }
  }
  // The decoder above has already read the switch, so either message below shows that a device was
  // still asked for.
  qputenv("SCREEL_FORCE_SOFTWARE_DECODE", "1");
  {
    TestSupport::LogCapture log;
    EXPECT_TRUE(decodesWithHardwareAsked(log));
    EXPECT_TRUE(log.contains(kNoDevice) || log.contains(QStringLiteral("NVDEC CUDA device ready")));
  }
  qunsetenv("SCREEL_FORCE_SOFTWARE_DECODE");
}

// Run in a child process started with the switch set: no CUDA device is even asked for.
TEST(FfmpegDecoderHardware, ForcedSoftwareChild)
{
  if (qgetenv("SCREEL_FORCE_SOFTWARE_DECODE") != "1")
    GTEST_SKIP() << "run by ForcedSoftware in a child process";
  TestSupport::LogCapture log;
  EXPECT_TRUE(decodesWithHardwareAsked(log));
  EXPECT_FALSE(log.contains(kNoDevice));
  EXPECT_FALSE(log.contains(QStringLiteral("NVDEC")));
}

TEST(FfmpegDecoderHardware, ForcedSoftware)
{
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("SCREEL_FORCE_SOFTWARE_DECODE"), QStringLiteral("1"));
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // On Linux this link names the running test binary, so the child needs no path.
  child.start(QStringLiteral("/proc/self/exe"),
              {QStringLiteral("--gtest_filter=FfmpegDecoderHardware.ForcedSoftwareChild")});
  ASSERT_TRUE(child.waitForFinished(60000));
  const QByteArray output = child.readAll();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  // A skipped test also exits with 0, but then the summary counts 0 passed tests; this line proves
  // that the child's checks ran.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}
