// Tandel/base/MainThreadExecutorDriver.cpp - the 10 ms timer and the wake-up of a
// main-thread executor.
#include <Tandel/base/MainThreadExecutorDriver.hpp>

#include <Tandel/base/MainThreadExecutor.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QTimer>

#include <algorithm>

namespace Tandel
{
  namespace
  {
    QEvent::Type wakeEventType()
    {
      static const auto type = QEvent::Type(QEvent::registerEventType());
      return type;
    }

    std::atomic<int64_t> s_tickPeriodMs{10};
  } // namespace

  void MainThreadExecutorDriver::setTickPeriod(std::chrono::milliseconds period)
  {
    s_tickPeriodMs.store(std::max<int64_t>(1, int64_t(period.count())), std::memory_order_relaxed);
  }

  std::chrono::milliseconds MainThreadExecutorDriver::tickPeriod()
  {
    return std::chrono::milliseconds(s_tickPeriodMs.load(std::memory_order_relaxed));
  }

  MainThreadExecutorDriver::MainThreadExecutorDriver(std::shared_ptr<MainThreadExecutor> executor)
    : m_executor(std::move(executor))
  {
    // A child, so the timer goes with the driver.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainThreadExecutorDriver::operate);
    timer->start(tickPeriod());
    // The executor asks for a run from whatever thread adds; the event is
    // posted to this object's thread, and Qt drops it if this object goes
    // first. Tasks still run in their order: each run takes the whole queue.
    if (m_executor)
      m_executor->setWakeUp([this] {
        auto* wake = new QEvent(wakeEventType());
        m_posted.fetch_add(1, std::memory_order_release);
        QCoreApplication::postEvent(this, wake);
      });
  }

  MainThreadExecutorDriver::~MainThreadExecutorDriver()
  {
    // After this no thread can post to the object that is going away. The
    // executor may outlive its driver (work still under way holds it, as the
    // last step of a flush does): its later tasks then run from the
    // application's event loop, so that what they hold is released instead
    // of waiting in a queue nobody runs.
    if (m_executor)
    {
      std::weak_ptr<MainThreadExecutor> weak = m_executor;
      m_executor->setWakeUp([weak] {
        if (QCoreApplication* app = QCoreApplication::instance())
          QMetaObject::invokeMethod(
            app,
            [weak] {
              if (const auto executor = weak.lock())
                executor->run();
            },
            Qt::QueuedConnection);
      });
    }
  }

  bool MainThreadExecutorDriver::event(QEvent* event)
  {
    (void)m_posted.load(std::memory_order_acquire);
    if (event->type() == wakeEventType())
    {
      operate();
      return true;
    }
    return QObject::event(event);
  }

  void MainThreadExecutorDriver::operate()
  {
    // The executor contains exceptions per task, so nothing escapes into
    // the event loop from here.
    if (m_executor)
      m_executor->run();
  }
} // namespace Tandel
