// Tandel/MainThreadExecutorDriver.cpp - the 10 ms timer of a main-thread executor.
#include <Tandel/MainThreadExecutorDriver.hpp>

#include <Tandel/MainThreadExecutor.hpp>

#include <QtCore/QTimer>

namespace Tandel
{
  MainThreadExecutorDriver::MainThreadExecutorDriver(std::shared_ptr<MainThreadExecutor> executor)
    : m_executor(std::move(executor))
  {
    // A child, so the timer goes with the driver.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainThreadExecutorDriver::operate);
    timer->start(10);
  }

  MainThreadExecutorDriver::~MainThreadExecutorDriver() = default;

  void MainThreadExecutorDriver::operate()
  {
    // The executor contains exceptions per task, so nothing escapes into
    // the event loop from here.
    if (m_executor)
      m_executor->run();
  }
} // namespace Tandel
