// Test entry: a core application without a display, as in the server, and
// the background scheduler that mipmap generation and loading run on.
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
#ifdef __SANITIZE_THREAD__
  // QImage converts large images in segments on Qt's global pool, whose
  // threads take the segments from one queue under Qt's own lock, which the
  // thread checker cannot see: with more than one pool thread it reports
  // each take against the one before. One pool thread takes them all.
  QThreadPool::globalInstance()->setMaxThreadCount(1);
#endif
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
  scheduler->run(2);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  scheduler->shutdown();
  return result;
}
