// Benchmarks of the pixel conversions on 1080p frames, beside libswscale on
// the same frames where it is available, and of the cycle-record overhead.
#include <Torvik/formats/ColorUtils.hpp>
#include <Torvik/media/ImageConversion.hpp>
#include <Torvik/media/VideoImage.hpp>
#include <Torvik/platform/CycleRecord.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>

#ifdef ZORV_HAVE_SWSCALE
// Times pixel conversions on 1920x1080 frames filled with repeatable pseudo-random bytes. Most
// cases hand a conversion function to run, which builds a Frames pair and calls the function on it
// in the timed loop; the cases that start from RGB allocate and free their own images. Where
// swscale is compiled in, its case converts the same kind of source, so its Mpix/s can be set
// beside the YUV 4:2:0 to RGBA result. The last benchmark stands apart and times a cycle-record
// mark.
extern "C"
{
#include <libswscale/swscale.h>
}
#endif

namespace
{
  constexpr int W = 1920;
  constexpr int H = 1080;

  // The caller passes the row count because planes of one image can differ in height. The whole
  // line size is filled, so any padding at the end of a line gets data too.
  void fill(Torvik::VideoImage& image, int plane, int rows)
  {
    // Planes 0, 1 and 2 start from 12345, 12346 and 12347, so they differ from each other but are
    // the same in each run.
    uint32_t state = 12345u + static_cast<uint32_t>(plane);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < image.m_planes[plane].m_lineSize; ++x)
      {
        // A linear congruential step that relies on unsigned wrap-around at 32 bits. The pixel is
        // taken from bits 16 to 23 because the lowest bits of such a generator repeat after very
        // few steps.
        state = state * 1103515245u + 12345u;
        image.m_planes[plane].line(y)[x] = static_cast<uint8_t>(state >> 16);
      }
  }

  /// A source of `format` (planar layouts laid out here) and a target.
  struct Frames
  {
    Torvik::VideoImage source;
    Torvik::VideoImage target;
    // Owns the source's pixels. The source image only points into these vectors, so they must not
    // be resized after set() and must live as long as the image is used.
    std::vector<uint8_t> planes[3];

    Frames(Torvik::ImageFormat from, Torvik::ImageFormat to)
    {
      source = Torvik::VideoImage(from, W, H);
      for (int p = 0; p < 3; ++p)
      {
        // Here x is the bytes per line and y the number of lines. A zero x marks a plane the
        // format does not have, which stays unset.
        const auto size = Torvik::VideoImage::planeSize(from, W, H, p);
        if (size.x == 0)
          continue;
        planes[p].resize(static_cast<size_t>(size.x) * size.y);
        source.m_planes[p].set(planes[p].data(), size.x, Torvik::PLANE_UNKNOWN);
        fill(source, p, size.y);
      }
      target.allocateMemory(to, W, H);
    }
    // Only the target was allocated through VideoImage; the source's bytes go away with the
    // vectors.
    ~Frames() { target.freeMemory(); }
  };

  void run(benchmark::State& state, Torvik::ImageFormat from, Torvik::ImageFormat to,
           bool (*function)(const Torvik::VideoImage*, Torvik::VideoImage*))
  {
    Frames frames(from, to);
    for (auto _ : state)
    {
      const bool ok = function(&frames.source, &frames.target);
      // Using the result and clobbering memory keeps the compiler from removing the call or its
      // pixel writes.
      benchmark::DoNotOptimize(ok);
      benchmark::ClobberMemory();
    }
    // Items are pixels, 1920 * 1080 = 2073600 per iteration.
    state.SetItemsProcessed(state.iterations() * W * H);
    // kIsRate divides the value by the measured time: 100 iterations give 207.36 megapixels, which
    // over half a second shows as about 415 Mpix/s.
    state.counters["Mpix/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * W * H / 1e6, benchmark::Counter::kIsRate);
    state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
}

static void BM_YUV420PToRGBA(benchmark::State& state)
{
  run(state, Torvik::FORMAT_YUV_420P, Torvik::FORMAT_RGBA, Torvik::ImageConversion::YUV420PToRGBA);
}
BENCHMARK(BM_YUV420PToRGBA)->Unit(benchmark::kMillisecond);

static void BM_YUV420PToRGB(benchmark::State& state)
{
  run(state, Torvik::FORMAT_YUV_420P, Torvik::FORMAT_RGB, Torvik::ImageConversion::YUV420PToRGB);
}
BENCHMARK(BM_YUV420PToRGB)->Unit(benchmark::kMillisecond);

static void BM_YUV422PToRGBA(benchmark::State& state)
{
  run(state, Torvik::FORMAT_YUV_422P, Torvik::FORMAT_RGBA, Torvik::ImageConversion::YUV422PToRGBA);
}
BENCHMARK(BM_YUV422PToRGBA)->Unit(benchmark::kMillisecond);

static void BM_YUV411PToRGBA(benchmark::State& state)
{
  run(state, Torvik::FORMAT_YUV_411P, Torvik::FORMAT_RGBA, Torvik::ImageConversion::YUV411PToRGBA);
}
BENCHMARK(BM_YUV411PToRGBA)->Unit(benchmark::kMillisecond);

static void BM_BayerToRGB(benchmark::State& state)
{
  run(state, Torvik::FORMAT_BAYER, Torvik::FORMAT_RGB, Torvik::ImageConversion::bayerToRGB);
}
BENCHMARK(BM_BayerToRGB)->Unit(benchmark::kMillisecond);

static void BM_BayerToGrayscale(benchmark::State& state)
{
  run(state, Torvik::FORMAT_BAYER, Torvik::FORMAT_GRAYSCALE, Torvik::ImageConversion::bayerToGrayscale);
}
BENCHMARK(BM_BayerToGrayscale)->Unit(benchmark::kMillisecond);

static void BM_RGBToGrayscale(benchmark::State& state)
{
  Frames frames(Torvik::FORMAT_GRAYSCALE, Torvik::FORMAT_RGB);
  Torvik::VideoImage rgb;
  rgb.allocateMemory(Torvik::FORMAT_RGB, W, H);
  // RGB is filled as one plane of H lines, at the line size that allocateMemory chose.
  fill(rgb, 0, H);
  Torvik::VideoImage grey;
  grey.allocateMemory(Torvik::FORMAT_GRAYSCALE, W, H);
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(Torvik::ImageConversion::RGBToGrayscale(&rgb, &grey));
    benchmark::ClobberMemory();
  }
  state.counters["Mpix/s"] =
    benchmark::Counter(static_cast<double>(state.iterations()) * W * H / 1e6, benchmark::Counter::kIsRate);
  rgb.freeMemory();
  grey.freeMemory();
}
BENCHMARK(BM_RGBToGrayscale)->Unit(benchmark::kMillisecond);

