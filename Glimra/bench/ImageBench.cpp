// ImageBench.cpp - speed of the image library beside common tools:
// bwimg write and read of a 4096 x 4096 RGBA image beside `lz4 -1` on the
// same raw bytes, the DXT3 pyramid of that image beside ImageMagick's DDS
// writer, and `minify` beside QImage::scaled. The external tools run as
// processes on files in a temporary folder; their time includes start-up.

#include <Glimra/image/Image.hpp>
#include <Glimra/mipmap/MipMapGenerator.hpp>

#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace
{
  constexpr int SIDE = 4096;

  /// A photo-like picture: smooth gradients with fine noise, so that the
  /// compressors see neither flat colour nor random bytes.
  const Glimra::Image& picture()
  {
    static const Glimra::Image image = [] {
      Glimra::Image img;
      img.allocate(SIDE, SIDE, Glimra::PixelFormat::rgbaUByte(false));
      uint32_t noise = 12345;
      for (int y = 0; y < SIDE; ++y)
      {
        unsigned char* p = img.line(y);
        for (int x = 0; x < SIDE; ++x, p += 4)
        {
          noise = noise * 1664525u + 1013904223u;
          const int n = int(noise >> 29);
          p[0] = uint8_t((x >> 4) + n);
          p[1] = uint8_t((y >> 4) + n);
          p[2] = uint8_t(128 + 100 * std::sin(float(x + y) / 200.0f));
          p[3] = uint8_t(x < SIDE / 2 ? 255 : 255 - (y >> 5));
        }
      }
      return img;
    }();
    return image;
  }

  QTemporaryDir& folder()
  {
    static QTemporaryDir dir;
    return dir;
  }

  QString file(const char* name) { return folder().filePath(QString::fromLatin1(name)); }

  int run(const QString& command) { return std::system(command.toLocal8Bit().constData()); }

  void BM_BwimgWrite(benchmark::State& state)
  {
    const Glimra::Image& image = picture();
    for (auto _ : state)
      if (!image.write(file("bench.bwimg")))
        state.SkipWithError("write failed");
    state.SetBytesProcessed(state.iterations() * int64_t(SIDE) * SIDE * 4);
    state.counters["fileMiB"] = double(QFile(file("bench.bwimg")).size()) / 1048576.0;
  }

  void BM_BwimgRead(benchmark::State& state)
  {
    picture().write(file("bench.bwimg"));
    Glimra::Image image;
    for (auto _ : state)
      if (!image.read(file("bench.bwimg")))
        state.SkipWithError("read failed");
    state.SetBytesProcessed(state.iterations() * int64_t(SIDE) * SIDE * 4);
  }

  /// The command-line LZ4 compressor at level 1 on the raw pixel bytes
  /// (it writes the frame format; a process start is included).
  void BM_Lz4ToolCompress(benchmark::State& state)
  {
    QFile raw(file("bench.raw"));
    raw.open(QIODevice::WriteOnly);
    raw.write(reinterpret_cast<const char*>(picture().data()), qint64(SIDE) * SIDE * 4);
    raw.close();
    for (auto _ : state)
      if (run("lz4 -1 -f -q '" + file("bench.raw") + "' '" + file("bench.lz4") + "'") != 0)
        state.SkipWithError("lz4 failed");
    state.SetBytesProcessed(state.iterations() * int64_t(SIDE) * SIDE * 4);
    state.counters["fileMiB"] = double(QFile(file("bench.lz4")).size()) / 1048576.0;
  }

  void BM_Lz4ToolDecompress(benchmark::State& state)
  {
    for (auto _ : state)
      if (run("lz4 -d -f -q '" + file("bench.lz4") + "' '" + file("bench.out") + "'") != 0)
        state.SkipWithError("lz4 -d failed");
    state.SetBytesProcessed(state.iterations() * int64_t(SIDE) * SIDE * 4);
  }

  /// Both read the same PNG and write every DXT3 level into a DDS file.
  void BM_Dxt3Pyramid(benchmark::State& state)
  {
    picture().write(file("bench.png"));
    for (auto _ : state)
    {
      auto generator = std::make_shared<Glimra::MipMapGenerator>(
        file("bench.png"), file("ours.dds"), Glimra::PixelFormat(Glimra::PixelFormat::COMPRESSED_RGBA_DXT3, false));
      generator->runNow(true);
    }
    state.counters["fileMiB"] = double(QFile(file("ours.dds")).size()) / 1048576.0;
  }

  /// The packaged ImageMagick (not a stand-in of the same name on the path).
  void BM_Dxt3PyramidImageMagick(benchmark::State& state)
  {
    picture().write(file("bench.png"));
    for (auto _ : state)
      if (run("/usr/bin/convert '" + file("bench.png") + "' -define dds:compression=dxt3 '" + file("magick.dds") +
              "'") != 0)
        state.SkipWithError("convert failed");
    state.counters["fileMiB"] = double(QFile(file("magick.dds")).size()) / 1048576.0;
  }

  void BM_Minify(benchmark::State& state)
  {
    const Glimra::Image& image = picture();
    Glimra::Image half;
    for (auto _ : state)
      half.minify(image, SIDE / 2, SIDE / 2);
    state.SetItemsProcessed(state.iterations() * int64_t(SIDE) * SIDE);
  }

  void BM_QImageScaled(benchmark::State& state)
  {
    const Glimra::Image& image = picture();
    const QImage q(image.data(), SIDE, SIDE, image.lineSize(), QImage::Format_RGBA8888);
    for (auto _ : state)
    {
      QImage half = q.scaled(SIDE / 2, SIDE / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      benchmark::DoNotOptimize(half.constBits());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(SIDE) * SIDE);
  }
}

BENCHMARK(BM_BwimgWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BwimgRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lz4ToolCompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lz4ToolDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dxt3Pyramid)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Dxt3PyramidImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Minify)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QImageScaled)->Unit(benchmark::kMillisecond)->UseRealTime();
