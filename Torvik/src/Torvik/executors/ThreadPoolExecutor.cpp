// Torvik/executors/ThreadPoolExecutor.cpp - executor functions as Qt runnables.
#include <Torvik/executors/ThreadPoolExecutor.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QRunnable>
#include <QtCore/QThreadPool>

#include <exception>
#include <utility>

namespace
{
  /// Deleted by the Qt pool after it has run; runs its function at most once.
  class Runnable : public QRunnable
  {
  public:
    explicit Runnable(Async::Function<void()> func) : m_func(std::move(func)) { setAutoDelete(true); }

    void run() override
    {
      if (m_ran || !m_func)
        return;
      m_ran = true;
      // Qt's pool thread rethrows what escapes a runnable, which would end the
      // process; an escaping exception is a fault of the function, logged here.
      try
      {
        m_func();
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("ThreadPoolExecutor::add # A function threw: %s", e.what());
      }
      catch (...)
      {
        Torvik::Trace::error("ThreadPoolExecutor::add # A function threw an unknown exception");
      }
    }

  private:
    Async::Function<void()> m_func;
    bool m_ran = false;
  };
}

namespace Torvik
{
  ThreadPoolExecutor::ThreadPoolExecutor(std::shared_ptr<QThreadPool> pool) : m_pool(std::move(pool)) {}

  ThreadPoolExecutor::~ThreadPoolExecutor() = default;

  void ThreadPoolExecutor::add(Async::Function<void()> func) { addWithPriority(std::move(func), 0); }

  void ThreadPoolExecutor::addWithPriority(Async::Function<void()> func, int8_t priority)
  {
    QThreadPool* pool = m_pool ? m_pool.get() : QThreadPool::globalInstance();
    pool->start(new Runnable(std::move(func)), priority);
  }

  uint8_t ThreadPoolExecutor::getNumPriorities() const { return 255; }

  std::shared_ptr<ThreadPoolExecutor>& ThreadPoolExecutor::instance()
  {
    static std::shared_ptr<ThreadPoolExecutor> executor = std::make_shared<ThreadPoolExecutor>();
    return executor;
  }
}
