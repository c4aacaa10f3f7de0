// TestSupport/WaitUntil.cpp - the event-loop wait.
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

namespace TestSupport
{
  bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
  {
    QElapsedTimer timer;
    timer.start();
    while (!condition())
    {
      if (timer.elapsed() > timeoutMs)
        return condition();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      // Work on other threads (database, storage, scheduler) gets the core.
      QThread::usleep(200);
    }
    return true;
  }
} // namespace TestSupport
