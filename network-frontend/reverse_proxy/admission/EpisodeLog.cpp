// reverse_proxy/admission/EpisodeLog.cpp - the counting log and its window timer.
#include <reverse_proxy/admission/EpisodeLog.hpp>

#include <reverse_proxy/admission/Accept.hpp>
#include <reverse_proxy/core/RunContext.hpp>

#include <boost/asio/steady_timer.hpp>

#include <mutex>

namespace reverse_proxy
{
  struct EpisodeLog::D : std::enable_shared_from_this<EpisodeLog::D>
  {
    D(std::string what_, Level level_, std::chrono::milliseconds window_)
      : what(std::move(what_)), level(level_), window(window_), timer(proxyIo())
    {
    }

    template <typename... Args>
    void log(std::string_view text, const Args&... args) const
    {
      if (level == Level::Info)
        proxyLogger().logInfo(text, args...);
      else
        proxyLogger().logWarning(text, args...);
    }

    void armWindow()
    {
      timer.expires_after(window);
      timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error)
          self->windowEnded();
      });
    }

    // Runs on an I/O thread once per window while the episode is open.
    void windowEnded()
    {
      std::unique_lock lock(mutex);
      const int64_t seen = inWindow;
      inWindow = 0;
      if (seen > 0)
      {
        lock.unlock();
        log("%v: %v more in the last %v", what, seen, durationText(window));
        lock.lock();
        armWindow();
        return;
      }
      const int64_t episodeTotal = inEpisode;
      open = false;
      inEpisode = 0;
      lock.unlock();
      if (episodeTotal > 1)
        log("%v: episode over, %v in total", what, episodeTotal);
    }

    const std::string what;
    const Level level;
    const std::chrono::milliseconds window;
    mutable std::mutex mutex;
    boost::asio::steady_timer timer;
    bool open = false;
    // The log the open episode was written to (proxyLoggerGeneration).
    uint64_t generation = 0;
    int64_t inWindow = 0;
    int64_t inEpisode = 0;
    int64_t total = 0;
  };

  EpisodeLog::EpisodeLog(std::string what, Level level, std::chrono::milliseconds window)
    : d(std::make_shared<D>(std::move(what), level, window))
  {
  }

  EpisodeLog::~EpisodeLog()
  {
    std::lock_guard lock(d->mutex);
    d->timer.cancel();
  }

  void EpisodeLog::count(std::string_view detail)
  {
    std::unique_lock lock(d->mutex);
    ++d->total;
    const uint64_t generation = proxyLoggerGeneration();
    if (d->open && d->generation != generation)
    {
      d->inWindow = 0;
      d->inEpisode = 0;
      d->open = false;
    }
    ++d->inEpisode;
    if (d->open)
    {
      ++d->inWindow;
      return;
    }
    d->open = true;
    d->generation = generation;
    d->armWindow();
    lock.unlock();
    d->log("%v: %v; more of them are counted, one line every %v", d->what, detail, durationText(d->window));
  }

  int64_t EpisodeLog::total() const
  {
    std::lock_guard lock(d->mutex);
    return d->total;
  }
}
