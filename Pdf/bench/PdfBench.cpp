// PdfBench.cpp - page rendering beside the command-line renderer of the
// system, and the processor time that background tasks spend giving way
// while a blocking call holds the global PDF lock.
#include <Pdf/PDFManager.hpp>

#include <Pdf/PDFManagerPrivate.hpp>
#include <Pdf/UploadReaderPool.hpp>

#include "TestPdf.hpp"

#include <Glimra/image/BoundedImageReader.hpp>
#include <Torvik/executors/BGThread.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace
{
  // A letter page of text in Helvetica and filled and stroked shapes.
  QByteArray letterPage()
  {
    QByteArray content = "BT /F1 11 Tf 14 TL 72 740 Td\n";
    for (int line = 0; line < 45; ++line)
    {
      content += "(Line " + QByteArray::number(line) + " of a page set in Helvetica, with figures 0123456789.) '\n";
    }
    content += "ET\n";
    for (int i = 0; i < 40; ++i)
    {
      content += QByteArray::number(0.02 * i) + " 0.3 0.6 rg " + QByteArray::number(72 + 11 * i) + " 60 9 " +
                 QByteArray::number(20 + 3 * i) + " re f\n";
      content +=
        "0 0 0 RG 1 w 72 " + QByteArray::number(40 + i) + " m 540 " + QByteArray::number(200 - 3 * i) + " l S\n";
    }
    return PdfTest::makePdf({{612, 792, {}, 0, content, ""}});
  }

  double cpuSeconds(int who)
  {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

  double childCpuSeconds() { return cpuSeconds(RUSAGE_CHILDREN); }

  // 36 such pages: the document of the page-by-page runs.
  QByteArray letterDocument()
  {
    std::vector<PdfTest::Page> pages;
    for (int i = 0; i < 36; ++i)
    {
      QByteArray content = "BT /F1 11 Tf 14 TL 72 740 Td\n";
      for (int line = 0; line < 45; ++line)
      {
        content += "(Page " + QByteArray::number(i) + ", line " + QByteArray::number(line) +
                   " of a page set in Helvetica, with figures 0123456789.) '\n";
      }
      content += "ET\n";
      for (int j = 0; j < 40; ++j)
      {
        content += QByteArray::number(0.02 * j) + " 0.3 0.6 rg " + QByteArray::number(72 + 11 * j) + " 60 9 " +
                   QByteArray::number(20 + 3 * j + i) + " re f\n";
        content +=
          "0 0 0 RG 1 w 72 " + QByteArray::number(40 + j) + " m 540 " + QByteArray::number(200 - 3 * j) + " l S\n";
      }
      pages.push_back({612, 792, {}, 0, content, ""});
    }
    return PdfTest::makePdf(pages);
  }

  struct Setup
  {
    Setup()
    {
      static int argc = 1;
      static char name[] = "PdfBench";
      static char* argv[] = {name, nullptr};
      app = std::make_unique<QCoreApplication>(argc, argv);
      scheduler = Torvik::BGThread::instance();
      scheduler->run(4);
      path = dir.filePath(QStringLiteral("letter.pdf"));
      PdfTest::writeFile(path, letterPage());
      documentPath = dir.filePath(QStringLiteral("letters.pdf"));
      PdfTest::writeFile(documentPath, letterDocument());
      manager = Pdf::PDFManager::instance();
    }

    std::unique_ptr<QCoreApplication> app;
    std::shared_ptr<Torvik::BGThread> scheduler;
    QTemporaryDir dir;
    QString path;
    QString documentPath;
    std::shared_ptr<Pdf::PDFManager> manager;
  };

  Setup& setup()
  {
    static Setup s;
    return s;
  }

  // One page at 2048 pixels on its longer side, over white.
  void BM_RenderPageSync2048(benchmark::State& state)
  {
    Setup& s = setup();
    for (auto _ : state)
    {
      auto image = s.manager->renderPageSync(s.path, 0, Geomi::SizeT<int>(2048, 2048), 0xFFFFFFFF);
      if (!image || image->height() != 2048)
      {
        state.SkipWithError("render failed");
        return;
      }
      benchmark::DoNotOptimize(image->constBits());
    }
  }
  BENCHMARK(BM_RenderPageSync2048)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The same page by the system's command-line renderer (a process start
  // and a PNG file included, as a caller of the tool would pay them).
  void BM_Pdftoppm2048(benchmark::State& state)
  {
    Setup& s = setup();
    const QString out = s.dir.filePath(QStringLiteral("out"));
    for (auto _ : state)
    {
      QProcess process;
      process.start(QStringLiteral("pdftoppm"), {QStringLiteral("-scale-to"), QStringLiteral("2048"),
                                                 QStringLiteral("-png"), QStringLiteral("-singlefile"), s.path, out});
      if (!process.waitForFinished(60000) || process.exitCode() != 0)
      {
        state.SkipWithError("pdftoppm failed");
        return;
      }
    }
  }
  BENCHMARK(BM_Pdftoppm2048)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The same without a file: ppm to standard output, read back.
  void BM_Pdftoppm2048Pipe(benchmark::State& state)
  {
    Setup& s = setup();
    for (auto _ : state)
    {
      QProcess process;
      process.start(QStringLiteral("pdftoppm"),
                    {QStringLiteral("-scale-to"), QStringLiteral("2048"), QStringLiteral("-singlefile"), s.path});
      if (!process.waitForFinished(60000) || process.exitCode() != 0)
      {
        state.SkipWithError("pdftoppm failed");
        return;
      }
      benchmark::DoNotOptimize(process.readAllStandardOutput().size());
    }
  }
  BENCHMARK(BM_Pdftoppm2048Pipe)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The 36 pages one after the other at 1583 x 2048, each image dropped
  // before the next page (as a caller that encodes or sends each page does).
  void BM_RenderDocumentPages2048(benchmark::State& state)
  {
    Setup& s = setup();
    for (auto _ : state)
    {
      for (int page = 0; page < 36; ++page)
      {
        auto image = s.manager->renderPageSync(s.documentPath, page, Geomi::SizeT<int>(2048, 2048), 0xFFFFFFFF);
        if (!image || image->width() != 1583 || image->height() != 2048)
        {
          state.SkipWithError("render failed");
          return;
        }
        benchmark::DoNotOptimize(image->constBits());
      }
    }
  }
  BENCHMARK(BM_RenderDocumentPages2048)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The same pages through an upload reader process, as the server reads
  // an uploaded document: the file by descriptor, each page's pixels in the
  // reader's rows file, mapped here. The reader is started before the timed
  // runs.
  void BM_ReaderDocumentPages2048(benchmark::State& state)
  {
    Setup& s = setup();
    Pdf::UploadReaderPool pool{Pdf::UploadReaderPool::Limits()};
    if (!pool.measurePdfPage(s.documentPath, 0))
    {
      state.SkipWithError("no reader");
      return;
    }
    for (auto _ : state)
    {
      for (int page = 0; page < 36; ++page)
      {
        auto image = pool.renderPdfPage(s.documentPath, page, Geomi::SizeT<int>(2048, 2048), 0xFFFFFFFF, 1 << 26);
        if (!image || image->width() != 1583 || image->height() != 2048)
        {
          state.SkipWithError("render failed");
          return;
        }
        benchmark::DoNotOptimize(image->constBits());
      }
    }
  }
  BENCHMARK(BM_ReaderDocumentPages2048)->Unit(benchmark::kMillisecond)->UseRealTime();

  /// A real manual of 36 letter pages (text in several fonts, tables and
  /// figures) from the system's documentation: the file named by
  /// ZORV_BENCH_MANUAL, else the libtasn1 manual of Debian's libtasn1-doc
  /// package. Empty when neither is there.
  const QString& manualPath()
  {
    static const QString path = [] {
      const QString named = qEnvironmentVariable("ZORV_BENCH_MANUAL");
      const QString file = named.isEmpty() ? QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf") : named;
      return QFile::exists(file) ? file : QString();
    }();
    return path;
  }

  /// The pages of the manual, each at 2048 pixels on its longer side and
  /// dropped before the next, by `render`; the sizes are checked.
  template <typename Render>
  void renderManual(benchmark::State& state, Render&& render)
  {
    const QString& manual = manualPath();
    if (manual.isEmpty())
    {
      state.SkipWithError("no manual (set ZORV_BENCH_MANUAL or install libtasn1-doc)");
      return;
    }
    for (auto _ : state)
    {
      for (int page = 0; page < 36; ++page)
      {
        const auto image = render(manual, page);
        if (!image || image->width() != 1583 || image->height() != 2048)
        {
          state.SkipWithError("render failed");
          return;
        }
        benchmark::DoNotOptimize(image->constBits());
      }
    }
  }

  void BM_RenderManualPages2048(benchmark::State& state)
  {
    Setup& s = setup();
    renderManual(state, [&](const QString& path, int page) {
      return s.manager->renderPageSync(path, page, Geomi::SizeT<int>(2048, 2048), 0xFFFFFFFF);
    });
  }
  BENCHMARK(BM_RenderManualPages2048)->Unit(benchmark::kMillisecond)->UseRealTime();

  /// The processor seconds that this process's live upload readers have
  /// used, from their /proc stat (the kernel counts a child's time for its
  /// parent only once it has ended).
  double readerCpuSeconds()
  {
    double seconds = 0;
    const QByteArray self = QByteArray::number(::getpid());
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
    {
      QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
      if (!stat.open(QIODevice::ReadOnly))
        continue;
      const QByteArray text = stat.readAll();
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      // After the name: state, parent, ..., user time (14th field of the
      // line) and system time (15th).
      if (!text.contains("(zorv-upload-rea") || fields.size() < 13 || fields[1] != self)
        continue;
      seconds += (fields[11].toDouble() + fields[12].toDouble()) / ticks;
    }
    return seconds;
  }

  // The manual through an upload reader, as the server renders an uploaded
  // document's pages; the reader is started before the timed runs. The
  // reader's processor time is given beside the tool's.
  void BM_ReaderManualPages2048(benchmark::State& state)
  {
    setup();
    Pdf::UploadReaderPool pool{Pdf::UploadReaderPool::Limits()};
    if (manualPath().isEmpty() || !pool.measurePdfPage(manualPath(), 0))
    {
      state.SkipWithError("no manual or no reader");
      return;
    }
    const double before = readerCpuSeconds();
    renderManual(state, [&](const QString& path, int page) {
      return pool.renderPdfPage(path, page, Geomi::SizeT<int>(2048, 2048), 0xFFFFFFFF, 1 << 26);
    });
    state.counters["reader_cpu_ms"] =
      benchmark::Counter((readerCpuSeconds() - before) * 1000.0 / double(std::max<int64_t>(state.iterations(), 1)));
  }
  BENCHMARK(BM_ReaderManualPages2048)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The manual by the command-line renderer in one run, as PPM files.
  void BM_PdftoppmManualPages2048(benchmark::State& state)
  {
    setup();
    if (manualPath().isEmpty())
    {
      state.SkipWithError("no manual");
      return;
    }
    QTemporaryDir out;
    const double before = childCpuSeconds();
    for (auto _ : state)
    {
      QProcess process;
      process.start(QStringLiteral("pdftoppm"),
                    {QStringLiteral("-scale-to"), QStringLiteral("2048"), manualPath(), out.filePath("page")});
      if (!process.waitForFinished(120000) || process.exitCode() != 0)
      {
        state.SkipWithError("pdftoppm failed");
        return;
      }
    }
    state.counters["child_cpu_ms"] =
      benchmark::Counter((childCpuSeconds() - before) * 1000.0 / double(state.iterations()));
  }
  BENCHMARK(BM_PdftoppmManualPages2048)->Unit(benchmark::kMillisecond)->UseRealTime();

  /// Peak resident size of this process in MB since `resetPeak`.
  double peakMB()
  {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
      return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
    {
      if (line.startsWith("VmHWM:"))
        return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    }
    return 0;
  }

  void resetPeak()
  {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
      clear.write("5");
  }

  /// The largest peak resident size of this process's upload readers that
  /// are alive, in MB, from their /proc status (the kernel's count of a
  /// spawned child's peak would start from this process's own).
  double readerPeakMB()
  {
    double peak = 0;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
    {
      QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
      if (!stat.open(QIODevice::ReadOnly))
        continue;
      const QByteArray text = stat.readAll();
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      if (!text.contains("(zorv-upload-rea") || fields.size() < 2 || fields[1] != self)
        continue;
      QFile status(QStringLiteral("/proc/%1/status").arg(entry));
      if (!status.open(QIODevice::ReadOnly))
        continue;
      for (const QByteArray& line : status.readAll().split('\n'))
      {
        if (line.startsWith("VmHWM:"))
          peak = std::max(peak, line.mid(6).trimmed().split(' ').first().toDouble() / 1024);
      }
    }
    return peak;
  }

  /// An 8000 x 6000 JPEG of a pattern, written once.
  const QString& photoPath()
  {
    static const QString path = [] {
      QImage image(8000, 6000, QImage::Format_RGB32);
      for (int y = 0; y < image.height(); ++y)
      {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
          line[x] = qRgb(x % 251, y % 241, (x * y) % 239);
      }
      const QString file = setup().dir.filePath(QStringLiteral("photo.jpg"));
      image.save(file, "jpeg", 90);
      return file;
    }();
    return path;
  }

  // The photograph decoded in this process, as the mipmap service decoded
  // uploads before its readers.
  void BM_DecodePhotoInProcess(benchmark::State& state)
  {
    const QString& path = photoPath();
    resetPeak();
    const double before = peakMB();
    for (auto _ : state)
    {
      auto image = Glimra::BoundedImageReader::decode(path, uint64_t(1) << 26);
      if (!image || image->width() != 8000)
      {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(image->constBits());
    }
    state.counters["peak_MB"] = peakMB() - before;
  }
  BENCHMARK(BM_DecodePhotoInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The same decode in an upload reader, its pixels sent back.
  void BM_DecodePhotoInReader(benchmark::State& state)
  {
    const QString& path = photoPath();
    resetPeak();
    const double before = peakMB();
    double readerPeak = 0;
    {
      Pdf::UploadReaderPool pool{Pdf::UploadReaderPool::Limits()};
      if (!pool.measureImage(path, uint64_t(1) << 26))
      {
        state.SkipWithError("no reader");
        return;
      }
      for (auto _ : state)
      {
        auto image = pool.decodeImage(path, uint64_t(1) << 26);
        if (!image || image->width() != 8000)
        {
          state.SkipWithError("decode failed");
          return;
        }
        benchmark::DoNotOptimize(image->constBits());
      }
      readerPeak = readerPeakMB();
    }
    // This process holds the pixels it received; the reader held the decode.
    state.counters["peak_MB"] = peakMB() - before;
    state.counters["reader_peak_MB"] = readerPeak;
  }
  BENCHMARK(BM_DecodePhotoInReader)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The way pages were rendered before their buffers were pooled, for the
  // comparison in the same run: a fresh image filled with the background and
  // the page drawn over it with a painter.
  std::expected<QImage, QString> renderFreshPainted(const QString& path, int page)
  {
    return Pdf::detail::runLockedSync<QImage>([&]() -> std::expected<QImage, QString> {
      auto open = Pdf::detail::openDocument(path);
      if (!open)
      {
        return std::unexpected(open.error());
      }
      const QSizeF points = open->document->pageSize(page);
      const Geomi::SizeT<int> size = Pdf::detail::fitPageSize(
        Geomi::SizeT<float>(float(points.width()), float(points.height())), Geomi::SizeT<int>(2048, 2048));
      QPdfDocumentRenderOptions options;
      options.setRenderFlags(QPdf::RenderAnnotations);
      const QImage rendered = open->document->render(page, QSize(size.width, size.height), options);
      QImage image(size.width, size.height, QImage::Format_ARGB32);
      image.fill(QColor::fromRgba(0xFFFFFFFF));
      QPainter painter(&image);
      painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
      painter.drawImage(0, 0, rendered);
      painter.end();
      return image;
    });
  }

  void BM_RenderDocumentPagesFreshPainted2048(benchmark::State& state)
  {
    Setup& s = setup();
    for (auto _ : state)
    {
      for (int page = 0; page < 36; ++page)
      {
        auto image = renderFreshPainted(s.documentPath, page);
        if (!image || image->width() != 1583 || image->height() != 2048)
        {
          state.SkipWithError("render failed");
          return;
        }
        benchmark::DoNotOptimize(image->constBits());
      }
    }
  }
  BENCHMARK(BM_RenderDocumentPagesFreshPainted2048)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The same, every image kept until the last page is done (as a caller
  // that collects the pages first): each page needs a buffer of its own.
  void BM_RenderDocumentPagesKept2048(benchmark::State& state)
  {
    Setup& s = setup();
    for (auto _ : state)
    {
      std::vector<QImage> kept;
      for (int page = 0; page < 36; ++page)
      {
        auto image = s.manager->renderPageSync(s.documentPath, page, Geomi::SizeT<int>(2048, 2048), 0xFFFFFFFF);
        if (!image || image->width() != 1583 || image->height() != 2048)
        {
          state.SkipWithError("render failed");
          return;
        }
        kept.push_back(std::move(*image));
      }
      benchmark::DoNotOptimize(kept.back().constBits());
    }
  }
  BENCHMARK(BM_RenderDocumentPagesKept2048)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The same 36 pages by the command-line renderer in one run, at the same
  // size, written as PPM files (its fastest output).
  void BM_PdftoppmDocumentPages2048(benchmark::State& state)
  {
    Setup& s = setup();
    QTemporaryDir out;
    const double before = childCpuSeconds();
    for (auto _ : state)
    {
      QProcess process;
      process.start(QStringLiteral("pdftoppm"),
                    {QStringLiteral("-scale-to"), QStringLiteral("2048"), s.documentPath, out.filePath("page")});
      if (!process.waitForFinished(120000) || process.exitCode() != 0)
      {
        state.SkipWithError("pdftoppm failed");
        return;
      }
    }
    // The tool's own processor time: on a loaded machine the wall time of
    // both sides mostly measures the wait for a processor.
    state.counters["child_cpu_ms"] =
      benchmark::Counter((childCpuSeconds() - before) * 1000.0 / double(state.iterations()));
  }
  BENCHMARK(BM_PdftoppmDocumentPages2048)->Unit(benchmark::kMillisecond)->UseRealTime();

  double processCpuSeconds() { return cpuSeconds(RUSAGE_SELF); }

  // Eight asynchronous tasks wait while the lock is held for a second, as
  // a blocking render would hold it; the counter is the processor time the
  // process spent meanwhile (the holder itself sleeps).
  void BM_PendingTasksWhileLockHeld(benchmark::State& state)
  {
    Setup& s = setup();
    double cpu = 0;
    for (auto _ : state)
    {
      std::vector<Async::Future<Geomi::SizeT<float>>> pending;
      Pdf::detail::pdfLock().lock();
      for (int i = 0; i < 8; ++i)
      {
        pending.push_back(s.manager->getPageSize(s.path, 0));
      }
      const double before = processCpuSeconds();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      cpu += processCpuSeconds() - before;
      Pdf::detail::pdfLock().unlock();
      for (auto& future : pending)
      {
        std::move(future).get(std::chrono::seconds(60));
      }
    }
    state.counters["cpu_s_per_held_s"] = benchmark::Counter(cpu / double(state.iterations()));
  }
  BENCHMARK(BM_PendingTasksWhileLockHeld)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}
