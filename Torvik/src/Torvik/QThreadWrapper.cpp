// Torvik/QThreadWrapper.cpp - names the system thread before the body runs.
#include <Torvik/QThreadWrapper.hpp>

#include <Torvik/Thread.hpp>

namespace Torvik
{
  QThreadWrapper::QThreadWrapper(QObject* parent) : QThread(parent)
  {
  }

  QThreadWrapper::QThreadWrapper(QThreadPrivate& dd, QObject* parent) : QThread(dd, parent)
  {
  }

  QThreadWrapper::~QThreadWrapper() = default;

  void QThreadWrapper::run()
  {
    Thread::setCurrentThreadName(objectName());
    runImpl();
  }

  void QThreadWrapper::runImpl()
  {
    QThread::run();
  }
}
