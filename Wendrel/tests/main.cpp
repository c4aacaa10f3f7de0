// Test entry: the session tests pump Qt events (sockets, timers), which want a
// Qt application object; without one Qt makes thread data of its own for the
// main thread and never frees it.
#include <Torvik/executors/BGThread.hpp>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  // Upload steps and the reaping of ended server connections run on the
  // shared background scheduler, as in an application.
  auto scheduler = Torvik::BGThread::instance();
  if (scheduler->threads() == 0)
    scheduler->run(4);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  scheduler->shutdown();
  return result;
}
