// ExportArchiveBench.cpp - export archives with 1 GB of assets (eight files
// of 128 MiB): writing the archive from an asset store and reading it into
// an empty one, each beside `tar` over the same files in the same run, and
// the read of an archive whose first read was cut at half (what a resumed
// import costs). The peak resident size is reported beside each, to show
// that the asset bytes stream through and are never held whole.
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/client/archive/ExportFile.hpp>

#include <Torvik/formats/Blake3.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>

using namespace Tandel;

namespace
{
  // With 8 assets of 134217728 bytes the total is 1073741824 bytes, exactly 1 GiB. An asset's size
  // must stay within int, because the content buffer is sized through an int cast, and be a
  // multiple of 8, because it is filled in 64-bit words.
  constexpr int ArchiveAssetCount = 8;
  constexpr qint64 ArchiveAssetBytes = 128ll * 1024 * 1024;
  constexpr qint64 TotalBytes = ArchiveAssetCount * ArchiveAssetBytes;

  // Linux gives ru_maxrss in KiB, hence the division by 1024. It is the high-water mark of the
  // whole process and never falls, so each figure also covers the 128 MiB buffer of Setup and the
  // benchmarks that ran before.
  double peakRssMiB()
  {
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
  }

  /// A store with the eight assets, the document naming them and its
  /// archive, made once per process.
  struct Setup
  {
    Setup()
    {
      store = AssetStorage::create(dir.filePath(QStringLiteral("source")), nullptr);
      document.metadata = qCompress(QJsonDocument(QJsonObject{{"name", "Bench"}}).toJson());
      document.nodes = qCompress(QJsonDocument(QJsonObject{{"nodes", QJsonObject()}}).toJson());
      // One buffer serves all the assets. It can start uninitialized because the word loop
      // overwrites every byte before the hash reads it.
      QByteArray content(int(ArchiveAssetBytes), Qt::Uninitialized);
      for (int a = 0; a < ArchiveAssetCount; ++a)
      {
        // The asset number goes into the seed, so each asset gets different bytes and its own
        // hash, the same in every run. The state must not be zero: the shifts and XORs below would
        // then yield only zeros.
        uint64_t state = 0x9e3779b97f4a7c15ull ^ uint64_t(a + 1);
        auto* words = reinterpret_cast<uint64_t*>(content.data());
        for (qint64 i = 0; i < ArchiveAssetBytes / 8; ++i)
        {
          state ^= state << 13;
          state ^= state >> 7;
          state ^= state << 17;
          words[i] = state;
        }
        // The hash covers the finished content, so it comes after the fill. The public hash is
        // derived from it and opens the writer, while the document lists the private one.
        const QByteArray privateHash = Torvik::Blake3::hash(content);
        const QByteArray publicHash = AssetStorage::publicHash(privateHash);
        const QString name = QStringLiteral("asset-%1.bin").arg(a);
        store->createOrFindItem(privateHash, publicHash, uint64_t(ArchiveAssetBytes), name);
        auto writer = store->createAssetWriterSync(publicHash, 0);
        // Pieces of 4 MiB, so 32 writes per asset.
        for (qint64 at = 0; at < ArchiveAssetBytes; at += 4 << 20)
          writer->write(content.mid(at, 4 << 20));
        document.assets.push_back({privateHash, uint64_t(ArchiveAssetBytes), name});
      }
      // Written last, since it needs the complete asset list and the stored bytes.
      archive = dir.filePath(QStringLiteral("bench.archive"));
      ExportFile().write(archive, document, store, true);
    }

    // Declared first, so it is destroyed last: the folder is removed only after the store member
    // has let go of its reference.
    QTemporaryDir dir;
    std::shared_ptr<AssetStorage> store;
    DocumentJSON document;
    QString archive;
  };

  // Built on the first call. The benchmarks call it ahead of their timing loops, so this cost
  // stays out of the figures.
  Setup& setup()
  {
    static Setup s;
    return s;
  }

  // Waits without a time limit. A program that cannot be started also gives false, as
  // waitForFinished then fails.
  bool runArchiveTool(const QString& program, const QStringList& arguments)
  {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitCode() == 0;
  }
} // namespace

