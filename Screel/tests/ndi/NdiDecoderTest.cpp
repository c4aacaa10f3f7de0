/*
 * Runs the NDI receiver, its source list and its audio path against a scripted runtime, without a
 * network or sound device. A rig creates the decoder through the general AVDecoder factory and
 * starts it separately, so that a test can script the fake first. Pictures pushed into the fake
 * come back through playFrame and peekFrame, and numbered audio samples come back through an audio
 * network that the test steps by hand. The decoder works on its own thread, so results are awaited
 * by polling the fake's counters or the decoder's state. Closing comes before waiting for the end,
 * and receiver counts are checked after both.
 */
#include "ndi/FakeNdiApi.hpp"

#include <Screel/framework/VideoFrame.hpp>
#include <Screel/ndi/NdiDecoder.hpp>
#include <Screel/ndi/NdiRuntime.hpp>
#include <Screel/ndi/NdiSourceProvider.hpp>

#include <Auvren/CallbackTime.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/ModuleOutCollect.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <array>

namespace
{
  using Screel::AVDecoder;
  using Screel::AVSync;
  using Screel::NdiDecoder;
  using Screel::NdiRuntime;
  using Screel::NdiSourceProvider;
  using ScreelTest::FakeNdiApi;

  struct NdiReceiverRig
  {
    explicit NdiReceiverRig(AVSync::PlayMode mode = AVSync::PAUSE, const QString& source = "ndi://Studio (Cam 1)")
    {
      runtime = NdiRuntime::createForTesting(api);
      // The back end has to be registered before AVDecoder::create() can pick it for the source.
      // If another decoder came back, the cast below would leave `decoder` null.
      NdiDecoder::registerBackend();
      AVDecoder::Options options;
      options.source = source;
      options.playMode = mode;
      decoder = std::dynamic_pointer_cast<NdiDecoder>(AVDecoder::create(options));
    }
    void start()
    {
      // The runtime goes in before run(), since the decoder needs it when it makes its receiver. A
      // null runtime is passed on as well and sends the decoder to the real library lookup.
      decoder->setRuntimeForTesting(runtime);
      decoder->run();
    }
    ~NdiReceiverRig()
    {
      // Null when a test has already dropped its decoder. A test may also have closed it, so
      // close() and waitEnd() have to bear a second call.
      if (decoder)
      {
        decoder->close();
        decoder->waitEnd(0);
      }
    }
    bool waitState(AVDecoder::State state)
    {
      return TestSupport::waitUntil([&] { return decoder->state().state() == state; });
    }

    // Declared first and so destroyed last: the fake is still there while the runtime and decoder
    // go.
    std::shared_ptr<FakeNdiApi> api = std::make_shared<FakeNdiApi>();
    std::shared_ptr<NdiRuntime> runtime;
    std::shared_ptr<NdiDecoder> decoder;
  };

  /// The process's audio network run offline: two channels into `out`.
  struct NdiOfflineAudio
  {
    NdiOfflineAudio()
    {
      network = Auvren::DSPNetwork::instance();
      network->startForTesting(2);
      network->collect()->setInterleavedBuffer(out.data());
    }
    ~NdiOfflineAudio() { network->flushAudioThreadWork(); }
    void cycle()
    {
      Auvren::CallbackTime time;
      time.outputTime = Torvik::TimeStamp::currentTime();
      network->doCycle(128, time);
      // The buffer is interleaved, so 128 frames of two channels fill its 256 floats and the left
      // channel sits at the even positions.
      for (int k = 0; k < 128; ++k)
        left.push_back(out[size_t(2 * k)]);
    }
    /// The sample indices heard on the left channel, silence left out.
    std::vector<int> heard() const
    {
      // Zeros can be dropped without losing a sample because every sample value is at least 0.001.
      // The result shows order, loss and repetition, but not how long a silence lasted.
      std::vector<int> result;
      for (float v : left)
        if (v != 0.0f)
          result.push_back(ScreelTest::ndiSampleIndex(v));
      return result;
    }
    std::shared_ptr<Auvren::DSPNetwork> network;
    std::array<float, 256> out{};
    std::vector<float> left;
  };
}

