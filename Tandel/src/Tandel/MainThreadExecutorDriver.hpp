// Tandel/MainThreadExecutorDriver.hpp - the timer object that runs a
// MainThreadExecutor from the Qt event loop.
#pragma once

#include <QtCore/QObject>

#include <memory>

namespace Tandel
{
  class MainThreadExecutor;

  /// Runs one batch of its executor every 10 ms from the event loop of the
  /// thread that created it (the Qt main thread). It keeps the executor alive
  /// until it is destroyed.
  class MainThreadExecutorDriver : public QObject
  {
    Q_OBJECT

  public:
    explicit MainThreadExecutorDriver(std::shared_ptr<MainThreadExecutor> executor);
    ~MainThreadExecutorDriver() override;

  public slots:
    /// One batch (`run`, not `drain`) per tick.
    void operate();

  private:
    std::shared_ptr<MainThreadExecutor> m_executor;
  };
} // namespace Tandel
