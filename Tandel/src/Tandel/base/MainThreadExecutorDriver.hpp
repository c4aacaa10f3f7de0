// Tandel/base/MainThreadExecutorDriver.hpp - the object that runs a
// MainThreadExecutor from the Qt event loop.
#pragma once

#include <QtCore/QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

class QTimer;

namespace Tandel
{
  class MainThreadExecutor;

  /// Runs one batch of its executor at once (through a posted event) when a
  /// task arrives at an idle executor, from the event loop of the thread that
  /// created it (the Qt main thread), so that work handed over from other
  /// threads never waits for a tick. Its repeating tick (10 ms unless set)
  /// runs only while a batch left tasks queued behind it, as a bound on
  /// their wait; an executor with nothing queued costs the thread no
  /// wake-up at all (a server of idle connections would otherwise wake its
  /// main thread a hundred times a second for nothing). It keeps the
  /// executor alive until it is destroyed.
  ///
  /// Quiet tasks (MainThreadExecutor::QuietSlot) ask for no wake-up: the
  /// driver runs them after each batch and just before its thread's event
  /// loop goes to sleep, and its tick also runs while a quiet slot is out or
  /// a quiet task is queued, so that one added while the thread sleeps
  /// waits at most one tick period.
  class MainThreadExecutorDriver : public QObject
  {
    Q_OBJECT

  public:
    explicit MainThreadExecutorDriver(std::shared_ptr<MainThreadExecutor> executor);
    ~MainThreadExecutorDriver() override;

    /// The tick period of the drivers made from now on (at least 1 ms).
    static void setTickPeriod(std::chrono::milliseconds period);
    [[nodiscard]] static std::chrono::milliseconds tickPeriod();

    /// Whether the tick is armed (the last batch left tasks queued).
    [[nodiscard]] bool isTicking() const;

  public slots:
    /// One batch (`run`, not `drain`) per tick or wake-up; then the tick
    /// runs while tasks are still queued and stops once none are.
    void operate();

  protected:
    bool event(QEvent* event) override;

  private slots:
    /// Before the event loop sleeps: runs the quiet tasks, and keeps the
    /// tick armed while more may come.
    void beforeSleep();

  private:
    /// Arms the tick while tasks are queued or quiet ones may come, stops it
    /// otherwise.
    void armTick();

  private:
    std::shared_ptr<MainThreadExecutor> m_executor;
    /// A child: it goes with the driver.
    QTimer* m_tick = nullptr;
    /// The tick period as of construction.
    std::chrono::milliseconds m_period;
    /// Counts the wake-up events made on other threads. Qt hands a posted
    /// event over through its own locks, which the thread checker cannot
    /// see; this counter makes the hand-over of the event object visible.
    std::atomic<uint64_t> m_posted{0};
  };
} // namespace Tandel
