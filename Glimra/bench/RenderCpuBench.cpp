// RenderCpuBench.cpp - the CPU side of the rendering core: a distance field
// of a 3072 x 3072 region (the glyph cache's largest) beside the image
// tool's Euclidean distance morphology of the same image, each with its
// peak memory; and projecting a point through the transformer beside the
// same perspective mapping through QTransform.
#include <Glimra/image/Image.hpp>
#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/DistanceFieldGenerator.hpp>
#include <Glimra/render/Transformer.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtGui/QTransform>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

namespace
{
  constexpr int Side = 3072;
  constexpr int Radius = 60;

  /// A ring and a bar: covered and uncovered areas with long and short
  /// distances, roughly what a large glyph gives.
  Glimra::Image sourceImage()
  {
    Glimra::Image image;
    image.allocate(Side, Side, Glimra::PixelFormat::redUByte(false));
    for (int y = 0; y < Side; ++y)
    {
      unsigned char* row = image.line(y);
      for (int x = 0; x < Side; ++x)
      {
        const double dx = x - Side / 2.0;
        const double dy = y - Side / 2.0;
        const double r = std::sqrt(dx * dx + dy * dy);
        const bool ring = r > Side * 0.25 && r < Side * 0.4;
        const bool bar = x > Side * 0.45 && x < Side * 0.55;
        row[x] = ring || bar ? 255 : 0;
      }
    }
    return image;
  }

  /// The process's peak resident size in KiB since the last reset.
  long peakKiB()
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
      if (line.rfind("VmHWM:", 0) == 0)
        return std::stol(line.substr(6));
    }
    return 0;
  }

  long residentKiB()
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
      if (line.rfind("VmRSS:", 0) == 0)
        return std::stol(line.substr(6));
    }
    return 0;
  }

  /// Resets the peak to the current resident size (Linux clear_refs "5").
  void resetPeak()
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }

  void BM_DistanceField3072(benchmark::State& state)
  {
    const Glimra::Image source = sourceImage();
    Glimra::Image destination;
    destination.allocate(192, 192,
                         Glimra::PixelFormat(Glimra::PixelFormat::LAYOUT_RED, Glimra::PixelFormat::TYPE_USHORT, false));
    long extra = 0;
    for (auto _ : state)
    {
      resetPeak();
      const long before = residentKiB();
      Glimra::DistanceFieldGenerator::generate(source, Geomi::Vector2T<int>(Side, Side), destination, Radius);
      benchmark::DoNotOptimize(destination.data());
      extra = std::max(extra, peakKiB() - before);
    }
    state.counters["peak_extra_MiB"] = double(extra) / 1024.0;
    state.counters["pixels_per_s"] =
      benchmark::Counter(double(Side) * Side, benchmark::Counter::kIsIterationInvariantRate);
  }
  BENCHMARK(BM_DistanceField3072)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

  // The comparison: ImageMagick's Euclidean distance morphology of the same
  // image, run as a child process on a PGM file (its start-up included).
  void BM_ImageToolDistance3072(benchmark::State& state)
  {
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("in.pgm"));
    const QString output = dir.filePath(QStringLiteral("out.pgm"));
    {
      const Glimra::Image source = sourceImage();
      QFile file(input);
      file.open(QIODevice::WriteOnly);
      file.write(QByteArray("P5\n") + QByteArray::number(Side) + ' ' + QByteArray::number(Side) + "\n255\n");
      for (int y = 0; y < Side; ++y)
        file.write(reinterpret_cast<const char*>(source.line(y)), Side);
    }
    const QStringList arguments = {input, QStringLiteral("-morphology"), QStringLiteral("Distance"),
                                   QStringLiteral("Euclidean"), output};
    for (auto _ : state)
    {
      QProcess process;
      process.start(QStringLiteral("/usr/bin/convert"), arguments);
      if (!process.waitForFinished(-1) || process.exitCode() != 0)
      {
        state.SkipWithError("convert failed");
        return;
      }
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["child_peak_MiB"] = double(usage.ru_maxrss) / 1024.0;
  }
  BENCHMARK(BM_ImageToolDistance3072)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

  Geomi::Matrix3f perspective() { return Geomi::Matrix3f(1.2f, 0.1f, 5.0f, -0.2f, 0.9f, 3.0f, 0.001f, 0.002f, 1.0f); }

  void BM_TransformerProject(benchmark::State& state)
  {
    Glimra::Transformer transformer;
    transformer.pushTransform(perspective());
    Geomi::Vector2f p(10.0f, 20.0f);
    for (auto _ : state)
    {
      p = transformer.project(p);
      p.x += 1.0f;
      benchmark::DoNotOptimize(p);
    }
  }
  BENCHMARK(BM_TransformerProject);

  // QTransform holds its matrix transposed (m13 and m23 are the projective
  // row), so the same mapping is built from the transposed coefficients.
  void BM_QTransformMap(benchmark::State& state)
  {
    const Geomi::Matrix3f m = perspective();
    const QTransform transform(m(0, 0), m(1, 0), m(2, 0), m(0, 1), m(1, 1), m(2, 1), m(0, 2), m(1, 2), m(2, 2));
    QPointF p(10.0, 20.0);
    for (auto _ : state)
    {
      p = transform.map(p);
      p.rx() += 1.0;
      benchmark::DoNotOptimize(p);
    }
  }
  BENCHMARK(BM_QTransformMap);
}
