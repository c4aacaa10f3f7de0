// MipmapBench.cpp - the first mipmap level of a new image asset: one request
// beside 100 concurrent requests for the same key (which share one scan and
// one generation, so they should cost about the same as one).
#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <Torvik/executors/BGThread.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

using Tandel::ServerMipmapHandler;

namespace
{
  void BM_FirstLevel(benchmark::State& state)
  {
    static const std::shared_ptr<Torvik::BGThread> scheduler = [] {
      auto s = Torvik::BGThread::instance();
      if (s->threads() == 0)
        s->run(4);
      return s;
    }();
    const int requests = int(state.range(0));
    QTemporaryDir dir;
    QImage image(2000, 1500, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
      QPainter painter(&image);
      painter.fillRect(100, 100, 800, 600, Qt::blue);
    }
    const QString source = dir.filePath(QStringLiteral("source.png"));
    image.save(source, "png");
    int round = 0;
    for (auto _ : state)
    {
      state.PauseTiming();
      auto handler = std::make_unique<ServerMipmapHandler>(dir.filePath(QStringLiteral("cache%1").arg(round)),
                                                           uint64_t(1) << 32, 2048, QSet<QByteArray>());
      const QByteArray hash = QCryptographicHash::hash(QByteArray::number(round++), QCryptographicHash::Sha256);
      std::vector<Async::Future<QString>> futures;
      futures.reserve(size_t(requests));
      state.ResumeTiming();
      for (int i = 0; i < requests; ++i)
        futures.push_back(handler->mipmapLevel(source, hash, 0, 0));
      for (auto& future : futures)
        benchmark::DoNotOptimize(std::move(future).get(std::chrono::seconds(120)));
      state.PauseTiming();
      handler.reset();
      state.ResumeTiming();
    }
  }
  BENCHMARK(BM_FirstLevel)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