static void BM_ExportArchiveWrite(benchmark::State& state)
{
  Setup& s = setup();
  const QString out = s.dir.filePath(QStringLiteral("written.archive"));
  for (auto _ : state)
  {
    if (!ExportFile().write(out, s.document, s.store, true))
      state.SkipWithError("write failed");
  }
  QFile::remove(out);
  state.SetBytesProcessed(state.iterations() * TotalBytes);
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_ExportArchiveWrite)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_TarCreateSameFiles(benchmark::State& state)
{
  Setup& s = setup();
  const QString out = s.dir.filePath(QStringLiteral("written.tar"));
  for (auto _ : state)
  {
    if (!runArchiveTool(QStringLiteral("/usr/bin/tar"),
                        {QStringLiteral("cf"), out, QStringLiteral("-C"), s.store->root(), QStringLiteral(".")}))
      state.SkipWithError("tar failed");
  }
  QFile::remove(out);
  state.SetBytesProcessed(state.iterations() * TotalBytes);
}
// Wall time is needed for the comparison: tar works in a child process, whose CPU time is not
// counted as this one's.
BENCHMARK(BM_TarCreateSameFiles)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_ExportArchiveRead(benchmark::State& state)
{
  Setup& s = setup();
  for (auto _ : state)
  {
    // Each pass reads into a new, empty store; making and deleting it is not timed.
    state.PauseTiming();
    auto target = std::make_unique<QTemporaryDir>();
    auto store = AssetStorage::create(target->filePath(QStringLiteral("store")), nullptr);
    state.ResumeTiming();
    if (!ExportFile().read(s.archive, store))
      state.SkipWithError("read failed");
    state.PauseTiming();
    // The store reference goes before the folder under it is deleted.
    store.reset();
    target.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes);
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_ExportArchiveRead)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_TarExtractSameFiles(benchmark::State& state)
{
  Setup& s = setup();
  const QString tarFile = s.dir.filePath(QStringLiteral("extract.tar"));
  // Packed once before the loop, so only the extraction is timed.
  runArchiveTool(QStringLiteral("/usr/bin/tar"),
                 {QStringLiteral("cf"), tarFile, QStringLiteral("-C"), s.store->root(), QStringLiteral(".")});
  for (auto _ : state)
  {
    state.PauseTiming();
    auto target = std::make_unique<QTemporaryDir>();
    state.ResumeTiming();
    if (!runArchiveTool(QStringLiteral("/usr/bin/tar"),
                        {QStringLiteral("xf"), tarFile, QStringLiteral("-C"), target->path()}))
      state.SkipWithError("tar failed");
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  QFile::remove(tarFile);
  state.SetBytesProcessed(state.iterations() * TotalBytes);
}
BENCHMARK(BM_TarExtractSameFiles)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The second read of an archive whose first read ended at half of it:
/// only the missing half of the asset bytes is written.
static void BM_ExportArchiveResumeFromHalf(benchmark::State& state)
{
  Setup& s = setup();
  const QString half = s.dir.filePath(QStringLiteral("half.archive"));
  {
    // The inner block closes both files at its end, which flushes the buffered tail of the copy
    // before it is read.
    QFile in(s.archive);
    QFile out(half);
    in.open(QIODevice::ReadOnly);
    out.open(QIODevice::WriteOnly | QIODevice::Truncate);
    qint64 left = in.size() / 2;
    while (left > 0)
    {
      // The last piece may be shorter: with 5 MiB left, the reads are 4 MiB and then 1 MiB.
      const QByteArray piece = in.read(std::min<qint64>(left, 4 << 20));
      out.write(piece);
      left -= piece.size();
    }
  }
  for (auto _ : state)
  {
    state.PauseTiming();
    auto target = std::make_unique<QTemporaryDir>();
    auto store = AssetStorage::create(target->filePath(QStringLiteral("store")), nullptr);
    ExportFile().read(half, store);
    // The count is static and runs on across reads, so the difference below leaves just what the
    // timed read added. The counter is overwritten on each pass and shows the last one.
    const uint64_t before = ExportFile::importedAssetBytes();
    state.ResumeTiming();
    if (!ExportFile().read(s.archive, store))
      state.SkipWithError("resumed read failed");
    state.PauseTiming();
    state.counters["resumed_MiB"] = double(ExportFile::importedAssetBytes() - before) / (1024.0 * 1024.0);
    store.reset();
    target.reset();
    state.ResumeTiming();
  }
  QFile::remove(half);
}
BENCHMARK(BM_ExportArchiveResumeFromHalf)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
