// Test entry: a core application without a display, as in the server, and
// the background scheduler that mipmap generation and loading run on.
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
  scheduler->run(2);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  scheduler->shutdown();
  return result;
}
