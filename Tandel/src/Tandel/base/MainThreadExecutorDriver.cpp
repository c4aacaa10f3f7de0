// Tandel/base/MainThreadExecutorDriver.cpp - the wake-up and the tick of a
// main-thread executor.
#include <Tandel/base/MainThreadExecutorDriver.hpp>

#include <Tandel/base/MainThreadExecutor.hpp>

#include <QtCore/QAbstractEventDispatcher>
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
    : m_executor(std::move(executor)), m_tick(new QTimer(this)), m_period(tickPeriod())
  {
    // Not started here: every task's arrival wakes the thread by itself,
    // so the tick is armed only for tasks a batch leaves queued (operate).
    connect(m_tick, &QTimer::timeout, this, &MainThreadExecutorDriver::operate);
    // The executor asks for a run from whatever thread adds; the event is
    // posted to this object's thread, and Qt drops it if this object goes
    // first. Tasks still run in their order: each run takes the whole queue.
    if (m_executor)
      m_executor->setWakeUp([this] {
        auto* wake = new QEvent(wakeEventType());
        m_posted.fetch_add(1, std::memory_order_release);
        QCoreApplication::postEvent(this, wake);
      });
    // Quiet tasks are run on this thread's way to sleep; without an event
    // dispatcher to say when that is, they are added as any other.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread());
    if (m_executor && dispatcher)
    {
      connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &MainThreadExecutorDriver::beforeSleep,
              Qt::DirectConnection);
      m_executor->setTakesQuietTasks(true);
    }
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
      // Nobody bounds the wait of quiet tasks now: those queued ask for a
      // run through the new wake-up, and later ones come with their own.
      m_executor->setTakesQuietTasks(false);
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
    if (!m_executor)
      return;
    // The executor contains exceptions per task, so nothing escapes into
    // the event loop from here.
    m_executor->run();
    // On the tick as well: the bound of the quiet tasks' wait.
    m_executor->runQuiet();
    armTick();
  }

  void MainThreadExecutorDriver::beforeSleep()
  {
    if (!m_executor)
      return;
    if (m_executor->hasQuietTasks())
      m_executor->runQuiet();
    // The tick is armed before the thread sleeps, so a quiet task added
    // meanwhile waits at most a period; the run it brings stops it once no
    // more can come. The other tasks have their wake-ups.
    if (m_executor->expectsQuietTasks() && !m_tick->isActive())
      m_tick->start(m_period);
  }

  void MainThreadExecutorDriver::armTick()
  {
    // Tasks the batch added have asked for a wake-up of their own; the tick
    // bounds their wait whatever becomes of it, and that of quiet tasks,
    // which ask for none. It goes quiet with the queue and the quiet slots,
    // so that an idle executor wakes nobody.
    if (m_executor->hasQueuedTasks() || m_executor->expectsQuietTasks())
    {
      if (!m_tick->isActive())
        m_tick->start(m_period);
    }
    else if (m_tick->isActive())
    {
      m_tick->stop();
    }
  }

  bool MainThreadExecutorDriver::isTicking() const { return m_tick->isActive(); }
} // namespace Tandel
