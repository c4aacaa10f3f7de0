// The audio file handler on WAV, FLAC and MP3 files written at test time,
// and the file-play module on top of it.
#include "AuvrenTestSupport.hpp"

#include <Auvren/AudioFileHandler.hpp>
#include <Auvren/ModuleFilePlay.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sndfile.h>

using Auvren::AudioFileHandler;

namespace
{
  struct Format
  {
    const char* name;
    const char* suffix;
    int format;
    bool exact;
  };
  const Format formats[] = {
    {"wav", "wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
    {"flac", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, false},
    {"mp3", "mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, false},
  };
}

// A read handle from frame 44100 first fills to the block boundary 51450 and
// then block by block; the frames handed out are the file's.
TEST(AudioFileHandler, ReadsFromStartFrameInBlocks)
{
  QTemporaryDir dir;
  AudioFileHandler handler;
  handler.start();
  for (const Format& f : formats)
  {
    SCOPED_TRACE(f.name);
    const QString path = dir.path() + "/tone." + f.suffix;
    ASSERT_TRUE(AuvrenTest::writeToneFile(path, f.format, 2, 44100, 88200));
    // What libsndfile itself gives after seeking there (MP3 decoding is not
    // the written tone sample for sample).
    std::vector<float> reference(2 * 1000);
    {
      SF_INFO info{};
      SNDFILE* file = sf_open(path.toUtf8().constData(), SFM_READ, &info);
      ASSERT_TRUE(file);
      ASSERT_EQ(sf_seek(file, 44100, SEEK_SET), 44100);
      ASSERT_EQ(sf_readf_float(file, reference.data(), 1000), 1000);
      sf_close(file);
    }
    auto* handle = handler.readFile(path.toUtf8().constData(), 44100, 3);
    ASSERT_TRUE(handle->waitOpened());
    EXPECT_EQ(handle->blockSize(), 7350);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return handle->filePosition() > 44100; }));
    EXPECT_EQ((handle->filePosition() - 51450) % 7350 == 0 || handle->filePosition() == handle->frames(), true)
      << handle->filePosition();
    std::vector<float> got(2 * 1000);
    EXPECT_EQ(handle->read(got.data(), 1000), 1000);
    EXPECT_EQ(handle->userPosition(), 45100);
    EXPECT_TRUE(got == reference);
    if (f.exact)
    {
      EXPECT_EQ(got[0], 0.5f * AuvrenTest::tone(0, 44100));
      EXPECT_EQ(got[1999], 0.5f * AuvrenTest::tone(1, 45099));
    }
    handler.done(handle);
  }
}

// 1000 frames at 6000 Hz: one block, the first fill reads all and ends the
// file; a read of 128 at position 960 returns 40.
TEST(AudioFileHandler, ShortFileEndsAfterOneFill)
{
  QTemporaryDir dir;
  const QString path = dir.path() + "/short.wav";
  ASSERT_TRUE(AuvrenTest::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 6000, 1000));
  AudioFileHandler handler;
  handler.start();
  auto* handle = handler.readFile(path.toUtf8().constData(), 0, 3);
  ASSERT_TRUE(handle->waitOpened());
  ASSERT_TRUE(TestSupport::waitUntil([&] { return handle->state() == AudioFileHandler::EndOfFile; }));
  EXPECT_EQ(handle->filePosition(), 1000);
  std::vector<float> buffer(1000);
  EXPECT_EQ(handle->read(buffer.data(), 960), 960);
  EXPECT_EQ(handle->read(buffer.data(), 128), 40);
  EXPECT_EQ(buffer[39], 0.5f * AuvrenTest::tone(0, 999));
  EXPECT_EQ(handle->read(buffer.data(), 128), 0);
  handler.done(handle);
  auto* missing = handler.readFile((dir.path() + "/none.wav").toUtf8().constData(), 0, 3);
  EXPECT_FALSE(missing->waitOpened());
  EXPECT_EQ(missing->state(), AudioFileHandler::Failed);
  EXPECT_EQ(missing->read(buffer.data(), 10), -1);
  handler.done(missing);
}

// 2.5 blocks supplied: two written during passes, the half block at `done`.
TEST(AudioFileHandler, WritesWholeBlocksThenRestAtDone)
{
  QTemporaryDir dir;
  const QString path = dir.path() + "/out.wav";
  AudioFileHandler handler;
  handler.start();
  auto* handle = handler.writeFile(path.toUtf8().constData(), 2, 6000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3);
  ASSERT_TRUE(handle->waitOpened());
  std::vector<float> data(2 * 2500);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = float(i) / float(data.size());
  EXPECT_EQ(handle->write(data.data(), 2500), 2500);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return handle->filePosition() == 2000; }));
  EXPECT_EQ(AuvrenTest::readSoundFile(path).size(), 0u + 2 * 2000u);
  handler.done(handle);
  handler.stop();
  int channels = 0;
  EXPECT_EQ(AuvrenTest::readSoundFile(path, &channels), data);
  EXPECT_EQ(channels, 2);
}