// Each way the receiver cannot start ends in STATE_ERROR with its message.
TEST(NdiDecoder, FailuresEndInError)
{
  QTemporaryDir empty;
  ASSERT_TRUE(empty.isValid());
  // A fresh empty directory ensures that the lookup finds no library there, even on a machine with
  // NDI installed. The variables belong to the whole process, so they are unset at the end of the
  // test.
  qputenv("NDI_RUNTIME_DIR_V6", QFile::encodeName(empty.path()));
  qputenv("ZORV_NDI_SKIP_DEFAULT_SEARCH_PATH_FOR_TESTING", "");
  struct Row
  {
    const char* source;
    bool fakeRuntime;
    bool recvFails;
    const char* message;
  };
  // Each row fails at a different stage: at the source string although a runtime is there, at
  // loading the runtime, and at creating the receiver.
  const Row rows[] = {
    {"ndi://", true, false, "NdiDecoder # 'ndi://' is not an NDI source string"},
    {"ndi://Cam", false, false, "NdiDecoder # NDI runtime unavailable: NDI runtime library Processing.NDI.Lib.x64.dll"},
    {"ndi://Cam", true, true, "NdiDecoder # failed to create a receiver for Cam"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.source);
    TestSupport::LogCapture log;
    NdiReceiverRig rig(AVSync::PAUSE, row.source);
    rig.api->recvCreateFails = row.recvFails;
    // Without the fake the decoder turns to the real library, which the environment set above
    // keeps it from finding.
    if (!row.fakeRuntime)
      rig.runtime.reset();
    rig.start();
    ASSERT_TRUE(rig.waitState(AVDecoder::STATE_ERROR));
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, row.message)) << log.texts().join("\n").toStdString();
    EXPECT_EQ(rig.api->liveReceivers.load(), 0);
  }
  qunsetenv("NDI_RUNTIME_DIR_V6");
  qunsetenv("ZORV_NDI_SKIP_DEFAULT_SEARCH_PATH_FOR_TESTING");
}

