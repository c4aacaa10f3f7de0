// MediaFileFuzz.cpp - libFuzzer target over the media file reader: the FFmpeg
// decoder opening a file (any container and codec FFmpeg probes), decoding
// its pictures and its sound through the audio transfer of an offline audio
// network, with looping on for half of the inputs.
//
// Byte 0 of the input picks looping (bit 0) and audio (bit 1); the rest is
// the file. The decoder must come to an end by itself (finished or error)
// while its pictures are taken and its sound is played, or, looping, keep
// decoding: one that still runs after the bound without playing (looping
// over a file without frames, or stuck otherwise) is a finding.
#include "FuzzSupport.hpp"

#include <Screel/ffmpeg/FfmpegDecoder.hpp>
#include <Screel/ffmpeg/FfmpegInit.hpp>
#include <Screel/framework/VideoFrame.hpp>

#include <Auvren/CallbackTime.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/ModuleOutCollect.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

namespace
{
  const char* const TARGET = "MediaFileFuzz";
  /// Wall time one input may decode for; a file that ends neither in its
  /// error state nor finished within it is a finding. Inputs are small
  /// (scripts/fuzz.sh bounds them), so an honest file ends far sooner.
  constexpr auto decodeBound = std::chrono::seconds(8);

  std::shared_ptr<Auvren::DSPNetwork> network;
  std::array<float, 256> output{};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  Screel::init();
  network = Auvren::DSPNetwork::instance();
  network->startForTesting(2);
  network->collect()->setInterleavedBuffer(output.data());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 2)
    return 0;
  const QString path = ZorvFuzz::scratchFolder() + QStringLiteral("/medium");
  if (!ZorvFuzz::writeFile(path, ZorvFuzz::bytesOf(data + 1, size - 1)))
    ZorvFuzz::finding(TARGET, QStringLiteral("cannot write the file"));
  Screel::AVDecoder::Options options;
  options.source = path;
  options.looping = (data[0] & 1) != 0;
  options.audioEnabled = (data[0] & 2) != 0;
  options.playMode = Screel::AVSync::PLAY;
  options.videoDecodingThreads = 1;
  auto decoder = std::dynamic_pointer_cast<Screel::FfmpegDecoder>(Screel::AVDecoder::create(options));
  if (!decoder)
    ZorvFuzz::finding(TARGET, QStringLiteral("no FFmpeg decoder for a file"));
  decoder->run();
  const auto end = std::chrono::steady_clock::now() + decodeBound;
  // Played on a simulated clock that runs ten times faster than the wall
  // clock, so that the pictures and the sound of a short file are used up.
  // A looping file that decodes plays for ever by design: it is stopped
  // after a few hundred blocks of its playing.
  const Torvik::TimeStamp t0 = Torvik::TimeStamp::currentTime();
  int playingBlocks = 0;
  for (int block = 0; !decoder->finished() && playingBlocks < 300; ++block)
  {
    if (std::chrono::steady_clock::now() > end)
      ZorvFuzz::finding(TARGET, QStringLiteral("the decoder still runs after %1 s in state %2")
                                  .arg(std::chrono::duration_cast<std::chrono::seconds>(decodeBound).count())
                                  .arg(int(decoder->state().state())));
    const Torvik::TimeStamp ts =
      t0 +
      Torvik::TimeStamp(int64_t(double(block) * 1280.0 / 44100.0 * double(Torvik::TimeStamp::FRACTIONS_PER_SECOND)));
    Screel::AVDecoder::ErrorFlags errors;
    (void)decoder->playFrame(ts, errors, {});
    Auvren::CallbackTime time;
    time.outputTime = ts;
    network->doCycle(128, time);
    if (options.looping && decoder->state().state() == Screel::AVDecoder::STATE_READY)
      ++playingBlocks;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  decoder->close();
  decoder->waitEnd(0);
  decoder.reset();
  network->flushAudioThreadWork();
  return 0;
}
