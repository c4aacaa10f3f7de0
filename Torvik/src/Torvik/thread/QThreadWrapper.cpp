// Torvik/thread/QThreadWrapper.cpp - names the system thread before the body runs and
// hands the body's work over to the joining thread.
#include <Torvik/thread/QThreadWrapper.hpp>

#include <Torvik/thread/Thread.hpp>

namespace Torvik
{
  QThreadWrapper::QThreadWrapper(QObject* parent) : QThread(parent) {}

  QThreadWrapper::QThreadWrapper(QThreadPrivate& dd, QObject* parent) : QThread(dd, parent) {}

  QThreadWrapper::~QThreadWrapper() = default;

  bool QThreadWrapper::join(QDeadlineTimer deadline)
  {
    if (!wait(deadline))
      return false;
    // Pairs with the release at the end of `run`.
    (void)m_bodiesEnded.load(std::memory_order_acquire);
    return true;
  }

  bool QThreadWrapper::isRunning() const
  {
    if (QThread::isRunning())
      return true;
    // Pairs with the release at the end of `run`.
    (void)m_bodiesEnded.load(std::memory_order_acquire);
    return false;
  }

  void QThreadWrapper::run()
  {
    Thread::setCurrentThreadName(objectName());
    runImpl();
    // The last step of the body; nothing of ours touches the object after it.
    m_bodiesEnded.fetch_add(1, std::memory_order_release);
  }

  void QThreadWrapper::runImpl() { QThread::run(); }
}
