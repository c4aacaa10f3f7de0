// Cost of `NdiOutput::pushVideo` at 1920 x 1080 beside a plain copy of the
// same frame. The sender runs over an api that sends nothing, with its
// worker paused, so every push after the first copies into the waiting
// buffer: the figure is the push's whole cost (one flipped copy, two short
// lock sections).
#include <Screel/ndi/NdiApi.hpp>
#include <Screel/ndi/NdiOutput.hpp>
#include <Screel/ndi/NdiRuntime.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
  namespace Ndi = Screel::Ndi;

  class BenchNdiApi : public Screel::NdiApi
  {
  public:
    bool initialize() override { return true; }
    void destroy() override {}
    QByteArray version() override { return "bench"; }
    // The address of a member serves as a handle that is not null; this class never reads through
    // it.
    Ndi::SendHandle sendCreate(const Ndi::SendCreate&) override { return reinterpret_cast<Ndi::SendHandle>(&m_token); }
    void sendDestroy(Ndi::SendHandle) override {}
    void sendVideoAsync(Ndi::SendHandle, const Ndi::VideoFrame*) override {}
    void sendAudio(Ndi::SendHandle, const Ndi::AudioFrame&) override {}
    int sendConnectionCount(Ndi::SendHandle, uint32_t) override { return 1; }
    Ndi::FindHandle findCreate(const Ndi::FindCreate&) override { return nullptr; }
    void findDestroy(Ndi::FindHandle) override {}
    const Ndi::Source* findCurrentSources(Ndi::FindHandle, uint32_t& count) override
    {
      count = 0;
      return nullptr;
    }
    Ndi::RecvHandle recvCreate(const Ndi::RecvCreate&) override { return nullptr; }
    void recvDestroy(Ndi::RecvHandle) override {}
    Ndi::FrameType recvCapture(Ndi::RecvHandle, Ndi::VideoFrame*, Ndi::AudioFrame*, uint32_t) override
    {
      return Ndi::FRAME_NONE;
    }
    void recvFreeVideo(Ndi::RecvHandle, Ndi::VideoFrame&) override {}
    void recvFreeAudio(Ndi::RecvHandle, Ndi::AudioFrame&) override {}
    Ndi::FramesyncHandle framesyncCreate(Ndi::RecvHandle) override { return nullptr; }
    void framesyncDestroy(Ndi::FramesyncHandle) override {}
    void framesyncCaptureAudio(Ndi::FramesyncHandle, Ndi::AudioFrame&, int, int, int) override {}
    void framesyncFreeAudio(Ndi::FramesyncHandle, Ndi::AudioFrame&) override {}

  private:
    int m_token = 0;
  };

  constexpr int kNdiBenchWidth = 1920;
  constexpr int kNdiBenchHeight = 1080;
  // Four bytes a pixel: 1920 * 1080 * 4 = 8,294,400. The first factor is cast so the whole product
  // is computed as size_t.
  constexpr size_t kNdiBenchBytes = size_t(kNdiBenchWidth) * kNdiBenchHeight * 4;

  // Fills the frame with a repeating, non-constant pattern; the cast keeps the low eight bits, so
  // byte 9 is 279 - 256 = 23.
  std::vector<uint8_t> ndiBenchFrame()
  {
    std::vector<uint8_t> frame(kNdiBenchBytes);
    for (size_t i = 0; i < frame.size(); ++i)
      frame[i] = uint8_t(i * 31);
    return frame;
  }

  void BM_NdiPushVideoHd(benchmark::State& state)
  {
    auto runtime = Screel::NdiRuntime::createForTesting(std::make_shared<BenchNdiApi>());
    Screel::NdiOutput::Config config;
    config.sourceName = "bench";
    config.width = kNdiBenchWidth;
    config.height = kNdiBenchHeight;
    config.audioEnabled = false;
    auto output = std::move(*Screel::NdiOutput::create(runtime, config));
    // Must come before the first push; a running worker could take frames during the loop and mix
    // its work into the figure.
    output->pauseWorkerForTesting(true);
    const std::vector<uint8_t> frame = ndiBenchFrame();
    for (auto _ : state)
    {
      // The last argument is the stride in bytes, 1920 * 4 = 7680, so the rows lie without
      // padding.
      output->pushVideo(frame.data(), kNdiBenchWidth, kNdiBenchHeight, kNdiBenchWidth * 4);
      benchmark::ClobberMemory();
    }
    // Same byte count per iteration as the plain copy below, which makes the two throughput
    // figures directly comparable. 100 iterations count as 829,440,000 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kNdiBenchBytes));
    // Read after the loop, so fetching the statistics is not timed.
    state.counters["dropped"] = double(output->stats().videoDropped);
  }
  BENCHMARK(BM_NdiPushVideoHd)->Unit(benchmark::kMicrosecond);

  // The baseline: the least a push can cost if it has to copy the frame once.
  void BM_PlainFrameCopyHd(benchmark::State& state)
  {
    const std::vector<uint8_t> frame = ndiBenchFrame();
    // Allocated and zeroed before the loop, so neither the allocation nor the first touch of its
    // pages is timed.
    std::vector<uint8_t> target(kNdiBenchBytes);
    for (auto _ : state)
    {
      std::memcpy(target.data(), frame.data(), kNdiBenchBytes);
      // Nothing reads `target`, so the compiler could drop the memcpy. Exposing the pointer and
      // then clobbering memory forces the writes to happen.
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kNdiBenchBytes));
  }
  BENCHMARK(BM_PlainFrameCopyHd)->Unit(benchmark::kMicrosecond);
}
