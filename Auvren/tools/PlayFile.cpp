// auvren-play-file: plays one sound file through the file-play module on
// the PortAudio output loop (device from AUVREN_DEVICE), then dumps the
// network's graph to standard output and exits.
#include <Auvren/AudioFileHandler.hpp>
#include <Auvren/AudioLoop.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/ModuleFilePlay.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/time/Sleep.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
  if (argc < 2)
  {
    std::fprintf(stderr, "usage: auvren-play-file <sound file> [extra seconds]\n");
    return 2;
  }
  Torvik::Trace::initialize(Torvik::Trace::DefaultFilters);
  Auvren::AudioFileHandler handler;
  handler.start();
  auto network = Auvren::DSPNetwork::instance();
  auto player = std::make_shared<Auvren::ModuleFilePlay>();
  player->setId("file");
  if (!player->open(argv[1]))
  {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  auto item = std::make_shared<Auvren::DSPNetwork::Item>();
  item->setModule(player);
  network->addModule(item);
  if (!network->start())
  {
    std::fprintf(stderr, "the output loop did not start\n");
    return 1;
  }
  const double extra = argc > 2 ? std::atof(argv[2]) : 0.5;
  // Runs until the whole file was handed to the network (the played count
  // stops growing for 200 ms), then a little longer for the limiter's delay
  // and the device's buffers.
  uint64_t last = 0;
  int still = 0;
  for (int i = 0; i < 60000 && (last == 0 || still < 40); ++i)
  {
    Torvik::Sleep::sleepMs(5);
    const uint64_t now = player->playedFrames();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  Torvik::Sleep::sleepSome(extra);
  network->dumpInfo(stdout);
  Torvik::Sleep::sleepMs(100);
  network->flushAudioThreadWork();
  std::fprintf(stdout, "late frames %llu, played frames %llu\n", (unsigned long long)player->lateFrames(),
               (unsigned long long)player->playedFrames());
  network->audioLoop()->stop();
  Auvren::DSPNetwork::markDone(player);
  return 0;
}
