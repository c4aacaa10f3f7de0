// Torvik/thread/Thread.cpp - the named thread object on top of QThreadWrapper.
#include <Torvik/thread/Thread.hpp>

#include <Torvik/thread/QThreadWrapper.hpp>
#include <Torvik/time/WaitTime.hpp>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QString>

#include <cstdint>

namespace Torvik
{
  /// The Qt thread that carries a Thread; its object name is the thread's name.
  class Thread::D : public QThreadWrapper
  {
  public:
    explicit D(Thread& owner) : m_owner(owner) {}

  protected:
    void runImpl() override { m_owner.childLoop(); }

  private:
    Thread& m_owner;
  };

  Thread::Thread(const QString& name) : m_d(std::make_unique<D>(*this)) { m_d->setObjectName(name); }

  Thread::~Thread() = default;

  void Thread::run()
  {
    if (m_d->isRunning())
      return;
    m_d->start(QThread::InheritPriority);
  }

  bool Thread::isRunning() const { return m_d->isRunning(); }

  bool Thread::waitEnd(int milliseconds)
  {
    // 0 and -1 (WAIT_WITHOUT_LIMIT as unsigned) both mean without limit.
    const auto ms = (uint32_t)milliseconds;
    if (ms == 0 || ms == WAIT_WITHOUT_LIMIT)
      return m_d->join(QDeadlineTimer(QDeadlineTimer::Forever));
    return m_d->join(QDeadlineTimer(qint64(ms), Qt::PreciseTimer));
  }

  void Thread::setName(const QString& name) { m_d->setObjectName(name); }

  QThread* Thread::qthread() const { return m_d.get(); }
}
