// Torvik/executors/OnDemandExecutor.cpp - the queue and the short-lived worker thread.
#include <Torvik/executors/OnDemandExecutor.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <deque>
#include <exception>
#include <thread>
#include <utility>

namespace Torvik
{
  class OnDemandExecutor::D
  {
  public:
    // Guards everything below; never held while a function runs.
    Mutex mutex{false};
    std::deque<Async::Function<void()>> queue;
    // Empty while no worker exists.
    std::thread worker;
    // True from construction until destruction begins.
    bool accepting = true;
  };

  OnDemandExecutor::OnDemandExecutor() : m_d(std::make_unique<D>()) {}

  OnDemandExecutor::~OnDemandExecutor()
  {
    std::deque<Async::Function<void()>> pending;
    std::thread worker;
    {
      Guard guard(m_d->mutex);
      m_d->accepting = false;
      pending.swap(m_d->queue);
      worker = std::move(m_d->worker);
    }
    // The function running now completes first; then the worker sees that we
    // no longer accept work and ends.
    if (worker.joinable())
      worker.join();
    // `pending` goes here, outside the lock, without running.
  }

  void OnDemandExecutor::add(Async::Function<void()> func)
  {
    // A refused `func` is destroyed when this call returns, after the guard is
    // released, so whatever its destruction triggers may add again.
    Guard guard(m_d->mutex);
    if (!m_d->accepting)
      return;
    m_d->queue.push_back(std::move(func));
    if (!m_d->worker.joinable())
      m_d->worker = std::thread([this] { work(); });
  }

  void OnDemandExecutor::work()
  {
    m_d->mutex.lock();
    while (m_d->accepting)
    {
      if (m_d->queue.empty())
      {
        // The next `add` starts a new worker; this one touches nothing of the
        // executor after the unlock.
        std::thread self = std::move(m_d->worker);
        m_d->mutex.unlock();
        self.detach();
        return;
      }
      Async::Function<void()> func = std::move(m_d->queue.front());
      m_d->queue.pop_front();
      m_d->mutex.unlock();
      // An exception escaping a thread's body would end the process: it is a
      // fault of the function, logged, and the queue goes on.
      try
      {
        if (func)
          func();
      }
      catch (const std::exception& e)
      {
        Trace::error("OnDemandExecutor::work # A function threw: %s", e.what());
      }
      catch (...)
      {
        Trace::error("OnDemandExecutor::work # A function threw an unknown exception");
      }
      func = nullptr;
      m_d->mutex.lock();
    }
    m_d->mutex.unlock();
  }
}
