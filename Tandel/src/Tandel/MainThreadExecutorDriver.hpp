// Tandel/MainThreadExecutorDriver.hpp - the timer object that runs a
// MainThreadExecutor from the Qt event loop.
#pragma once

#include <QtCore/QObject>

#include <memory>

namespace Tandel
{
  class MainThreadExecutor;

  /// Runs one batch of its executor every 10 ms from the event loop of the
  /// thread that created it (the Qt main thread), and at once (through a
  /// posted event) when a task arrives at an idle executor, so that work
  /// handed back from other threads never waits for the next tick. It keeps
  /// the executor alive until it is destroyed.
  class MainThreadExecutorDriver : public QObject
  {
    Q_OBJECT

  public:
    explicit MainThreadExecutorDriver(std::shared_ptr<MainThreadExecutor> executor);
    ~MainThreadExecutorDriver() override;

  public slots:
    /// One batch (`run`, not `drain`) per tick or wake-up.
    void operate();

  protected:
    bool event(QEvent* event) override;

  private:
    std::shared_ptr<MainThreadExecutor> m_executor;
  };
} // namespace Tandel
