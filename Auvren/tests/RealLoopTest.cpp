// The PortAudio loop and capture source on ALSA file-plugin devices: output
// written to a raw file, capture read from one, and the play-file program.
#include "AuvrenTestSupport.hpp"

#include <Auvren/AudioLoop.hpp>
#include <Auvren/AudioLoopPortAudio.hpp>
#include <Auvren/ModuleBufferPlayer.hpp>
#include <Auvren/PortAudioSource.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>

// Counts the allocations of each thread, so a module can tell whether the
// thread that runs it allocated between two cycles.
namespace
{
  thread_local uint64_t t_allocations = 0;
}

void* operator new(std::size_t size)
{
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace
{
  /// Notes the audio thread's allocation count at each cycle (into storage
  /// allocated up front).
  class AllocationProbe : public AuvrenTest::ToneSource
  {
  public:
    AllocationProbe() : ToneSource("probe", 2) {}
    void process(float** in, float** out, int frames, const Auvren::CallbackTime& time) override
    {
      ToneSource::process(in, out, frames, time);
      const int n = cycles.load();
      if (n < int(counts.size()))
        counts[size_t(n)] = t_allocations;
      cycles.store(n + 1);
    }
    std::array<uint64_t, 400> counts{};
    std::atomic<int> cycles{0};
  };

  /// The raw output after the device's leading silence (whole frames of `channels` floats).
  std::vector<float> outputAfterSilence(const QString& path, int channels)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> samples(size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    size_t first = 0;
    while (first + size_t(channels) <= samples.size())
    {
      bool silent = true;
      for (int c = 0; c < channels; ++c)
        silent = silent && samples[first + size_t(c)] == 0.0f;
      if (!silent)
        break;
      first += size_t(channels);
    }
    return std::vector<float>(samples.begin() + long(first), samples.end());
  }

  QString programPath(const char* name)
  {
    return QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath() + "/" + name;
  }
}

// Device names of the form "label (hw:N,M)" give the card and the label.
TEST(PortAudioSource, ParsesDeviceNames)
{
  struct Row
  {
    const char* name;
    int card;
    const char* label;
  };
  for (Row row : {Row{"Card One: Analog (hw:0,0)", 0, "Card One: Analog"}, Row{"Microphone", -1, ""},
                  Row{"USB Audio (hw:12,3)", 12, "USB Audio"}, Row{"Huge (hw:99999999999,0)", -1, ""},
                  Row{"Trailing (hw:1,0) x", -1, ""}})
  {
    SCOPED_TRACE(row.name);
    const auto info = Auvren::PortAudioSource::parseDeviceName(row.name);
    EXPECT_EQ(info.name, QByteArray(row.name));
    EXPECT_EQ(info.card, row.card);
    EXPECT_EQ(info.label, QByteArray(row.label));
  }
}

// The real loop on auvren_out writes what the offline run computes, and the
// audio thread allocates nothing after warm-up.
TEST(AudioLoopPortAudio, WritesOfflineResultWithoutAllocating)
{
  const auto& alsa = AuvrenTest::AlsaFiles::instance();
  QFile::remove(alsa.outRaw());
  ::setenv("AUVREN_DEVICE", "auvren_out", 1);
  auto network = Auvren::DSPNetwork::instance();
  auto probe = std::make_shared<AllocationProbe>();
  probe->scale = 0.5f;
  auto item = std::make_shared<Auvren::DSPNetwork::Item>();
  item->setModule(probe);
  network->addModule(item);
  ASSERT_TRUE(network->start());
  EXPECT_EQ(network->audioLoop()->outChannels(), 2u);
  EXPECT_FALSE(network->start());
  ASSERT_TRUE(TestSupport::waitUntil([&] { return probe->cycles.load() >= 300; }));
  network->audioLoop()->stop();
  EXPECT_EQ(network->audioLoop()->outChannels(), 0u);
  ::unsetenv("AUVREN_DEVICE");
  EXPECT_EQ(probe->counts[250], probe->counts[50]);
  const auto out = outputAfterSilence(alsa.outRaw(), 2);
  ASSERT_GE(out.size(), size_t(2 * 200 * 128));
  bool same = true;
  for (uint64_t f = 0; f < 200 * 128; ++f)
    for (int c = 0; c < 2; ++c)
      same = same && out[size_t(f) * 2 + size_t(c)] == 0.5f * AuvrenTest::tone(c, f);
  EXPECT_TRUE(same);
}

// Capture from a file-plugin PCM fills the buffer player with the file's samples.
TEST(PortAudioSource, CapturesFromFilePluginDevice)
{
  const auto& alsa = AuvrenTest::AlsaFiles::instance();
  {
    // The raw input holds interleaved floats of the device's channel count;
    // it must exist before PortAudio probes the device.
    QFile in(alsa.inRaw());
    ASSERT_TRUE(in.open(QIODevice::WriteOnly));
    for (int i = 0; i < 1 << 20; ++i)
    {
      const float v = float(i % 1000 + 1) / 1000.0f;
      in.write(reinterpret_cast<const char*>(&v), sizeof(v));
    }
  }
  Auvren::PortAudioSource source("mic");
  std::string error;
  auto list = source.sources(&error);
  ASSERT_FALSE(list.empty()) << error;
  bool listed = false;
  for (const auto& info : list)
    listed = listed || info.name == "auvren_in";
  EXPECT_TRUE(listed);
  EXPECT_EQ(source.open("no-such-device", &error), Auvren::PortAudioSource::NoSuchDevice);
  EXPECT_EQ(error, "Failed to find portaudio stream for device no-such-device");
  ASSERT_EQ(source.open("auvren_in", &error), Auvren::PortAudioSource::Capturing) << error;
  auto player = source.module();
  EXPECT_EQ(player->id().left(4), QByteArray("mic."));
  ASSERT_GE(player->channelCount(), 1);
  EXPECT_EQ(player->buffers()[0].capacity(), 22050);
  // Nobody drains the player: capture fills its rings to 22050 samples, then drops.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return player->buffers()[0].available() == 22050; }));
  source.close();
  std::vector<float> got(64);
  player->buffers()[0].read(got.data(), 64);
  const int C = player->channelCount();
  // Sample k of channel 0 is raw value k * C.
  bool matches = true;
  for (int k = 0; k < 64; ++k)
    matches = matches && got[size_t(k)] == float((k * C) % 1000 + 1) / 1000.0f;
  EXPECT_TRUE(matches) << got[0] << " " << got[1] << " channels " << C;
}

// Opening a capture source whose player is already in a running network takes
// the player out and queues it again, so it is compiled with its channels.
TEST(PortAudioSource, OpenRequeuesPlayerInRunningNetwork)
{
  const auto& alsa = AuvrenTest::AlsaFiles::instance();
  {
    QFile in(alsa.inRaw());
    ASSERT_TRUE(in.open(QIODevice::WriteOnly));
    const std::vector<float> values(1 << 20, 0.125f);
    in.write(reinterpret_cast<const char*>(values.data()), qint64(values.size() * sizeof(float)));
  }
  ::setenv("AUVREN_DEVICE", "auvren_out", 1);
  auto network = Auvren::DSPNetwork::instance();
  Auvren::PortAudioSource source("line");
  auto item = std::make_shared<Auvren::DSPNetwork::Item>();
  item->setModule(source.module());
  item->setTargetChannel(0);
  network->addModule(item);
  ASSERT_TRUE(network->start());
  // The compiled item is the audio thread's too: it is read through the
  // network's locks.
  const auto player = std::static_pointer_cast<Auvren::Module>(source.module());
  using Placement = Auvren::DSPNetwork::Placement;
  ASSERT_TRUE(TestSupport::waitUntil([&] { return network->placement(player).state == Placement::Compiled; }));
  EXPECT_EQ(network->placement(player).outputs, 0);
  std::string error;
  ASSERT_EQ(source.open("auvren_in", &error), Auvren::PortAudioSource::Capturing) << error;
  const int channels = source.module()->channelCount();
  ASSERT_GE(channels, 1);
  ASSERT_TRUE(TestSupport::waitUntil([&] {
    const Placement where = network->placement(player);
    return where.state == Placement::Compiled && where.outputs == channels;
  }));
  EXPECT_EQ(network->placement(player).targetChannel, 0);
  // The network drains what is captured: the ring does not stay full, as it
  // does when nobody reads it (a busy machine can hold the audio thread back
  // long enough for it to fill for a moment).
  ASSERT_TRUE(TestSupport::waitUntil([&] { return network->collect()->lastSample().at(0) == 0.125f; }));
  EXPECT_TRUE(TestSupport::waitUntil([&] { return source.module()->buffers()[0].available() < 22050; }));
  source.close();
  network->audioLoop()->stop();
  ::unsetenv("AUVREN_DEVICE");
}

// Two devices from a devices file: each gets its own channels from one run of
// the network through the shared ring.
TEST(AudioLoopPortAudio, DevicesFileFeedsTwoStreams)
{
  const auto& alsa = AuvrenTest::AlsaFiles::instance();
  QFile::remove(alsa.outRaw());
  QFile::remove(alsa.home + "/second.raw");
  const QString devices = alsa.home + "/devices.xml";
  {
    QFile file(devices);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<devices><pair><string>auvren_out</string><int>2</int></pair>"
               "<pair><string>auvren_second</string><int>2</int></pair></devices>");
  }
  Auvren::AudioLoopPortAudio::setDevicesFile(devices);
  ::unsetenv("AUVREN_DEVICE");
  ::setenv("AUVREN_OUTCHANNELS", "4", 1);
  auto network = Auvren::DSPNetwork::instance();
  auto a = std::make_shared<AuvrenTest::ToneSource>("a", 2);
  auto b = std::make_shared<AuvrenTest::ToneSource>("b", 2);
  a->scale = 0.5f;
  b->scale = 0.25f;
  for (auto& [module, target] : std::vector<std::pair<std::shared_ptr<AuvrenTest::ToneSource>, int>>{{a, 0}, {b, 2}})
  {
    auto item = std::make_shared<Auvren::DSPNetwork::Item>();
    item->setModule(module);
    item->setTargetChannel(target);
    network->addModule(item);
  }
  ASSERT_TRUE(network->start());
  EXPECT_EQ(network->audioLoop()->outChannels(), 4u);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return a->processes >= 200; }));
  // Each stream writes its file on its own thread: under load one can be far
  // behind the network, so both files are waited for before the loop stops.
  ASSERT_TRUE(TestSupport::waitUntil([&] {
    return outputAfterSilence(alsa.outRaw(), 2).size() >= size_t(2 * 16 * 128) &&
           outputAfterSilence(alsa.home + "/second.raw", 2).size() >= size_t(2 * 16 * 128);
  }));
  network->audioLoop()->stop();
  ::unsetenv("AUVREN_OUTCHANNELS");
  Auvren::AudioLoopPortAudio::setDevicesFile(QString());
  // The devices run unpaced, so one stream may fall more than a ring behind
  // the other and skip ahead to the newest block: each file holds the mix
  // in whole blocks. Its first non-silent frame starts the mix (tone frame 0,
  // after the limiter's 29 frames) or a later block (tone frame k * 128 - 29),
  // at most the last block the network ran: on a loaded machine a stream
  // can start writing hundreds of blocks after the network began.
  const uint64_t blocksRun = uint64_t(std::max(a->processes.load(), 400)) + 1;
  for (const auto& [path, scale] : {std::pair{alsa.outRaw(), 0.5f}, std::pair{alsa.home + "/second.raw", 0.25f}})
  {
    SCOPED_TRACE(path.toStdString());
    const auto out = outputAfterSilence(path, 2);
    ASSERT_GE(out.size(), size_t(2 * 16 * 128));
    bool found = false;
    for (uint64_t k = 0; k < blocksRun && !found; ++k)
    {
      const uint64_t start = k == 0 ? 0 : k * 128 - 29;
      bool same = true;
      for (uint64_t f = 0; f < 64; ++f)
        for (int c = 0; c < 2; ++c)
          same = same && out[size_t(f) * 2 + size_t(c)] == scale * AuvrenTest::tone(c, start + f);
      found = same;
    }
    EXPECT_TRUE(found);
  }
}