// The receiver asks for the named source in BGRA at the highest bandwidth,
// without fields; frames become ready at the first valid picture, the ring
// keeps the newest eight, and every delivered frame is released.
TEST(NdiDecoder, FramesRingAndPeek)
{
  NdiReceiverRig rig;
  rig.api->framesyncAvailable = false;
  TestSupport::LogCapture log;
  rig.start();
  // The fake raises liveReceivers after recording the settings, so once the count is seen the
  // recorded names and settings can be read without its lock. No capture can have been taken yet,
  // as nothing was pushed.
  ASSERT_TRUE(
    TestSupport::waitUntil([&] { return rig.api->capturesTaken.load() == 0 && rig.api->liveReceivers.load() == 1; }));
  EXPECT_EQ(rig.api->recvSourceName, "Studio (Cam 1)");
  EXPECT_EQ(rig.api->recvName, "Vornell");
  EXPECT_EQ(rig.api->recvSettings.colorFormat, 0);
  EXPECT_EQ(rig.api->recvSettings.bandwidth, 100);
  EXPECT_FALSE(rig.api->recvSettings.allowVideoFields);
  // The warning follows the receiver's creation on the decoder's thread.
  EXPECT_TRUE(TestSupport::waitUntil([&] {
    return log.contains(Torvik::Trace::WARNING,
                        "NdiDecoder # frame sync unavailable for Studio (Cam 1), audio disabled");
  }));

  AVDecoder::ErrorFlags errors;
  EXPECT_EQ(rig.decoder->state().state(), AVDecoder::STATE_LOADING);
  EXPECT_EQ(rig.decoder->playFrame(Torvik::TimeStamp::currentTime(), errors, {}), nullptr);
  EXPECT_EQ(rig.decoder->videoSize(), (Geomi::SizeT<int>{0, 0}));

  // Frames without data, without size, an error and nothing: none is kept.
  FakeNdiApi::Capture noData;
  // Has a proper size but no bytes, so the fake delivers it with null data. The picture pushed
  // after it has width 0 instead.
  noData.xres = 4;
  noData.yres = 2;
  noData.lineStride = 16;
  rig.api->push(noData);
  rig.api->push(FakeNdiApi::picture(0, 2, 99));
  FakeNdiApi::Capture error;
  error.type = Screel::Ndi::FRAME_ERROR;
  rig.api->push(error);
  FakeNdiApi::Capture none;
  none.type = Screel::Ndi::FRAME_NONE;
  rig.api->push(none);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return rig.api->capturesTaken.load() == 4; }));
  EXPECT_EQ(rig.decoder->state().state(), AVDecoder::STATE_LOADING);
  EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "NdiDecoder # Studio (Cam 1) reported a stream error"));

  // Widths alternate between 4 and 5, so the size must be taken from each frame and not just from
  // the first. Picture 29 is odd and therefore 5 wide.
  for (int n = 0; n < 30; ++n)
    rig.api->push(FakeNdiApi::picture(4 + n % 2, 2, n));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return rig.api->capturesTaken.load() == 34; }));
  ASSERT_TRUE(rig.waitState(AVDecoder::STATE_READY));
  EXPECT_EQ(rig.api->videoFreed.load(), rig.api->videoDelivered.load());
  // The 30 good pictures plus the two unusable ones. The error and the empty answer hand out no
  // video and so need no release.
  EXPECT_EQ(rig.api->videoDelivered.load(), 32);

  auto newest = rig.decoder->playFrame(Torvik::TimeStamp::currentTime(), errors, {});
  ASSERT_NE(newest, nullptr);
  // Only kept pictures are numbered: the two rejected ones came first, yet picture 29 still has
  // index 29.
  EXPECT_EQ(newest->index, 29);
  EXPECT_EQ(newest->format, Screel::VideoFrame::FORMAT_RGBA);
  EXPECT_EQ(newest->planes, 1);
  EXPECT_EQ(newest->size, (Screel::VideoFrame::IntPair{5, 2}));
  EXPECT_EQ(newest->lineSize[0], 20);
  EXPECT_EQ(newest->data[0][0], 29);
  // The last byte of the picture: two lines of 5 * 4 = 20 bytes end at offset 39.
  EXPECT_EQ(newest->data[0][39], 29);
  EXPECT_EQ(rig.decoder->videoSize(), (Geomi::SizeT<int>{5, 2}));

  struct Row
  {
    int offset;
    int index;
  };
  // The ring holds 22 to 29, and offsets from the newest frame are clamped to that range. -7 gives
  // exactly 22; -8 would be 21 and also gives 22; +5 stays at 29.
  for (Row row : {Row{5, 29}, Row{-20, 22}, Row{-1, 28}, Row{-7, 22}, Row{-8, 22}, Row{0, 29}})
  {
    auto frame = rig.decoder->peekFrame(newest, row.offset);
    ASSERT_NE(frame, nullptr) << row.offset;
    EXPECT_EQ(frame->index, row.index) << row.offset;
    EXPECT_EQ(frame->data[0][0], uint8_t(row.index)) << row.offset;
  }
  EXPECT_EQ(rig.decoder->peekFrame(nullptr, 0), nullptr);

  // Closed here and not left to the rig, so that the receiver count can be checked while the rig
  // still exists.
  rig.decoder->close();
  rig.decoder->waitEnd(0);
  EXPECT_EQ(rig.api->liveReceivers.load(), 0);
}

// The decoder is never started here, so these answers must not depend on a receiver or a running
// thread.
TEST(NdiDecoder, SeekIsRefusedAndTheRestIsLive)
{
  NdiReceiverRig rig;
  TestSupport::LogCapture log;
  const int generation = rig.decoder->seek(3.0, true);
  EXPECT_EQ(generation, 0);
  EXPECT_TRUE(log.contains(Torvik::Trace::WARNING,
                           "NdiDecoder::seek # ndi://Studio (Cam 1) is a live stream, seeking is not supported"));
  EXPECT_FALSE(rig.decoder->isEof());
  EXPECT_TRUE(std::isnan(rig.decoder->duration()));
  EXPECT_EQ(rig.decoder->source(), "ndi://Studio (Cam 1)");
  EXPECT_EQ(rig.decoder->yuvMatrix(), Geomi::Matrix4T<float>(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));
  rig.decoder->setPlayMode(AVSync::PLAY);
  EXPECT_EQ(rig.decoder->playMode(), AVSync::PLAY);
  // Dropping a decoder that never ran must work without close() or waitEnd(); the rig's destructor
  // then skips both.
  rig.decoder.reset();
}

