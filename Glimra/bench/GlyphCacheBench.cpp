// Glyph making of the glyph cache (outline rendered at high resolution, then
// the distance field) beside Qt's own glyph rasterisation at 128 pixels.
#include <Glimra/text/FontCache.hpp>

#include <Torvik/executors/BGThread.hpp>

#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QRawFont>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

namespace
{
  /// Fonts and painting need a GUI application; one for the whole run.
  void glyphBenchApplication()
  {
    static int argc = 1;
    static char name[] = "GlimraBench";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      return new QGuiApplication(argc, argv);
    }();
    (void)app;
  }

  QRawFont glyphBenchFont() { return QRawFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), 128); }

  QVector<quint32> glyphBenchGlyphs(const QRawFont& font)
  {
    return font.glyphIndexesForString(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  }

  // One background worker makes every glyph of the alphabet at the given
  // high-resolution side; the time is per glyph, wall clock.
  void BM_FontCacheGlyphGeneration(benchmark::State& state)
  {
    glyphBenchApplication();
    std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
    if (scheduler->threads() == 0)
      scheduler->run(1);
    QTemporaryDir dir;
    Glimra::FontCache::setCachePath(dir.path());
    Glimra::FontCache::setGlyphPersistenceEnabled(false);
    Glimra::FontCache::setMaximumGlyphHighResSize(int(state.range(0)));
    const QRawFont font = glyphBenchFont();
    const QVector<quint32> glyphs = glyphBenchGlyphs(font);
    for (auto _ : state)
    {
      state.PauseTiming();
      Glimra::FontCache::deinitialize();
      Glimra::FontCache& cache = Glimra::FontCache::acquire(font, 100);
      // The index loads first; its time is not the glyphs'.
      while (cache.glyph(font, glyphs[0]) == nullptr && Glimra::FontCache::glyphGeneratorQueue() == 0)
        std::this_thread::yield();
      state.ResumeTiming();
      for (quint32 glyph : glyphs)
        cache.glyph(font, glyph);
      for (quint32 glyph : glyphs)
        while (!cache.glyph(font, glyph))
          std::this_thread::yield();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * glyphs.size());
    state.counters["glyphs/s"] =
      benchmark::Counter(double(state.iterations()) * glyphs.size(), benchmark::Counter::kIsRate);
    Glimra::FontCache::deinitialize();
  }
  BENCHMARK(BM_FontCacheGlyphGeneration)->Arg(3072)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

  // Qt's coverage image of every glyph of the alphabet at 128 pixels.
  void BM_QRawFontAlphaMap128(benchmark::State& state)
  {
    glyphBenchApplication();
    const QRawFont font = glyphBenchFont();
    const QVector<quint32> glyphs = glyphBenchGlyphs(font);
    for (auto _ : state)
      for (quint32 glyph : glyphs)
        benchmark::DoNotOptimize(font.alphaMapForGlyph(glyph));
    state.SetItemsProcessed(int64_t(state.iterations()) * glyphs.size());
    state.counters["glyphs/s"] =
      benchmark::Counter(double(state.iterations()) * glyphs.size(), benchmark::Counter::kIsRate);
  }
  BENCHMARK(BM_QRawFontAlphaMap128)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
