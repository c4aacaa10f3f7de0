#include "ScreelTestMedia.hpp"

#include <Screel/audio/AudioTransfer.hpp>
#include <Screel/ffmpeg/FfmpegDecoder.hpp>
#include <Screel/framework/VideoFrame.hpp>

#include <Auvren/CallbackTime.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/ModuleOutCollect.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/LoopbackListener.hpp>
#include <TestSupport/ThreadState.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <QtCore/QFile>

#include <chrono>
#include <cmath>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
  using Screel::AVDecoder;
  using Screel::AVSync;
  using Screel::FfmpegDecoder;
  using Screel::VideoFrame;
  using ScreelTest::media;

  /// Accepts one connection on `listener` within `timeoutMs`; -1 when none came.
  int acceptOne(const TestSupport::LoopbackListener& listener, int timeoutMs)
  {
    pollfd p{listener.descriptor(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
      return -1;
    return ::accept4(listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
  }

  /// Closes with a reset instead of an orderly end.
  void reset(int fd)
  {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
  }
}

// The lavfi input device plays, and refuses every seek but the one to the
// beginning, which re-opens it.
TEST(FfmpegDecoderSources, LiveInputDevice)
{
  AVDecoder::Options options;
  options.source = QStringLiteral("color=c=white:s=64x64:r=30");
  options.demuxer = QStringLiteral("lavfi");
  auto decoder = ScreelTest::start(options);
  auto first = ScreelTest::waitOldest(*decoder, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(ScreelTest::lumaAt0(*first), 235);
  // Pictures decoded after a request were decoded after the thread took it:
  // the thread looks at requests before every read.
  auto newestAfter = [&](int index) {
    std::shared_ptr<VideoFrame> newest;
    TestSupport::waitUntil([&] {
      AVDecoder::ErrorFlags errors;
      newest = decoder->playFrame(Torvik::TimeStamp::currentTime(), errors, AVDecoder::PLAY_FLAG_NEWEST);
      return newest && newest->index > index + 12;
    });
    return newest;
  };
  for (double target : {5.0, 0.5})
  {
    SCOPED_TRACE(target);
    AVDecoder::ErrorFlags errors;
    auto before = decoder->playFrame(Torvik::TimeStamp::currentTime(), errors, AVDecoder::PLAY_FLAG_NEWEST);
    ASSERT_TRUE(before);
    const int generation = decoder->seek(target, true);
    auto after = newestAfter(before->index);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->generation, 0);
    EXPECT_LT(after->generation, generation);
  }
  EXPECT_EQ(decoder->sync()->generation(), 0);
  const int restart = decoder->seek(0.0, false);
  auto reopened = ScreelTest::waitOldest(*decoder, restart);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->time, 0.0);
  EXPECT_FALSE(decoder->hasError());
}

// `close` makes an open that waits on a silent listener return promptly.
TEST(FfmpegDecoderSources, CloseInterruptsABlockedOpen)
{
  TestSupport::LoopbackListener listener;
  AVDecoder::Options options;
  options.source = QStringLiteral("tcp://127.0.0.1:%1").arg(listener.port());
  auto decoder = ScreelTest::start(options);
  const int peer = acceptOne(listener, 10000);
  ASSERT_GE(peer, 0);
  // The decoder's thread now sleeps reading the first bytes.
  ASSERT_TRUE(TestSupport::waitUntilBlocked(TestSupport::threadsNamed("FfmpegDecoder")));
  TestSupport::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  decoder->close();
  ASSERT_TRUE(decoder->waitEnd(5000));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // FFmpeg checks the interrupt between waits of 100 ms on the socket; the
  // open has no time-out of its own, so without the interrupt it would wait
  // for as long as the listener stays silent. The bound leaves room for a
  // loaded machine.
  RecordProperty("closeMilliseconds", int(ms));
  EXPECT_LT(ms, 2000.0);
  EXPECT_EQ(decoder->state().state(), AVDecoder::STATE_ERROR);
  ::close(peer);
}

// A source that fails every read ends in the error state and closes: the
// device it claimed is free at once for the next decoder, and its audio
// transfer learns that no more audio comes and leaves the network.
TEST(FfmpegDecoderSources, RepeatedReadErrorsCloseTheMedia)
{
  QFile file(media("av.ts"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  auto network = Auvren::DSPNetwork::instance();
  network->startForTesting(2);
  std::vector<float> out(256, 0.0f);
  network->collect()->setInterleavedBuffer(out.data());

  TestSupport::LoopbackListener listener;
  AVDecoder::Options options;
  options.source = QStringLiteral("tcp://127.0.0.1:%1").arg(listener.port());
  // A capture input format that this platform lacks: the source is probed,
  // but it is claimed as a capture device is.
  options.demuxer = QStringLiteral("avfoundation");
  TestSupport::LogCapture log;
  auto first = ScreelTest::start(options);
  const int peer = acceptOne(listener, 10000);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, bytes.constData(), size_t(bytes.size() / 3), MSG_NOSIGNAL), bytes.size() / 3);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return first->state().state() == AVDecoder::STATE_READY; }));
  auto transfer = std::dynamic_pointer_cast<Screel::AudioTransfer>(network->findModule(first->audioPannerSourceId()));
  ASSERT_TRUE(transfer);
  reset(peer);
  // Taking the pictures as they come lets the decoder read on to the error.
  ASSERT_TRUE(TestSupport::waitUntil([&] {
    AVDecoder::ErrorFlags errors;
    first->playFrame(Torvik::TimeStamp::currentTime(), errors, AVDecoder::PLAY_FLAG_NEWEST);
    return !first->isRunning();
  }));
  EXPECT_EQ(first->state().state(), AVDecoder::STATE_ERROR);
  EXPECT_TRUE(transfer->isDetached());
  EXPECT_TRUE(transfer->decoderFinished());
  network->doCycle(128, Auvren::CallbackTime{});
  EXPECT_EQ(network->placement(transfer).state, Auvren::DSPNetwork::Placement::Absent);

  // The second decoder on the same source opens without waiting for a claim.
  const auto start = std::chrono::steady_clock::now();
  auto second = ScreelTest::start(options);
  const int peer2 = acceptOne(listener, 2000);
  EXPECT_GE(peer2, 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  second->close();
  ASSERT_TRUE(second->waitEnd(5000));
  if (peer2 >= 0)
    ::close(peer2);
  network->flushAudioThreadWork();
}

// A "video=" camera source asks for an input format this platform lacks: it
// is warned about and the source is probed, and a source that cannot be
// opened ends in the error state with FFmpeg's reason.
TEST(FfmpegDecoderSources, CameraSourceWithoutItsInputFormat)
{
  TestSupport::LogCapture log;
  AVDecoder::Options options;
  options.source = QStringLiteral("video=No Such Camera");
  auto decoder = ScreelTest::start(options);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->state().state() == AVDecoder::STATE_ERROR; }));
  EXPECT_TRUE(log.contains(Torvik::Trace::WARNING,
                           QStringLiteral("FfmpegDecoder::D::open # video=No Such Camera: Failed to find input format "
                                          "'dshow'")));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR,
                           QStringLiteral("FfmpegDecoder::D::open # video=No Such Camera: Failed to open the source "
                                          "file - ")));
  // The claim on the device was given back: a second decoder fails as fast.
  const auto start = std::chrono::steady_clock::now();
  auto second = ScreelTest::start(options);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return second->state().state() == AVDecoder::STATE_ERROR; }));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
}
