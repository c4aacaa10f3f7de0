// Test entry: a core application without a display, the shared background
// scheduler with workers, and the cache root in a temporary folder.
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/io/CacheManager.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
  // The library must work where no display exists (the server).
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  QCoreApplication app(argc, argv);
  // Logging goes to its filters from the start: a program that never
  // initialises it keeps every message in memory until it exits, which the
  // memory test would count.
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir cacheRoot;
  if (!cacheRoot.isValid())
  {
    return 2;
  }
  auto cacheManager = Torvik::CacheManager::instance();
  cacheManager->setCacheRoot(cacheRoot.path());
  std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
  scheduler->run(4);
  const int result = RUN_ALL_TESTS();
  scheduler->shutdown();
  return result;
}
