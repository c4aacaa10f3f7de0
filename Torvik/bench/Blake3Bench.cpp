// Blake3Bench.cpp - bytes per second of Torvik::Blake3 on a 256 MiB buffer in
// memory and on a 256 MiB file read in pieces (64 KiB as the asset store
// reads, and 1 MiB), beside the system's b3sum on the same file with one
// thread (child_cpu: its user and system seconds per run).
// scripts/bench-blake3.sh runs the cases interleaved and compares the best
// repetitions.
#include <Torvik/formats/Blake3.hpp>

#include <benchmark/benchmark.h>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <cstring>
#include <random>

#include <sys/resource.h>

namespace
{
  constexpr std::size_t InputSize = std::size_t(256) << 20;

  const QByteArray& input()
  {
    static const QByteArray data = [] {
      QByteArray d(int(InputSize), Qt::Uninitialized);
      std::mt19937_64 engine(1);
      for (std::size_t i = 0; i < InputSize; i += 8)
      {
        const std::uint64_t w = engine();
        std::memcpy(d.data() + i, &w, 8);
      }
      return d;
    }();
    return data;
  }

  /// The input written once to a temporary file; empty when that fails.
  const QString& inputFile()
  {
    static QTemporaryDir dir;
    static const QString path = [] {
      const QString p = dir.filePath(QStringLiteral("blake3-bench.bin"));
      QFile f(p);
      if (!dir.isValid() || !f.open(QIODevice::WriteOnly) || f.write(input()) != input().size())
        return QString();
      return p;
    }();
    return path;
  }

  void memory(benchmark::State& state)
  {
    const auto impl = Torvik::Blake3::Implementation(state.range(0));
    const auto saved = Torvik::Blake3::implementation();
    if (!Torvik::Blake3::setImplementation(impl))
    {
      state.SkipWithError("the processor lacks this implementation");
      return;
    }
    const QByteArray& data = input();
    for (auto _ : state)
      benchmark::DoNotOptimize(Torvik::Blake3::hash(data));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
    state.SetLabel(Torvik::Blake3::implementationName(impl));
    Torvik::Blake3::setImplementation(saved);
  }
  BENCHMARK(memory)->ArgName("impl")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

  /// Reads the file in pieces of the argument's size (from the page cache
  /// after the first run) and hashes them with the fastest implementation.
  void file(benchmark::State& state)
  {
    const QString& path = inputFile();
    if (path.isEmpty())
    {
      state.SkipWithError("could not write the input file");
      return;
    }
    QByteArray buffer(int(state.range(0)), Qt::Uninitialized);
    for (auto _ : state)
    {
      QFile f(path);
      if (!f.open(QIODevice::ReadOnly))
      {
        state.SkipWithError("could not open the input file");
        return;
      }
      Torvik::Blake3 hasher;
      qint64 n;
      while ((n = f.read(buffer.data(), buffer.size())) > 0)
        hasher.update(buffer.constData(), std::size_t(n));
      benchmark::DoNotOptimize(hasher.finalize());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(InputSize));
    state.SetLabel(Torvik::Blake3::implementationName(Torvik::Blake3::implementation()));
  }
  BENCHMARK(file)->ArgName("piece")->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

  double childCpuSeconds()
  {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

  /// The system's b3sum with one thread on the same file, process start
  /// included (well under a millisecond of the run); child_cpu is its user
  /// and system time per run.
  void b3sumFile(benchmark::State& state)
  {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("b3sum"));
    const QString& path = inputFile();
    if (program.isEmpty() || path.isEmpty())
    {
      state.SkipWithError("b3sum is not installed or the input file is missing");
      return;
    }
    const double cpuBefore = childCpuSeconds();
    for (auto _ : state)
    {
      QProcess process;
      process.start(program,
                    {QStringLiteral("--num-threads"), QStringLiteral("1"), QStringLiteral("--no-names"), path});
      if (!process.waitForFinished(600000) || process.exitCode() != 0)
      {
        state.SkipWithError("b3sum failed");
        return;
      }
      benchmark::DoNotOptimize(process.readAllStandardOutput());
    }
    state.counters["child_cpu"] = benchmark::Counter(childCpuSeconds() - cpuBefore, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(InputSize));
  }
  BENCHMARK(b3sumFile)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
