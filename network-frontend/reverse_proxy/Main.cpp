// reverse_proxy/Main.cpp - the reverse proxy's C exports and the lifecycle
// of a run.
//
// StartReverseProxy holds its caller's thread for the whole run: it parses
// and publishes the settings, loads the TLS configuration, starts the HTTP
// task, the public accept loop and (when configured) the redirect loop on
// threads of their own, and ends the run when the first loop ends (a stop
// cancels the run, which closes both listeners). At most one run is active
// per process (`running` under runningMutex).
#include <interop/NetworkFrontend.h>

#include <reverse_proxy/admission/Accept.hpp>
#include <reverse_proxy/core/ProxyHTTP.hpp>
#include <reverse_proxy/core/ReverseProxy.hpp>
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/core/Settings.hpp>
#include <reverse_proxy/tls/ProxyTLS.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#define ZORV_EXPORT extern "C" __attribute__((visibility("default")))

namespace reverse_proxy
{
  namespace
  {
    std::mutex runningMutex;
    bool running = false;
    std::shared_ptr<RunContext> cancel;

    // The loops' result codes, in the order they end.
    class StatusQueue
    {
    public:
      void put(int32_t code)
      {
        std::lock_guard lock(m_mutex);
        m_codes.push_back(code);
        m_changed.notify_all();
      }

      int32_t take()
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_codes.empty(); });
        const int32_t code = m_codes.front();
        m_codes.pop_front();
        return code;
      }

    private:
      std::mutex m_mutex;
      std::condition_variable m_changed;
      std::deque<int32_t> m_codes;
    };

    std::string exceptionText()
    {
      try
      {
        throw;
      }
      catch (const std::exception& error)
      {
        return error.what();
      }
      catch (...)
      {
        return "unknown exception";
      }
    }

    // A loop on a thread of its own; an exception ends it as an accept
    // failure.
    std::thread startLoop(const char* name, int32_t (*loop)(const std::shared_ptr<RunContext>&),
                          std::shared_ptr<RunContext> ctx, std::shared_ptr<StatusQueue> status)
    {
      return std::thread([name, loop, ctx = std::move(ctx), status = std::move(status)] {
        int32_t code = 4;
        try
        {
          code = loop(ctx);
        }
        catch (...)
        {
          proxyLogger().logError("%v # failed: %v", name, exceptionText());
        }
        status->put(code);
      });
    }

    void endRun()
    {
      std::lock_guard lock(runningMutex);
      running = false;
      cancel.reset();
    }

    int32_t runReverseProxy(std::string_view text)
    {
      const interop::ClientLogger& logger = proxyLogger();
      auto parsed = parseCSettings(text);
      if (!parsed)
      {
        logger.logError("Can't parse settings. Error: %v", parsed.error());
        return 2;
      }
      const SettingsPtr settings = std::make_shared<const reverseProxySettings>(std::move(*parsed));
      publishSettings(settings);
      if (!loadTLSConfigNow())
      {
        publishSettings(nullptr);
        return 2;
      }

      if (settings->SSLEnabled)
        logger.logInfo("StartReverseProxy %v:%v @ %v, SSL, http redirect: %v [port %v]", settings->BindAddress,
                       settings->Port, settings->RedirectHost, settings->HTTPRedirectEnabled,
                       settings->HTTPRedirectPort);
      else
        logger.logInfo("StartReverseProxy %v:%v @ %v, TCP", settings->BindAddress, settings->Port,
                       settings->RedirectHost);
      logger.logInfo("Tessary server: %v:%v", settings->TessaryServerHost, settings->TessaryServerPort);
      logger.logInfo("Restapi: %v:%v", settings->RestapiHost, settings->RestapiPort);
      logger.logInfo("Dashboard: %v", settings->DashboardURL);

      auto status = std::make_shared<StatusQueue>();
      auto done = std::make_shared<EndSignal>();
      auto ctx = std::make_shared<RunContext>(settings);
      {
        std::lock_guard lock(runningMutex);
        cancel = ctx;
      }
      setListener(newQueueListener());

      std::thread http([ctx, done] {
        try
        {
          startHTTPProxy(ctx, done);
        }
        catch (...)
        {
          proxyLogger().logError("startHTTPProxy # failed: %v", exceptionText());
          done->signal();
        }
      });
      std::thread accepting = startLoop("acceptLoop", &acceptLoop, ctx, status);
      std::thread redirecting;
      if (settings->HTTPRedirectEnabled)
        redirecting = startLoop("redirectLoop", &redirectLoop, ctx, status);

      const int32_t code = status->take();
      ctx->cancel();
      if (redirecting.joinable())
        status->take();
      done->wait();
      accepting.join();
      if (redirecting.joinable())
        redirecting.join();
      http.join();

      publishSettings(nullptr);
      logger.logInfo("Reverse proxy shutdown successful");
      return code;
    }
  }

  int32_t startReverseProxy(const interop::ClientLogger& logger, std::string_view settings)
  {
    {
      std::lock_guard lock(runningMutex);
      if (running)
      {
        logger.logError("ReverseProxy already started");
        return 1;
      }
      running = true;
      setProxyLogger(&logger);
    }
    try
    {
      const int32_t code = runReverseProxy(settings);
      endRun();
      return code;
    }
    catch (...)
    {
      publishSettings(nullptr);
      endRun();
      throw;
    }
  }

  void stopReverseProxy()
  {
    std::shared_ptr<RunContext> ctx;
    {
      std::lock_guard lock(runningMutex);
      ctx = cancel;
    }
    if (!ctx)
      return;
    proxyLogger().logInfo("Signaling reverse proxy to stop");
    ctx->cancel();
  }

  void updateReverseProxySettings(std::string_view settings) { updateSettings(settings); }

  bool loadTLSConfig() { return loadTLSConfigNow(); }
}

