// Encoding and decoding a sample of 10 fingers, 2 pens and 20 square
// markers, beside QDataStream writing the same fields; the allocation counts
// come from this program's own operator new.
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/SquareMarkerResults.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QDataStream>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
  // Counts calls to the replaced operator new below, from whichever thread makes them. The
  // benchmarks read it before and after their loop and report the difference, so allocations made
  // at program start or while building the sample do not show.
  std::atomic<uint64_t> s_allocations{0};
} // namespace

// Replaces the global operator new for the whole program. The standard array form forwards to this
// one, so new[] is counted too, while a direct call to malloc is not.
void* operator new(size_t size)
{
  // Relaxed order is enough: the number itself is wanted, and no other data is published through
  // it.
  s_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, while operator new must give
  // a valid pointer even for size 0. Such a request therefore takes one byte.
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}

// Memory from the operator new above comes from malloc, so both forms of delete must hand it back
// to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace
{
  /// Logging as a program runs it: default filters, debug messages dropped.
  const bool s_traceStarted = (Torvik::Trace::initialize(Torvik::Trace::DefaultFilters), true);

  // Fills data with the same content for each benchmark, so their figures can be compared. The id
  // ranges do not overlap: fingers 0 to 9, hand 100, pens 200 and 201, markers 300 to 319.
  void benchSample(Gestra::SampleData& data)
  {
    data.index = 1000;
    for (int i = 0; i < 10; ++i)
    {
      Gestra::FingerData finger;
      finger.id = i;
      // Fingers 0 to 4 belong to the hand with id 100 added below; 5 to 9 name no hand of this
      // sample.
      finger.handId = i < 5 ? 100 : -1;
      finger.location = {float(i), float(2 * i)};
      finger.trackingQuality = 1.0f;
      data.fingers.push_back(finger);
    }
    Gestra::HandData hand;
    hand.id = 100;
    hand.fingerCount = 5;
    for (int i = 0; i < 5; ++i)
      hand.fingerIndices[i] = i;
    // A plain pointer back to the sample, so data has to stay at this address while the hand is in
    // use.
    hand.owner = &data;
    data.hands.push_back(hand);
    for (int i = 0; i < 2; ++i)
    {
      Gestra::PenData pen;
      pen.id = 200 + i;
      pen.flags = Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned>(17u);
      pen.pressure = 0.5f;
      data.pens.push_back(pen);
    }
    auto squares = std::make_shared<Gestra::SquareMarkerResults>();
    for (int i = 0; i < 20; ++i)
    {
      auto& marker = squares->findOrCreate(300 + i);
      marker.set(squares.get(), {float(i), float(i)}, 0.5f, uint64_t(i), 300 + i, 4);
    }
    // The shared pointer keeps the markers alive after the local variable squares is gone.
    data.cvResults[Gestra::SquareMarkerResults::typeName] = squares;
    data.fillMarkerData();
  }

  void BM_SampleWrite(benchmark::State& state)
  {
    Gestra::SampleData data;
    benchSample(data);
    Torvik::BinaryData out;
    // Read after the sample is built. What the buffer allocates on its first write falls inside
    // the count and is averaged over the iterations.
    const uint64_t before = s_allocations.load();
    for (auto _ : state)
    {
      // Starts each pass at the front again, so that total() below stands for one sample and not
      // for all iterations together.
      out.rewind();
      data.write(&out, 3);
      benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes_per_sample"] = double(out.total());
    // An average: 500 allocations over 100 iterations give 5.
    state.counters["allocs_per_sample"] = double(s_allocations.load() - before) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
  }
  BENCHMARK(BM_SampleWrite);

  void BM_SampleRead(benchmark::State& state)
  {
    Gestra::SampleData data;
    benchSample(data);
    Torvik::BinaryData in;
    // Encoded once, outside the timed loop, with the same arguments as in BM_SampleWrite.
    data.write(&in, 3);
    // One target object serves all iterations, so the loop measures loading over an earlier sample
    // rather than into a new object.
    Gestra::SampleData read;
    const uint64_t before = s_allocations.load();
    for (auto _ : state)
    {
      in.rewind();
      if (!read.load(&in, nullptr))
        state.SkipWithError("the stream did not read back");
    }
    state.counters["bytes_per_sample"] = double(in.total());
    state.counters["allocs_per_sample"] = double(s_allocations.load() - before) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
  }
  BENCHMARK(BM_SampleRead);

  /// The same fields through QDataStream, untagged: the comparison.
  void BM_QDataStreamWrite(benchmark::State& state)
  {
    Gestra::SampleData data;
    benchSample(data);
    QByteArray bytes;
    const uint64_t before = s_allocations.load();
    for (auto _ : state)
    {
      // Emptied on each pass, so the size after the loop is that of one sample.
      bytes.resize(0);
      // The stream is built anew for each sample, so its construction is part of the time
      // measured.
      QDataStream out(&bytes, QIODevice::WriteOnly);
      // Without this QDataStream writes a float as an 8-byte double, and the byte count could not
      // be compared with 4-byte floats.
      out.setFloatingPointPrecision(QDataStream::SinglePrecision);
      out << qint32(0x87654321u) << qint32(2) << qint64(data.index) << qint32(data.fingers.size());
      for (const auto& f : data.fingers)
        out << qint32(1) << f.sampleCount << qint64(f.id) << qint64(f.handId) << qint32(0) << f.trackingQuality
            << f.initLocation.x << f.initLocation.y << f.location.x << f.location.y << f.rawLocation.x
            << f.rawLocation.y << f.motion.x << f.motion.y << f.tipDirection.x << f.tipDirection.y;
      out << qint32(data.hands.size());
      for (const auto& h : data.hands)
      {
        out << qint32(1) << h.sampleCount << qint64(h.id) << h.location.x << h.location.y << h.fingerCount;
        // Writes just the indices in use, after their count: 5 for the hand of benchSample.
        for (int i = 0; i < h.fingerCount; ++i)
          out << h.fingerIndices[i];
      }
      out << qint32(data.pens.size());
      for (const auto& p : data.pens)
        out << qint32(3) << p.sampleCount << qint64(p.id) << p.location.x << p.location.y << p.flags.value()
            << p.rawLocation.x << p.rawLocation.y << p.pressure;
      out << qint32(1) << QByteArray("SquareMarkerTracker") << qint32(0x74ABC8) << qint32(data.markers.size());
      for (const auto* m : data.markers)
      {
        // The cast holds because benchSample puts nothing but square markers into the sample.
        const auto* square = static_cast<const Gestra::SquareMarkerResults::SquareMarker*>(m);
        out << m->location.x << m->location.y << quint64(m->code()) << qint64(m->id) << m->sampleCount << m->rotation();
        for (const auto& c : square->corners)
          out << c.x << c.y;
        out << qint32(1);
      }
      benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes_per_sample"] = double(bytes.size());
    state.counters["allocs_per_sample"] = double(s_allocations.load() - before) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
  }
  BENCHMARK(BM_QDataStreamWrite);
} // namespace