static void BM_ColorBalanceRGB(benchmark::State& state)
{
  Torvik::VideoImage rgb;
  rgb.allocateMemory(Torvik::FORMAT_RGB, W, H);
  fill(rgb, 0, H);
  for (auto _ : state)
  {
    // There is no separate target, so a pass works on the pixels the previous one left.
    Torvik::ColorUtils::colorBalance(rgb, Geomi::Vector3T<float>(1.01f, 0.99f, 1.0f));
    benchmark::ClobberMemory();
  }
  state.counters["Mpix/s"] =
    benchmark::Counter(static_cast<double>(state.iterations()) * W * H / 1e6, benchmark::Counter::kIsRate);
  rgb.freeMemory();
}
BENCHMARK(BM_ColorBalanceRGB)->Unit(benchmark::kMillisecond);

#ifdef ZORV_HAVE_SWSCALE
static void BM_SwscaleYUV420PToRGBA(benchmark::State& state)
{
  Frames frames(Torvik::FORMAT_YUV_420P, Torvik::FORMAT_RGBA);
  // Input and output have the same size, so the case measures conversion and not resizing. The
  // context is built before the loop and its set-up cost is not timed.
  SwsContext* context =
    sws_getContext(W, H, AV_PIX_FMT_YUV420P, W, H, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  // swscale takes arrays of four planes; the unused entries are null with a stride of 0. Packed
  // RGBA needs only the first target plane.
  const uint8_t* src[4] = {frames.source.m_planes[0].m_data, frames.source.m_planes[1].m_data,
                           frames.source.m_planes[2].m_data, nullptr};
  const int srcStride[4] = {frames.source.m_planes[0].m_lineSize, frames.source.m_planes[1].m_lineSize,
                            frames.source.m_planes[2].m_lineSize, 0};
  uint8_t* dst[4] = {frames.target.m_planes[0].m_data, nullptr, nullptr, nullptr};
  const int dstStride[4] = {frames.target.m_planes[0].m_lineSize, 0, 0, 0};
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(sws_scale(context, src, srcStride, 0, H, dst, dstStride));
    benchmark::ClobberMemory();
  }
  sws_freeContext(context);
  state.counters["Mpix/s"] =
    benchmark::Counter(static_cast<double>(state.iterations()) * W * H / 1e6, benchmark::Counter::kIsRate);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SwscaleYUV420PToRGBA)->Unit(benchmark::kMillisecond);
#endif

// The cost of one stage mark of a cycle record.
static void BM_CycleRecordMark(benchmark::State& state)
{
  Torvik::CycleRecord record(4);
  record.getTicks();
  unsigned slot = 0;
  for (auto _ : state)
  {
    record.getNewTime(slot);
    // Steps through 0, 1, 2, 3 and back to 0. The mask works because the record has 4 slots, a
    // power of two, and must change together with that number.
    slot = (slot + 1) & 3;
  }
  benchmark::DoNotOptimize(record.normalize());
}
BENCHMARK(BM_CycleRecordMark);