namespace
{
  std::string proxyCText(const char* text) { return text ? std::string(text) : std::string(); }

  // An exception that reached an export: logged, never passed to C.
  void reportProxyException(const char* where)
  {
    const std::string what = reverse_proxy::exceptionText();
    const interop::ClientLogger& logger = reverse_proxy::proxyLogger();
    if (logger.intf())
      logger.logError("%v # failed: %v", where, what);
    else
      std::fprintf(stderr, "%s # failed: %s\n", where, what.c_str());
  }

  std::mutex gProxyLoggerMutex;
}

ZORV_EXPORT int32_t StartReverseProxy(void* logger, const char* csettings)
{
  // The proxy may log after this call has returned, and a refused second
  // start must not take the running proxy's logger away: every logger
  // lives as long as the process (its table's owner keeps the table valid),
  // past the static destructors too: the proxy's I/O threads may still log
  // while the process exits.
  static auto& proxyLoggers = *new std::deque<interop::ClientLogger>;
  const interop::ClientLogger* current;
  {
    std::lock_guard lock(gProxyLoggerMutex);
    current = &proxyLoggers.emplace_back(static_cast<const GoClientLoggerIntf*>(logger));
  }
  try
  {
    return reverse_proxy::startReverseProxy(*current, proxyCText(csettings));
  }
  catch (...)
  {
    reportProxyException("StartReverseProxy");
    return 4;
  }
}

ZORV_EXPORT void StopReverseProxy(void)
{
  try
  {
    reverse_proxy::stopReverseProxy();
  }
  catch (...)
  {
    reportProxyException("StopReverseProxy");
  }
}

ZORV_EXPORT void UpdateReverseProxySettings(const char* csettings)
{
  try
  {
    reverse_proxy::updateReverseProxySettings(proxyCText(csettings));
  }
  catch (...)
  {
    reportProxyException("UpdateReverseProxySettings");
  }
}

ZORV_EXPORT int32_t GetReverseProxyRealIp(int32_t port, char* ipBuff, size_t* ipBuffSize)
{
  try
  {
    return reverse_proxy::copyRealIp(reverse_proxy::getRealIp(port), ipBuff, ipBuffSize);
  }
  catch (...)
  {
    reportProxyException("GetReverseProxyRealIp");
    return 0;
  }
}

ZORV_EXPORT int32_t GetReverseProxyOverlappedInfo(int32_t port, int32_t* buffered, uint32_t* isb)
{
  try
  {
    const auto info = reverse_proxy::getOverlappedInfo(port);
    if (!info)
      return 0;
    if (buffered)
      *buffered = info->buffered;
    if (isb)
      *isb = info->idealSendBacklog;
    return 1;
  }
  catch (...)
  {
    reportProxyException("GetReverseProxyOverlappedInfo");
    return 0;
  }
}

ZORV_EXPORT int32_t ReloadReverseProxyTLSConfig(void)
{
  try
  {
    return reverse_proxy::loadTLSConfig() ? 1 : 0;
  }
  catch (...)
  {
    reportProxyException("ReloadReverseProxyTLSConfig");
    return 0;
  }
}

ZORV_EXPORT int32_t GetReverseProxyPublicPort(void) { return reverse_proxy::publicPort(); }
