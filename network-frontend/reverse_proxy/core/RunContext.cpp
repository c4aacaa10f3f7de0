// reverse_proxy/core/RunContext.cpp - the process-wide I/O context, log and
// listener slot of the reverse proxy.
#include <reverse_proxy/core/RunContext.hpp>

#include <reverse_proxy/core/ProxyHTTP.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <sched.h>

namespace reverse_proxy
{
  namespace
  {
    int proxyIoThreads() { return proxyIoThreadCount(usableCpuCount()); }

    const interop::ClientLogger silentProxyLogger;
    std::atomic<const interop::ClientLogger*> gProxyLogger{&silentProxyLogger};
    std::atomic<uint64_t> gProxyLoggerGeneration{0};

    std::mutex gListenerMutex;
    std::shared_ptr<QueueListener> gListener;

    // The I/O threads below serve TLS connections until the process ends,
    // and one may free its session while the process exits: OpenSSL's own
    // clean-up at exit would free the locks and tables under it. Asked
    // before the process's first use of OpenSSL (at static initialisation),
    // the library leaves them to the end of the process.
    [[maybe_unused]] const bool gOpenSslKeptToTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  }

  int usableCpuCount()
  {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
      if (const int count = CPU_COUNT(&allowed); count > 0)
        return count;
    return std::max(1, int(std::thread::hardware_concurrency()));
  }

  // Every CPU the process may use, from 2 to 8: the proxy's threads carry
  // its TLS, its parsing and both sides of every hop, so fewer threads than
  // CPUs leave CPUs idle under load (on 4 CPUs, 2 threads served a quarter
  // fewer requests than 4), and more than the CPUs only add switches.
  int proxyIoThreadCount(int cpus) { return std::clamp(cpus, 2, 8); }

  boost::asio::io_context& proxyIo()
  {
    // Made once and never destroyed: forwarded connections and the query
    // functions may still use them while the process exits. One context
    // per thread, each call the next one: a connection's socket, its
    // strand, its timers and its backend connection live on the context
    // it was given, so that its handlers run on one thread and wake no
    // other. The work guards keep the run loops going while no connection
    // is open.
    struct ProxyIo
    {
      boost::asio::io_context context{1};
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
      // A context's reactor holds descriptors of its own (its event set,
      // its timer and its wake-up descriptors) and is made at the first
      // timer or socket of the context. Made here, with the context, so
      // that a context first used while the descriptor table is full does
      // not fail that use by throwing out of the task that made it.
      boost::asio::steady_timer reactorMade{context};
    };
    struct ProxyIos
    {
      std::vector<std::unique_ptr<ProxyIo>> contexts;
      std::atomic<size_t> next{0};
    };
    static ProxyIos* proxies = [] {
      const int threads = proxyIoThreads();
      auto* made = new ProxyIos;
      for (int i = 0; i < threads; ++i)
      {
        made->contexts.push_back(std::make_unique<ProxyIo>());
        boost::asio::io_context* context = &made->contexts.back()->context;
        std::thread([context] {
          // A handler's exception ends only that handler's work: it is
          // logged and the thread goes on serving the other connections.
          for (;;)
          {
            try
            {
              context->run();
              return;
            }
            catch (const std::exception& error)
            {
              proxyLogger().logError("proxyIo # a task failed: %v", error.what());
            }
            catch (...)
            {
              proxyLogger().logError("proxyIo # a task failed");
            }
          }
        }).detach();
      }
      return made;
    }();
    const size_t at = proxies->next.fetch_add(1, std::memory_order_relaxed);
    return proxies->contexts[at % proxies->contexts.size()]->context;
  }

  const interop::ClientLogger& proxyLogger() { return *gProxyLogger.load(); }

  void setProxyLogger(const interop::ClientLogger* logger)
  {
    gProxyLogger.store(logger ? logger : &silentProxyLogger);
    ++gProxyLoggerGeneration;
  }

  uint64_t proxyLoggerGeneration() { return gProxyLoggerGeneration.load(); }

  std::shared_ptr<QueueListener> currentListener()
  {
    std::lock_guard lock(gListenerMutex);
    return gListener;
  }

  void setListener(std::shared_ptr<QueueListener> listener)
  {
    std::lock_guard lock(gListenerMutex);
    gListener = std::move(listener);
  }
}
