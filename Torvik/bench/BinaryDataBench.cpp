// BinaryDataBench.cpp - tagged values written and read per second, beside a
// plain memcpy of the same bytes.
#include <Torvik/formats/BinaryData.hpp>

#include <Geomi/Vector4T.hpp>

#include <QtCore/QByteArray>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using Torvik::BinaryData;

namespace
{
  // Times BinaryData writing and reading back runs of tagged values, with a plain memcpy of the
  // same bytes as the lower bound. The write cases rewind and overwrite one buffer in each
  // iteration, while the read cases fill it once before the timed loop and rewind it before each
  // pass. Throughput is the iteration count times data.total(), so the buffer must hold exactly
  // one run when the loop ends.
  constexpr int kValues = 1024;

  // One run of mixed values: 5 values, 92 bytes.
  void writeMixed(BinaryData& data, int i)
  {
    static const char blob[16] = {};
    data.writeInt32(i);
    data.writeFloat32(static_cast<float>(i));
    data.writeVector4Float32(Geomi::Vector4T<float>(1.0f, 2.0f, 3.0f, 4.0f));
    data.writeString("hello world");
    data.writeBlob(blob, sizeof(blob));
  }

  void BM_WriteInt32(benchmark::State& state)
  {
    BinaryData data;
    for (auto _ : state)
    {
      // Without the rewind each iteration would append another run, and the byte rate taken from
      // total() would no longer match the work timed.
      data.rewind();
      for (int i = 0; i < kValues; ++i)
        data.writeInt32(i);
      benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(state.iterations() * kValues);
    state.SetBytesProcessed(state.iterations() * data.total());
  }
  BENCHMARK(BM_WriteInt32);

  void BM_ReadInt32(benchmark::State& state)
  {
    BinaryData data;
    for (int i = 0; i < kValues; ++i)
      data.writeInt32(i);
    bool ok = true;
    for (auto _ : state)
    {
      data.rewind();
      int sum = 0;
      for (int i = 0; i < kValues; ++i)
        sum += data.readInt32(&ok);
      benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
    state.SetBytesProcessed(state.iterations() * data.total());
  }
  BENCHMARK(BM_ReadInt32);

  void BM_WriteMixed(benchmark::State& state)
  {
    BinaryData data;
    for (auto _ : state)
    {
      data.rewind();
      for (int i = 0; i < kValues / 5; ++i)
        writeMixed(data, i);
      benchmark::DoNotOptimize(data.data());
    }
    // Integer division leaves 1024 / 5 = 204 groups, so one pass handles 1020 values and not
    // kValues.
    state.SetItemsProcessed(state.iterations() * (kValues / 5) * 5);
    state.SetBytesProcessed(state.iterations() * data.total());
  }
  BENCHMARK(BM_WriteMixed);

  void BM_ReadMixed(benchmark::State& state)
  {
    BinaryData data;
    for (int i = 0; i < kValues / 5; ++i)
      writeMixed(data, i);
    // Declared outside the loop so that one QByteArray serves all the string reads.
    QByteArray text;
    bool ok = true;
    for (auto _ : state)
    {
      data.rewind();
      for (int i = 0; i < kValues / 5; ++i)
      {
        // The reads must keep the order of writeMixed: int32, float, vector, string, blob.
        benchmark::DoNotOptimize(data.readInt32(&ok));
        benchmark::DoNotOptimize(data.readFloat32(&ok));
        benchmark::DoNotOptimize(data.readVector4Float32(&ok));
        data.readString(text);
        void* blob = nullptr;
        benchmark::DoNotOptimize(data.readBlobPtr(blob));
      }
    }
    state.SetItemsProcessed(state.iterations() * (kValues / 5) * 5);
    state.SetBytesProcessed(state.iterations() * data.total());
  }
  BENCHMARK(BM_ReadMixed);

  // The floor: copying the bytes of the int32 run (8 KiB) and of the mixed
  // run as one block.
  void BM_MemcpySameBytes(benchmark::State& state)
  {
    BinaryData data;
    // Argument 0 selects the int32 run and 1 the mixed run.
    if (state.range(0) == 0)
    {
      for (int i = 0; i < kValues; ++i)
        data.writeInt32(i);
    }
    else
    {
      for (int i = 0; i < kValues / 5; ++i)
        writeMixed(data, i);
    }
    // Sized only after the run is written, since total() gives the length of the copy.
    std::vector<char> target(data.total());
    for (auto _ : state)
    {
      std::memcpy(target.data(), data.data(), data.total());
      benchmark::DoNotOptimize(target.data());
      // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * data.total());
  }
  BENCHMARK(BM_MemcpySameBytes)->Arg(0)->Arg(1)->ArgName("mixed");
} // namespace
