// Test entry: the transports need a Qt event loop on the test thread; the TLS
// socket sets up its connections on the background scheduler and starts them
// from the main-thread executor, which a timer drives here as the server does.
#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  // The transports run on the same event dispatcher as the server.
  // Not under the thread checker: it cannot see the hand-over of posted
  // events through Qt's own locks and the dispatcher's eventfd (Qt's default
  // dispatcher hands them over through a pthread lock of GLib, which it sees).
#ifndef __SANITIZE_THREAD__
  QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
#endif
  QCoreApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
  scheduler->run(2);
  QTimer mainThreadDriver;
  QObject::connect(&mainThreadDriver, &QTimer::timeout, []() { Temvo::mainThread()->run(0.005, 0.005); });
  mainThreadDriver.start(2);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  mainThreadDriver.stop();
  scheduler->shutdown();
  return result;
}