// A write that loses data fails the handle instead of counting as done.
TEST(AudioFileHandler, ShortWriteFailsHandle)
{
  AudioFileHandler handler;
  handler.start();
  auto* handle = handler.writeFile("/dev/full", 1, 6000, SF_FORMAT_RAW | SF_FORMAT_FLOAT, 3);
  ASSERT_TRUE(handle->waitOpened());
  std::vector<float> data(3000, 0.25f);
  EXPECT_EQ(handle->write(data.data(), 3000), 3000);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return handle->state() == AudioFileHandler::Failed; }));
  EXPECT_EQ(handle->write(data.data(), 10), -1);
  handler.done(handle);
}

// The file-play module: a 1000-frame file in 128-frame blocks ends with 104
// samples and 24 zeros in the eighth block; late frames play as silence and
// are counted instead of blocking the audio thread.
TEST(ModuleFilePlay, PlaysWhatIsThereSilenceForTheRest)
{
  QTemporaryDir dir;
  const QString path = dir.path() + "/thousand.wav";
  ASSERT_TRUE(AuvrenTest::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, 1000));
  AudioFileHandler handler;
  handler.start();
  Auvren::ModuleFilePlay play;
  ASSERT_TRUE(play.open(path.toUtf8()));
  int in = 0, out = 0;
  ASSERT_TRUE(play.prepare(in, out));
  EXPECT_EQ(out, 1);
  std::vector<float> block(128, -1.0f);
  float* outs[1] = {block.data()};
  // Before the handler has read anything the block is silence, counted as late.
  play.process(nullptr, outs, 128, Auvren::CallbackTime{});
  const uint64_t lateAtStart = play.lateFrames();
  const uint64_t playedAtStart = play.playedFrames();
  EXPECT_EQ(playedAtStart + lateAtStart, 128u);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return play.bufferedFrames() == int(1000 - play.playedFrames()); }));
  std::vector<float> all;
  for (int i = 0; i < 9; ++i)
  {
    play.process(nullptr, outs, 128, Auvren::CallbackTime{});
    all.insert(all.end(), block.begin(), block.end());
  }
  EXPECT_EQ(play.playedFrames(), 1000u);
  EXPECT_EQ(play.lateFrames(), lateAtStart);
  const size_t end = 1000 - size_t(playedAtStart);
  EXPECT_EQ(all[end - 1], 0.5f * AuvrenTest::tone(0, 999));
  EXPECT_EQ(all[end], 0.0f);
  EXPECT_TRUE(std::all_of(all.begin() + long(end), all.end(), [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(play.stop());
  Auvren::ModuleFilePlay missing;
  EXPECT_FALSE(missing.open("/no/such/file.wav"));
  EXPECT_FALSE(missing.prepare(in, out));
}

// A file that holds fewer frames than its header says ends where the data
// ends: the frame count shrinks and no stale ring data is handed out.
TEST(AudioFileHandler, ShortReadEndsTheFile)
{
  QTemporaryDir dir;
  const QString path = dir.path() + "/cut.flac";
  ASSERT_TRUE(AuvrenTest::writeToneFile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100, 44100));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.resize(file.size() / 2));
  }
  AudioFileHandler handler;
  handler.start();
  auto* handle = handler.readFile(path.toUtf8().constData(), 0, 3);
  ASSERT_TRUE(handle->waitOpened());
  // The header still says 44100 frames.
  SF_INFO info{};
  ASSERT_TRUE(AudioFileHandler::getInfo(path.toUtf8().constData(), &info));
  EXPECT_EQ(info.frames, 44100);
  std::vector<float> all(44100, -2.0f);
  int total = 0;
  for (int got = 1; got > 0; total += got)
    got = handle->read(all.data() + total, 4096);
  EXPECT_LT(total, 44100);
  EXPECT_GT(total, 1000);
  EXPECT_EQ(handle->frames(), total);
  EXPECT_EQ(handle->state(), AudioFileHandler::EndOfFile);
  EXPECT_NEAR(all[size_t(total) - 1], 0.5f * AuvrenTest::tone(0, uint64_t(total) - 1), 1e-3);
  handler.done(handle);
}
