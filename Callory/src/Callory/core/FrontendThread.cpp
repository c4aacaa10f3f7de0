#include <Callory/core/FrontendThread.hpp>

namespace Callory
{
  namespace
  {
    /// Runs its destructor among the thread's thread-local clean-ups, which
    /// come after the whole of QThread's finish.
    struct ExitMark
    {
      void (*exited)(void*) = nullptr;
      void* thread = nullptr;
      ~ExitMark()
      {
        if (exited)
          exited(thread);
      }
    };
  }

  FrontendThread::~FrontendThread() { waitForExit(); }

  void FrontendThread::waitForExit()
  {
    std::unique_lock lock(m_mutex);
    m_exited.wait(lock, [this] { return m_running == 0; });
  }

  void FrontendThread::run()
  {
    {
      const std::lock_guard lock(m_mutex);
      ++m_running;
    }
    // Made on the first run on this thread, so its clean-up is registered
    // with the thread.
    static thread_local ExitMark mark;
    mark.exited = [](void* thread) { static_cast<FrontendThread*>(thread)->markExited(); };
    mark.thread = this;
    exec();
  }

  void FrontendThread::markExited()
  {
    // Notified under the lock: once the waiter has the lock again, this
    // thread is done with the object.
    const std::lock_guard lock(m_mutex);
    --m_running;
    m_exited.notify_all();
  }
}
