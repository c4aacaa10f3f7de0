// EpollLoopThread.hpp - a QThread whose event loop runs on the epoll
// dispatcher, for the dispatcher's tests.
#pragma once

#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QObject>
#include <QtCore/QThread>

#include <atomic>
#include <functional>
#include <utility>

namespace BriskoTest
{
  /// A thread whose event loop runs on the epoll dispatcher; `body` runs on
  /// it first and the loop runs until something calls quit().
  class LoopThread : public QThread
  {
  public:
    explicit LoopThread(std::function<void(LoopThread&)> body) : m_body(std::move(body))
    {
      setEventDispatcher(new Torvik::EpollEventDispatcher);
    }

    void run() override
    {
      {
        QObject context;
        m_context = &context;
        m_body(*this);
        exec();
        m_context = nullptr;
      }
      // The objects of the loop (notifiers, timers) are gone: what the test
      // does after `finishes` (closing the descriptors they named) comes
      // after them, in a way the thread checker sees too (QThread::wait
      // waits on a futex of Qt's own that it cannot see).
      m_ended.store(true, std::memory_order_release);
    }

    QObject* m_context = nullptr;
    std::atomic<bool> m_ended{false};

  private:
    std::function<void(LoopThread&)> m_body;
  };

  inline bool finishes(LoopThread& thread, int ms = 20000)
  {
    return thread.wait(ms) && thread.m_ended.load(std::memory_order_acquire);
  }
} // namespace BriskoTest