// The play-file program plays a WAV file through the file-play module to
// auvren_out: the output is the file after the leading silence, and the
// dump lists the graph.
TEST(AudioLoopPortAudio, PlayFileProgramWritesTheFile)
{
  const auto& alsa = AuvrenTest::AlsaFiles::instance();
  QFile::remove(alsa.outRaw());
  const QString wav = alsa.home + "/play.wav";
  ASSERT_TRUE(AuvrenTest::writeToneFile(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 30000));
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", alsa.home);
  env.insert("AUVREN_DEVICE", "auvren_out");
  program.setProcessEnvironment(env);
  program.start(programPath("auvren-play-file"), {wav, "0.3"});
  ASSERT_TRUE(program.waitForFinished(60000));
  const QByteArray stdoutText = program.readAllStandardOutput();
  EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().constData();
  EXPECT_TRUE(stdoutText.contains("  DSP ITEM [0] file ")) << stdoutText.constData();
  EXPECT_TRUE(stdoutText.contains("  DSP ITEM [1] outcollect ")) << stdoutText.constData();
  EXPECT_TRUE(stdoutText.contains("late frames 0, played frames 30000")) << stdoutText.constData();
  const auto out = outputAfterSilence(alsa.outRaw(), 2);
  const auto file = AuvrenTest::readSoundFile(wav);
  ASSERT_GE(out.size(), file.size());
  EXPECT_TRUE(std::equal(file.begin(), file.end(), out.begin()));
}
