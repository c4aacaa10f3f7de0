// Torvik/executors/BGThreadExecutor.cpp - executor functions as one-shot tasks.
#include <Torvik/executors/BGThreadExecutor.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>

#include <utility>

namespace
{
  /// Holds one function and runs it exactly once.
  class FuncTask : public Torvik::Task
  {
  public:
    FuncTask(Async::Function<void()> func, float priority) : Task(priority), m_func(std::move(func)) {}

    void doTask() override
    {
      if (m_func)
        m_func();
      setFinished();
    }

  private:
    Async::Function<void()> m_func;
  };
}

namespace Torvik
{
  BGThreadExecutor::BGThreadExecutor(std::shared_ptr<BGThread> scheduler)
    : m_scheduler(scheduler ? std::move(scheduler) : BGThread::instance())
  {
  }

  BGThreadExecutor::~BGThreadExecutor() = default;

  void BGThreadExecutor::add(Async::Function<void()> func) { addWithPriority(std::move(func), 0); }

  void BGThreadExecutor::addWithPriority(Async::Function<void()> func, int8_t priority)
  {
    m_scheduler->addTask(std::make_shared<FuncTask>(std::move(func), taskPriority(priority)));
  }

  uint8_t BGThreadExecutor::getNumPriorities() const { return 255; }

  float BGThreadExecutor::taskPriority(int8_t priority)
  {
    // Each step rounded to single precision, in this order, so that every
    // executor priority gives its own task priority and 0 gives exactly 500.
    float value = (float)priority;
    value *= 0.0078125f;
    value *= 1000.0f;
    value *= 1.1f;
    value += 500.0f;
    return value;
  }

  BGThreadExecutor* BGThreadExecutor::instance()
  {
    // Never destroyed: futures may be continued on it until the process ends.
    static BGThreadExecutor* const executor = new BGThreadExecutor(BGThread::instance());
    return executor;
  }

  BGThreadExecutor* BGThreadExecutor::instanceIo()
  {
    static BGThreadExecutor* const executor = new BGThreadExecutor(BGThread::ioThreadPool());
    return executor;
  }
}
