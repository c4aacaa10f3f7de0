// TraceBench.cpp - messages per second through the logging front end into a
// trace file, from 1, 4 and 8 threads, beside plain fprintf to the same file.
#include <Torvik/log/SeverityFilter.hpp>
#include <Torvik/log/StdFilter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QString>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace
{
  // One scratch folder for the run, removed when the program ends.
  class BenchFolder
  {
  public:
    BenchFolder()
    {
      char pattern[] = "/tmp/torvik-trace-bench-XXXXXX";
      if (mkdtemp(pattern))
        m_path = QString::fromLocal8Bit(pattern);
    }
    ~BenchFolder()
    {
      if (!m_path.isEmpty())
        QDir(m_path).removeRecursively();
    }
    QString file() const { return m_path + "/trace.log"; }

  private:
    QString m_path;
  };

  BenchFolder& folder()
  {
    static BenchFolder instance;
    return instance;
  }

  // Logging as a program sets it up: a severity filter and a standard-output
  // filter, here writing to the trace file.
  void setUpLogging()
  {
    static const bool done = [] {
      Torvik::Trace::addFilter(std::make_shared<Torvik::Trace::SeverityFilter>());
      auto printer = std::make_shared<Torvik::Trace::StdFilter>();
      printer->setTraceFile(folder().file());
      Torvik::Trace::addFilter(printer);
      Torvik::Trace::initialize(Torvik::Trace::ReplayQueuedMessages);
      return true;
    }();
    (void)done;
  }

  // Keeps the file from growing across benchmarks.
  void truncateFile(const benchmark::State& state)
  {
    if (state.thread_index() == 0)
      (void)truncate(QFile::encodeName(folder().file()).constData(), 0);
  }

  void BM_TraceInfoToFile(benchmark::State& state)
  {
    setUpLogging();
    truncateFile(state);
    int i = 0;
    for (auto _ : state)
      Torvik::Trace::info("TraceBench::run # message %d of thread %d", ++i, static_cast<int>(state.thread_index()));
    state.SetItemsProcessed(state.iterations());
  }
  BENCHMARK(BM_TraceInfoToFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

  void BM_TraceDroppedDebug(benchmark::State& state)
  {
    setUpLogging();
    int i = 0;
    for (auto _ : state)
      Torvik::Trace::debug("TraceBench::run # dropped %d", ++i);
    state.SetItemsProcessed(state.iterations());
  }
  BENCHMARK(BM_TraceDroppedDebug)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

  // The same lines written with fprintf and a flush per line, as StdFilter does.
  void BM_FprintfToFile(benchmark::State& state)
  {
    static FILE* file = std::fopen(QFile::encodeName(folder().file()).constData(), "ae");
    truncateFile(state);
    if (!file)
    {
      state.SkipWithError("cannot open the trace file");
      return;
    }
    int i = 0;
    for (auto _ : state)
    {
      std::fprintf(file, "[2024-03-05 14:07:09.123] TraceBench::run # message %d of thread %d\n", ++i,
                   static_cast<int>(state.thread_index()));
      std::fflush(file);
    }
    state.SetItemsProcessed(state.iterations());
  }
  BENCHMARK(BM_FprintfToFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
}