TEST(NdiSourceProvider, DeviceStringsAndPoll)
{
  struct Row
  {
    QByteArray device;
    QString name;
  };
  // The scheme is matched with its case, so the upper-case form gives no name. The literals are
  // split after \xbc because the following c is a hex digit and would be read as part of the
  // escape.
  const Row rows[] = {
    {"ndi://Studio (Cam 1)", "Studio (Cam 1)"},
    {"video=Cam", ""},
    {"ndi://", ""},
    {"ndi://K\xc3\xbc"
     "che",
     QString::fromUtf8("K\xc3\xbc"
                       "che")},
    {"NDI://Cam", ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(NdiSourceProvider::sourceNameFromDevice(row.device), row.name) << row.device.constData();
  EXPECT_STREQ(NdiSourceProvider::deviceScheme(), "ndi://");

  auto api = std::make_shared<FakeNdiApi>();
  auto runtime = NdiRuntime::createForTesting(api);
  EXPECT_EQ(NdiSourceProvider::create(nullptr, {}), nullptr);
  {
    auto provider = NdiSourceProvider::create(runtime, "");
    ASSERT_NE(provider, nullptr);
    EXPECT_FALSE(api->findGroups.has_value());
    EXPECT_TRUE(api->findShowLocal);
    EXPECT_TRUE(provider->poll().isEmpty());
    // The middle entry has no name and must be left out of the list, while the other two keep
    // their order.
    api->setFound({std::string("B (Out)"), std::nullopt, std::string("A \xc3\xa9")});
    const auto sources = provider->poll();
    ASSERT_EQ(sources.size(), 2);
    EXPECT_EQ(sources[0].device, "ndi://B (Out)");
    EXPECT_EQ(sources[0].name, "B (Out)");
    EXPECT_EQ(sources[0].size, (Geomi::Vector2T<int>{0, 0}));
    EXPECT_EQ(sources[1].device, "ndi://A \xc3\xa9");
    EXPECT_EQ(sources[1].name, QString::fromUtf8("A \xc3\xa9"));
  }
  // The provider went out of scope at the end of the block, which must have destroyed its finder
  // exactly once.
  EXPECT_EQ(api->findDestroyed.load(), 1);
  {
    auto provider = NdiSourceProvider::create(runtime, "studio,public");
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(api->findGroups, std::optional<std::string>("studio,public"));
  }
  TestSupport::LogCapture log;
  api->findCreateFails = true;
  EXPECT_EQ(NdiSourceProvider::create(runtime, ""), nullptr);
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR,
                           "NdiSourceProvider # NDIlib_find_create_v2 failed, NDI sources will not be listed"));
}

// The receiver's sound is heard while it plays and not while it is paused;
// the audio clock starts in the receiver's mode and follows it.
TEST(NdiDecoderAudio, HeardWhilePlayingSilentWhilePaused)
{
  for (AVSync::PlayMode startMode : {AVSync::PAUSE, AVSync::PLAY})
  {
    SCOPED_TRACE(int(startMode));
    // Declared before the rig, so the decoder is closed before the network's remaining work is
    // flushed.
    NdiOfflineAudio audio;
    NdiReceiverRig rig(startMode);
    rig.start();
    // Sound must already be arriving before silence is checked; otherwise the paused case would
    // pass merely because nothing had come yet.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return rig.api->audioDelivered.load() >= 2; }));
    EXPECT_EQ(rig.decoder->audioPlayModeForTesting(), startMode);
    if (startMode == AVSync::PAUSE)
    {
      for (int b = 0; b < 40; ++b)
        audio.cycle();
      EXPECT_TRUE(audio.heard().empty());
      rig.decoder->setPlayMode(AVSync::PLAY);
      EXPECT_EQ(rig.decoder->audioPlayModeForTesting(), AVSync::PLAY);
    }
    // The predicate itself drives the network, one block per look. 3000 samples need at least 24
    // blocks of 128.
    ASSERT_TRUE(TestSupport::waitUntil([&] {
      audio.cycle();
      return audio.heard().size() >= 3000;
    }));
    // A live source: what came while paused is dropped, the rest plays in
    // order from the start of play.
    const std::vector<int> heard = audio.heard();
    // Started in play, nothing may be lost, so the first sample is 0. After a pause the starting
    // point depends on how much was dropped, so it is taken from what was heard.
    const int first = startMode == AVSync::PLAY ? 0 : heard[0];
    for (size_t k = 0; k < heard.size(); ++k)
      ASSERT_EQ(heard[k], (first + int(k)) % ScreelTest::NdiSamplePeriod) << "at " << k;
    // The source keeps delivering, so a frame can be between its delivery
    // and its release at any one look: every frame is released once the
    // counts meet between two deliveries (a lost frame keeps them apart).
    EXPECT_TRUE(TestSupport::waitUntil([&] { return rig.api->audioFreed.load() == rig.api->audioDelivered.load(); }))
      << rig.api->audioFreed.load() << " of " << rig.api->audioDelivered.load() << " released";

    // Paused again: silence.
    rig.decoder->setPlayMode(AVSync::PAUSE);
    EXPECT_EQ(rig.decoder->audioPlayModeForTesting(), AVSync::PAUSE);
    // The collector's limiter still gives out its look-ahead of the last
    // block played.
    audio.cycle();
    audio.cycle();
    // Forgets what was heard so far, so the check covers just the 20 blocks, 2560 samples, that
    // follow.
    audio.left.clear();
    for (int b = 0; b < 20; ++b)
      audio.cycle();
    EXPECT_TRUE(audio.heard().empty());
  }
}

