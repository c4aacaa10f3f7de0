// Test entry of the text tests: a GUI application on Qt's offscreen platform
// (fonts and painting need one, no display does) and the background scheduler
// that glyph generation and loading run on.
#include <Glimra/text/FontCache.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
  scheduler->run(2);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  Glimra::FontCache::deinitialize();
  scheduler->shutdown();
  return result;
}
