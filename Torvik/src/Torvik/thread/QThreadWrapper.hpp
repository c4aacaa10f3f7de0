// Torvik/thread/QThreadWrapper.hpp - the Qt thread under every named thread.
#pragma once

#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

#include <atomic>

class QThreadPrivate;

namespace Torvik
{
  /// A QThread that, on the new thread, first gives the operating-system thread
  /// the object's name (`Thread::setCurrentThreadName`) and then runs
  /// `runImpl`. Subclasses override `runImpl` with their work.
  ///
  /// Join with `join`, not QThread::wait: QThread::wait orders the thread's
  /// work before its return through Qt's own futex-based locks, which the
  /// thread sanitizer cannot see. `join` adds a hand-over it can see: the
  /// body's very last step is a release store, and `join` makes the matching
  /// acquire load once the wait has returned (so does `isRunning` once it
  /// returns false).
  class QThreadWrapper : public QThread
  {
  public:
    explicit QThreadWrapper(QObject* parent = nullptr);
    ~QThreadWrapper() override;

    /// QThread::wait with the hand-over: true when the thread has ended (or
    /// never started) before the deadline; then everything its body did
    /// happens before what the caller does next.
    bool join(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    /// QThread::isRunning with the same hand-over once it is false, for
    /// owners that poll for the end instead of joining. Hides QThread's
    /// (non-virtual) isRunning on purpose: called through a QThread pointer it
    /// is Qt's, without the hand-over.
    [[nodiscard]] bool isRunning() const;

  protected:
    /// For Qt-style private subclasses.
    QThreadWrapper(QThreadPrivate& dd, QObject* parent);

    void run() override;
    /// The thread body; by default Qt's own (the thread's event loop).
    virtual void runImpl();

  private:
    // Counts the bodies that have ended; written (release) only as the last
    // step of `run`, read (acquire) by `join` after the wait.
    std::atomic<unsigned> m_bodiesEnded{0};
  };
}