// After the receiver ends its transfer leaves the network.
TEST(NdiDecoderAudio, EndedReceiverLeavesTheNetwork)
{
  NdiOfflineAudio audio;
  audio.cycle();
  // The network's own items (the output collector) stay.
  const size_t own = audio.network->itemCount();
  NdiReceiverRig rig(AVSync::PLAY);
  rig.start();
  // Waits for the extra item and for sound, so the later count proves that a transfer that was
  // really playing has gone.
  ASSERT_TRUE(TestSupport::waitUntil([&] {
    audio.cycle();
    return audio.network->itemCount() == own + 1 && !audio.heard().empty();
  }));
  rig.decoder->close();
  rig.decoder->waitEnd(0);
  EXPECT_EQ(rig.api->framesyncDestroyed.load(), 1);
  EXPECT_EQ(rig.api->liveReceivers.load(), 0);
  // The item count is checked after two more cycles, not straight after waitEnd(), which leaves
  // the network blocks in which to let the item go.
  audio.cycle();
  audio.cycle();
  EXPECT_EQ(audio.network->itemCount(), own);
}

// A capture that delivers no samples gives its slot back: the blocks
// delivered afterwards play on without a gap or a stale block between them.
TEST(NdiDecoderAudio, EmptyCaptureKeepsTheOrder)
{
  NdiOfflineAudio audio;
  NdiReceiverRig rig(AVSync::PLAY);
  // Set before the start so that the first three captures are the empty ones. They use up no
  // sample numbers, so the first sample heard must still be 0.
  rig.api->setEmptyAudioCaptures(3);
  rig.start();
  ASSERT_TRUE(TestSupport::waitUntil([&] {
    audio.cycle();
    return audio.heard().size() >= 3000;
  }));
  EXPECT_GE(rig.api->audioCaptures.load(), rig.api->audioDelivered.load() + 3);
  const std::vector<int> heard = audio.heard();
  // A block played twice or out of order would break the match between position and index. No wrap
  // is needed, as the run stays far below the period of 100000.
  for (size_t k = 0; k < heard.size(); ++k)
    ASSERT_EQ(heard[k], int(k)) << "at " << k;
}

// Without a runtime the set-up logs once at debug level and is then done.
TEST(NdiInput, WithoutRuntimeLogsOnce)
{
  QTemporaryDir empty;
  ASSERT_TRUE(empty.isValid());
  qputenv("NDI_RUNTIME_DIR_V6", QFile::encodeName(empty.path()));
  qputenv("ZORV_NDI_SKIP_DEFAULT_SEARCH_PATH_FOR_TESTING", "");
  TestSupport::LogCapture log;
  Screel::initNdiInput("");
  Screel::initNdiInput("");
  const QStringList lines = log.texts(Torvik::Trace::DEBUG).filter("initNdiInput #");
  ASSERT_EQ(lines.size(), 1) << log.texts().join("\n").toStdString();
  // Just the beginning is compared, because the list of tried paths differs between machines.
  EXPECT_TRUE(lines[0].startsWith("initNdiInput # NDI runtime unavailable, NDI inputs disabled: NDI runtime library "
                                  "Processing.NDI.Lib.x64.dll not found (tried: "));
  // The back end is registered all the same.
  AVDecoder::Options options;
  // Creating the decoder needs no runtime; a missing one shows as an error once the decoder runs.
  options.source = "ndi://Cam";
  EXPECT_NE(std::dynamic_pointer_cast<NdiDecoder>(AVDecoder::create(options)), nullptr);
  qunsetenv("NDI_RUNTIME_DIR_V6");
  qunsetenv("ZORV_NDI_SKIP_DEFAULT_SEARCH_PATH_FOR_TESTING");
}
