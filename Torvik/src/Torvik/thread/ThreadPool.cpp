// Torvik/thread/ThreadPool.cpp - the worker table of a thread pool.
#include <Torvik/thread/ThreadPool.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/thread/QThreadWrapper.hpp>

#include <QtCore/QString>

#include <atomic>
#include <set>
#include <vector>

namespace Torvik
{
  class ThreadPool::Private
  {
  public:
    enum WorkerState
    {
      WORKER_CREATED = 0,
      WORKER_RUNNING = 1,
      WORKER_STOPPING = 2,
      WORKER_ENDED = 3,
    };

    /// One worker thread. Its state is written under the private mutex and
    /// read without it by `running` on the worker itself.
    class T : public QThreadWrapper
    {
    public:
      explicit T(Private& owner) : m_owner(owner) {}

      Private& m_owner;
      std::atomic<int> m_state{WORKER_CREATED};

    protected:
      void runImpl() override;
    };

    explicit Private(ThreadPool& pool, const QString& name) : m_pool(pool), m_name(name) {}

    static bool isActive(const T* worker)
    {
      const int state = worker->m_state.load(std::memory_order_relaxed);
      return state == WORKER_CREATED || state == WORKER_RUNNING;
    }

    std::vector<T*> workers() const
    {
      Guard guard(m_mutex);
      return std::vector<T*>(m_table.begin(), m_table.end());
    }

    // Guards the table and the counter; never held while a worker runs its
    // body or while anybody waits for a worker.
    mutable Mutex m_mutex;
    ThreadPool& m_pool;
    // Ordered by the objects' addresses.
    std::set<T*> m_table;
    QString m_name;
    // Workers ever created; numbers the names.
    int m_counter = 0;

    // The worker object of the calling thread, or null on other threads.
    static thread_local T* s_currentWorker;
  };

  thread_local ThreadPool::Private::T* ThreadPool::Private::s_currentWorker = nullptr;

  void ThreadPool::Private::T::runImpl()
  {
    {
      Guard guard(m_owner.m_mutex);
      if (m_state.load() == WORKER_STOPPING)
      {
        m_state.store(WORKER_ENDED);
        return;
      }
      m_state.store(WORKER_RUNNING);
    }
    s_currentWorker = this;
    m_owner.m_pool.childLoop();
    s_currentWorker = nullptr;
    Guard guard(m_owner.m_mutex);
    m_state.store(WORKER_ENDED);
  }

  ThreadPool::ThreadPool(const QString& name) : m_p(std::make_unique<Private>(*this, name)) {}

  ThreadPool::~ThreadPool()
  {
    for (Private::T* worker : m_p->m_table)
    {
      // The body has returned; let Qt finish the thread before the object goes.
      worker->join();
      delete worker;
    }
  }

  void ThreadPool::run(int count)
  {
    bool askedToStop = false;
    {
      Guard guard(m_p->m_mutex);

      for (auto it = m_p->m_table.begin(); it != m_p->m_table.end();)
      {
        Private::T* worker = *it;
        if (worker->m_state.load() != Private::WORKER_ENDED)
        {
          ++it;
          continue;
        }
        // Its body is over; only Qt's end of the thread may still be running.
        worker->join();
        delete worker;
        it = m_p->m_table.erase(it);
      }

      int active = 0;
      for (const Private::T* worker : m_p->m_table)
        active += Private::isActive(worker) ? 1 : 0;

      for (; active < count; ++active)
      {
        auto* worker = new Private::T(*m_p);
        worker->setObjectName(QString("%2:%1").arg(QString::number(m_p->m_counter++), m_p->m_name));
        m_p->m_table.insert(worker);
        worker->start(QThread::InheritPriority);
      }

      for (auto it = m_p->m_table.begin(); active > count && it != m_p->m_table.end(); ++it)
      {
        if (!Private::isActive(*it))
          continue;
        (*it)->m_state.store(Private::WORKER_STOPPING);
        --active;
        askedToStop = true;
      }
    }
    if (askedToStop)
      wakeAll();
  }

  bool ThreadPool::stop()
  {
    run(0);
    return waitEnd();
  }

  bool ThreadPool::waitEnd()
  {
    bool allEnded = true;
    for (Private::T* worker : m_p->workers())
    {
      if (worker == QThread::currentThread())
      {
        allEnded = false;
        continue;
      }
      allEnded = worker->join() && allEnded;
    }
    return allEnded;
  }

  int ThreadPool::threads() const
  {
    Guard guard(m_p->m_mutex);
    int active = 0;
    for (const Private::T* worker : m_p->m_table)
      active += Private::isActive(worker) ? 1 : 0;
    return active;
  }

  bool ThreadPool::isRunning() const
  {
    for (const Private::T* worker : m_p->workers())
    {
      if (worker->isRunning())
        return true;
    }
    return false;
  }

  bool ThreadPool::contains(QThread* thread) const
  {
    Guard guard(m_p->m_mutex);
    for (Private::T* worker : m_p->m_table)
    {
      if (worker == thread)
        return true;
    }
    return false;
  }

  bool ThreadPool::running() const
  {
    const Private::T* worker = Private::s_currentWorker;
    return worker && &worker->m_owner == m_p.get() &&
           worker->m_state.load(std::memory_order_acquire) == Private::WORKER_RUNNING;
  }

  void ThreadPool::wakeAll()
  {
    // Under the scheduling mutex, so that a worker between testing its
    // condition and waiting cannot miss the wake-up.
    Guard guard(m_mutex);
    m_wakeCond.wakeAll();
  }
}
