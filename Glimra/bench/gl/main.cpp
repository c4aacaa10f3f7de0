// Entry of the GL benchmarks: a GUI application on a display (run it
// through scripts/with-xvfb.sh, which gives a private X server with the
// software rasteriser), then Google Benchmark's own command line.
#include <Torvik/log/Trace.hpp>

#include <QtGui/QGuiApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
  if (!std::getenv("DISPLAY"))
  {
    std::fprintf(stderr, "GlimraGLBench: no DISPLAY; run through scripts/with-xvfb.sh\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
