// DisplayBench.cpp - the display configuration: the seam-blend maps of a
// 3840 x 2160 area with seams at all four edges beside numpy computing the
// same map in float32 (timed inside the python process, start-up excluded);
// and reading and writing a 64-window layout beside a bare QDomDocument parse
// of the same bytes.
#include <Glimra/display/MultiHead.hpp>
#include <Glimra/display/SeamBlend.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtXml/QDomDocument>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
  // The numpy script repeats this size as W and H, so a change here must be made there too for the
  // two results to stay comparable.
  constexpr int MapWidth = 3840;
  constexpr int MapHeight = 2160;

  std::unique_ptr<Glimra::MultiHead::Area> benchArea()
  {
    auto area = std::make_unique<Glimra::MultiHead::Area>();
    area->setGraphicsGeometry(0, 0, MapWidth, MapHeight);
    area->setSize(Geomi::SizeT<int>(MapWidth, MapHeight));
    // The script holds the same widths, 240 for left and right and 160 for top and bottom. It also
    // widens its bounds by them: x runs from -240 to 4080, which is 3840 + 240, and y from -160 to
    // 2320.
    area->setSeams(Geomi::Vector4T<float>(240, 240, 160, 160));
    return area;
  }

  void BM_SeamMap3840x2160(benchmark::State& state)
  {
    const std::unique_ptr<Glimra::MultiHead::Area> area = benchArea();
    Glimra::SeamBlend::Params params;
    // The script uses the same black level, 0.02; the other parameters keep their defaults.
    params.blackLevel = 0.02f;
    for (auto _ : state)
    {
      // The maps are created and released within each pass, so allocation and freeing are part of
      // the measured time.
      Glimra::SeamBlend::AreaMaps maps = Glimra::SeamBlend::generateAreaMaps(*area, params);
      benchmark::DoNotOptimize(maps.intensity.data());
    }
  }
  BENCHMARK(BM_SeamMap3840x2160)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

  // Runs once untimed as a warm-up, then prints the mean milliseconds of five runs. The curve
  // mirrors itself around 0.5: t = 0.25 gives 0.5 * 0.5^2 = 0.125 and t = 0.75 gives 0.875, so two
  // overlapping edges add up to 1 before the 1 / 2.2 power is applied. The offset is 0 inside a
  // seam and the black level elsewhere.
  const char* const benchNumpy = R"PY(
import numpy as np, time, sys
W, H = 3840, 2160
x0, y0, x1, y1 = np.float32(-240), np.float32(-160), np.float32(4080), np.float32(2320)
sx0, sx1, sy1, sy0 = np.float32(240), np.float32(240), np.float32(160), np.float32(160)
p = np.float32(2.0); inv = np.float32(1.0) / np.array([2.2, 2.2, 2.2], dtype=np.float32); black = np.float32(0.02)
def curve(t):
    t = np.clip(np.nan_to_num(t, nan=0.0), 0, 1).astype(np.float32)
    lo = np.float32(0.5) * np.power(np.float32(2) * t, p)
    hi = np.float32(1) - np.float32(0.5) * np.power(np.float32(2) * (np.float32(1) - t), p)
    return np.where(t <= 0.5, lo, hi).astype(np.float32)
def run():
    px = (x1 - x0) / np.float32(W); py = (y1 - y0) / np.float32(H)
    yc = y0 + (np.arange(H, dtype=np.float32) + np.float32(0.5)) * py
    xc = x0 + (np.arange(W, dtype=np.float32) + np.float32(0.5)) * px
    ty0 = (yc - y0) / sy0; ty1 = (y1 - yc) / sy1
    rowf = curve(ty0) * curve(ty1); rowb = (ty0 < 1) | (ty1 < 1)
    tx0 = (xc - x0) / sx0; tx1 = (x1 - xc) / sx1
    colf = curve(tx0) * curve(tx1); colb = (tx0 < 1) | (tx1 < 1)
    f = rowf[:, None] * colf[None, :]
    inb = rowb[:, None] | colb[None, :]
    rgb = np.where((f >= 1)[..., None], np.float32(1), np.power(f[..., None], inv[None, None, :]))
    off = np.where(inb, np.float32(0), black)
    return rgb, off
