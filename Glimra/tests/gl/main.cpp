// Test entry of the GL tests: a GUI application on the private X server that
// scripts/with-xvfb.sh starts for this process.
//
// The software rasteriser's driver is loaded here once more and kept for the
// life of the process (RTLD_NODELETE): Mesa unloads it when the last context
// goes, and memory that only the unloaded driver still pointed at would then
// show up as leaked in the address checker.
#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
  if (!std::getenv("DISPLAY"))
  {
    std::fprintf(stderr, "GlimraGLTests: no DISPLAY; run through scripts/with-xvfb.sh\n");
    return 2;
  }
  for (const char* driver :
       {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/x86_64-linux-gnu/dri/kms_swrast_dri.so"})
  {
    if (dlopen(driver, RTLD_NOW | RTLD_NODELETE))
      break;
  }
  QGuiApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Refused GL workers are destroyed on the GUI thread's queue; their
  // surfaces must go while the application still exists.
  while (!Temvo::mainThread()->run(1.0, 1.0))
  {
  }
  return result;
}
