#include <Brisko/TransportThreads.hpp>

#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QObject>
#include <QtCore/QThread>

#include <algorithm>
#include <atomic>
#include <vector>

namespace Brisko
{
  namespace
  {
    /// An event-loop thread whose start of the end and whose end are also
    /// told through atomics: Qt's own wake-ups and joins are invisible to
    /// the thread checker, these are not.
    class IoThread : public QThread
    {
    public:
      /// After quit(): lets the thread's loop end and its teardown begin.
      void release() { m_released.store(true, std::memory_order_release); }
      /// After wait(): everything the thread did is seen from here on.
      void joined() const { (void)m_finished.load(std::memory_order_acquire); }

    protected:
      void run() override
      {
        exec();
        while (!m_released.load(std::memory_order_acquire))
          QThread::yieldCurrentThread();
        // Calls queued here after the loop's last pass (a transport let go
        // in a closing connection's last round queues its own deletion)
        // still run: a queued call left behind would keep its transport,
        // socket and buffers for good.
        QCoreApplication::sendPostedEvents();
        m_finished.store(true, std::memory_order_release);
      }

    private:
      std::atomic<bool> m_released{false};
      std::atomic<bool> m_finished{false};
    };
  }

  class TransportThreads::D
  {
  public:
    std::vector<std::unique_ptr<IoThread>> threads;
    /// One object per thread, living there, to run a call on it.
    std::vector<std::unique_ptr<QObject>> anchors;
    std::shared_ptr<QObject> deliveryTarget;
    size_t next = 0;
  };

  TransportThreads::TransportThreads(int count, const char* name) : d(std::make_unique<D>())
  {
    // Transports hold the target after the pool is gone; it is deleted on
    // its own thread.
    d->deliveryTarget = std::shared_ptr<QObject>(new QObject, [](QObject* object) {
      if (object->thread() == QThread::currentThread())
        delete object;
      else
        object->deleteLater();
    });
    for (int i = 0; i < std::max(1, count); ++i)
    {
      auto thread = std::make_unique<IoThread>();
      thread->setObjectName(QStringLiteral("%1-%2").arg(QString::fromUtf8(name)).arg(i));
      // Under the thread checker Qt's own dispatcher stays (as on the tests'
      // main thread): the checker sees its hand-over of posted events through
      // a GLib lock, not the epoll dispatcher's through Qt's futexes.
#ifndef __SANITIZE_THREAD__
      thread->setEventDispatcher(new Torvik::EpollEventDispatcher);
#endif
      thread->start();
      auto anchor = std::make_unique<QObject>();
      anchor->moveToThread(thread.get());
      d->anchors.push_back(std::move(anchor));
      d->threads.push_back(std::move(thread));
    }
  }

  TransportThreads::~TransportThreads()
  {
    // What was posted to the threads (a closing connection's last round, a
    // transport's deletion) runs before they end.
    for (const auto& anchor : d->anchors)
      QMetaObject::invokeMethod(anchor.get(), [] {}, Qt::BlockingQueuedConnection);
    for (const auto& thread : d->threads)
    {
      thread->quit();
      thread->release();
    }
    for (const auto& thread : d->threads)
    {
      thread->wait();
      thread->joined();
    }
    // Their threads have ended: nothing runs on them any more.
    d->anchors.clear();
  }

  QThread* TransportThreads::next()
  {
    QThread* thread = d->threads[d->next].get();
    d->next = (d->next + 1) % d->threads.size();
    return thread;
  }

  int TransportThreads::count() const { return int(d->threads.size()); }

  const std::shared_ptr<QObject>& TransportThreads::deliveryTarget() const { return d->deliveryTarget; }

  int TransportThreads::defaultCount(int cores) { return std::clamp(cores / 2, 1, 4); }
}