run()
n = 5
start = time.perf_counter()
for _ in range(n): run()
sys.stdout.write('%.3f\n' % ((time.perf_counter() - start) * 1000.0 / n))
)PY";

  // The time the benchmark library reports here includes starting python and importing numpy. The
  // figure to set beside the seam map benchmark is the counter numpy_ms_per_map, which the script
  // measures itself.
  void BM_NumpySeamMap3840x2160(benchmark::State& state)
  {
    QTemporaryDir dir;
    QFile script(dir.filePath(QStringLiteral("seam.py")));
    script.open(QIODevice::WriteOnly);
    script.write(benchNumpy);
    // The script must be flushed to disk before the interpreter opens it.
    script.close();
    double ms = 0;
    for (auto _ : state)
    {
      QProcess process;
      process.start(QStringLiteral("/usr/bin/python3"), {script.fileName()});
      // The wait has no time limit, and it also fails when the interpreter cannot be started.
      if (!process.waitForFinished(-1) || process.exitCode() != 0)
      {
        state.SkipWithError("python3 with numpy failed");
        return;
      }
      ms = process.readAllStandardOutput().trimmed().toDouble();
    }
    state.counters["numpy_ms_per_map"] = ms;
  }
  // One iteration is enough because the script averages over its own five runs.
  BENCHMARK(BM_NumpySeamMap3840x2160)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

  // Builds the shared input of the layout benchmarks: an 8 x 8 grid of windows with one area each.
  // Window i = 10 is in column 2, row 1, so it lies at (3840, 1080) while its area's graphics
  // start at (3800, 1060). Steps of 1900 and 1060 under a size of 1920 x 1080 make neighbours
  // overlap by 20, the seam width.
  QByteArray benchLayoutBytes()
  {
    Glimra::MultiHead layout;
    for (int i = 0; i < 64; ++i)
    {
      auto window = std::make_unique<Glimra::MultiHead::Window>();
      window->setName(QByteArray("window") + QByteArray::number(i));
      window->setLocation(Geomi::Vector2T<int>(1920 * (i % 8), 1080 * (i / 8)));
      window->setSize(Geomi::Vector2T<int>(1920, 1080));
      auto area = std::make_unique<Glimra::MultiHead::Area>();
      area->setName("main");
      area->setGeometry(0, 0, 1920, 1080, false);
      area->setGraphicsGeometry(1900 * (i % 8), 1060 * (i / 8), 1920, 1080);
      area->setSeams(Geomi::Vector4T<float>(20, 20, 20, 20));
      window->addArea(std::move(area));
      layout.addWindow(std::move(window));
    }
    QByteArray bytes;
    layout.saveToMemoryXML(bytes);
    return bytes;
  }

  void BM_Layout64Read(benchmark::State& state)
  {
    // The bytes are made before the loop, so only reading them is timed.
    const QByteArray bytes = benchLayoutBytes();
    for (auto _ : state)
    {
      Glimra::MultiHead layout;
      // The window count guards against timing a read that succeeds but drops windows.
      if (!layout.loadFromMemoryXML(bytes) || layout.windowCount() != 64)
      {
        state.SkipWithError("layout read failed");
        return;
      }
    }
    state.counters["bytes"] = double(bytes.size());
  }
  BENCHMARK(BM_Layout64Read)->Unit(benchmark::kMillisecond)->UseRealTime();

  void BM_Layout64Write(benchmark::State& state)
  {
    Glimra::MultiHead layout;
    layout.loadFromMemoryXML(benchLayoutBytes());
    for (auto _ : state)
    {
      // A new array in every pass keeps the growth of the buffer in the measurement.
      QByteArray bytes;
      layout.saveToMemoryXML(bytes);
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  BENCHMARK(BM_Layout64Write)->Unit(benchmark::kMillisecond)->UseRealTime();

  // Parses the same bytes as the layout read, so the difference between the two shows what
  // building the layout costs beyond the XML parse.
  void BM_Layout64BareDomParse(benchmark::State& state)
  {
    const QByteArray bytes = benchLayoutBytes();
    for (auto _ : state)
    {
      QDomDocument document;
      if (!document.setContent(bytes))
      {
        state.SkipWithError("parse failed");
        return;
      }
      benchmark::DoNotOptimize(document.documentElement().childNodes().size());
    }
  }
  BENCHMARK(BM_Layout64BareDomParse)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
