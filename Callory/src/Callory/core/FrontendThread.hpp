// Callory/core/FrontendThread.hpp - the thread the REST front end runs on: a
// QThread whose end can be waited for whole, as a join would.
#pragma once

#include <QtCore/QThread>

#include <condition_variable>
#include <mutex>

namespace Callory
{
  /// `QThread::wait` returns once the thread has said it is done, while the
  /// thread still runs QThread's own last steps (its deferred deletions, its
  /// event dispatcher and posted events freed) and, after them, the clean-up
  /// of its thread-local data. `waitForExit` returns only after those steps:
  /// the thread's last act is to say so from its thread-local clean-up, so
  /// that what the thread did happens before what the caller does next (the
  /// QThread object destroyed with the data the thread still touched).
  class FrontendThread : public QThread
  {
  public:
    FrontendThread() = default;
    /// Waits for the exit of a run that has ended (see `waitForExit`).
    ~FrontendThread() override;
    FrontendThread(const FrontendThread&) = delete;
    FrontendThread& operator=(const FrontendThread&) = delete;

    /// Call once `wait()` has returned true: returns when every run of the
    /// thread has passed its thread-local clean-up, at once when it never ran.
    void waitForExit();

  protected:
    void run() override;

  private:
    void markExited();

    std::mutex m_mutex;
    std::condition_variable m_exited;
    /// Runs begun and not yet past their thread's clean-up.
    int m_running = 0;
  };
}
