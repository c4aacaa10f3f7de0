/*
 * Sets FFmpeg up once per process and routes its log lines to the trace. The installed callback
 * formats a line and passes it to routeLogLine, which trims it, offers it to the calling thread's
 * interceptor and then logs or drops it by level and content. The thread-local LogContext links
 * this routing to the code running on the same thread: it supplies the source name and
 * interceptor, and takes back the max-delay flag. Two helpers log FFmpeg error codes and fill
 * option dictionaries.
 */
#include <Screel/ffmpeg/FfmpegInit.hpp>

#include <Screel/ffmpeg/FfmpegLogPrivate.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QByteArray>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C"
{
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace Screel
{
  namespace
  {
    std::atomic<bool> s_ffmpegInitialized{false};

    // Also true for an empty string, as the loop then finds nothing to reject.
    bool blankText(const char* text)
    {
      for (const char* p = text; *p; ++p)
        if (*p != ' ' && *p != '\t')
          return false;
      return true;
    }

    void ffmpegLogCallback(void*, int level, const char* format, va_list arguments)
    {
      // FFmpeg's levels grow as severity falls, so this drops verbose and debug lines before
      // paying for the formatting.
      if (level > AV_LOG_INFO)
        return;
      char buffer[512];
      va_list copy;
      // Formatting consumes a va_list, so it works on a copy and leaves the caller's list usable.
      va_copy(copy, arguments);
      std::vsnprintf(buffer, sizeof(buffer), format, copy);
      va_end(copy);
      detail::routeLogLine(level, buffer);
    }
  }

  namespace detail
  {
    LogContext& logContext()
    {
      thread_local LogContext context;
      return context;
    }

    void routeLogLine(int level, const char* line)
    {
      if (level > AV_LOG_INFO)
        return;
      // The trimming below writes into the text, so it needs a copy of its own; lines longer than
      // 511 bytes are cut.
      char text[512];
      std::snprintf(text, sizeof(text), "%s", line);
      size_t length = std::strlen(text);
      while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        text[--length] = '\0';
      if (length == 0 || blankText(text))
        return;
      LogContext& context = logContext();
      // The interceptor gets the trimmed text before the filters below. A line it consumes is not
      // logged and cannot set maxDelayReached.
      if (context.logInterceptor && (*context.logInterceptor)(level, text))
        return;
      const QByteArray message =
        QByteArray(context.sourceName ? context.sourceName : "") + ": " + QByteArray(text, int(length));
      if (level == AV_LOG_INFO)
      {
        Torvik::Trace::info("Video decoder: %s", message.constData());
        return;
      }
      // INFO has returned above, so this takes levels from AV_LOG_WARNING (24) up to just under
      // AV_LOG_INFO (32).
      if (level >= AV_LOG_WARNING)
      {
        Torvik::Trace::warning("Video decoder: %s", message.constData());
        if (std::strstr(text, "max delay reached. need to consume packet"))
          context.maxDelayReached = true;
        return;
      }
      if (level >= AV_LOG_ERROR)
      {
        // These messages are dropped from the trace although they come at error level; an
        // interceptor has already seen them.
        if (std::strstr(text, "max_analyze_duration reached") || std::strstr(text, "First timestamp is missing,") ||
            std::strstr(text, "rtbufsize parameter"))
          return;
        Torvik::Trace::error("Video decoder: %s", message.constData());
        return;
      }
      if (std::strstr(text, "too full or near too full"))
        return;
      Torvik::Trace::error("Video decoder: %s", message.constData());
    }

    void logAvError(const QString& message, int code)
    {
      char buffer[128];
      av_strerror(code, buffer, sizeof(buffer));
      Torvik::Trace::error("%s - %s", message.toUtf8().constData(), buffer);
    }

    void dictionaryFromOptions(const QMap<QString, QString>& options, AVDictionary** target, const char* prefix)
    {
      for (auto it = options.constBegin(); it != options.constEnd(); ++it)
      {
        const QByteArray key = it.key().toUtf8();
        const QByteArray value = it.value().toUtf8();
        // With flags 0, av_dict_set copies key and value, so the temporary byte arrays may die
        // after each pass. It also allocates the dictionary when *target is null, and the caller
        // has to free it.
        const int result = av_dict_set(target, key.constData(), value.constData(), 0);
        if (result < 0 && prefix)
          Torvik::Trace::warning("%s av_dict_set(%s, %s): %d", prefix, key.constData(), value.constData(), result);
      }
    }
  }

  void ffmpegInit()
  {
    if (s_ffmpegInitialized.load(std::memory_order_acquire))
      return;
    // Callers that lost the race wait here and find the flag set on the second check; the mutex
    // makes relaxed order enough for that load.
    Torvik::Guard guard(Torvik::s_onceMutex);
    if (s_ffmpegInitialized.load(std::memory_order_relaxed))
      return;
    av_log_set_callback(ffmpegLogCallback);
    avdevice_register_all();
    avformat_network_init();
    // Stored last with release, so a thread that passes the unlocked check also sees the finished
    // set-up.
    s_ffmpegInitialized.store(true, std::memory_order_release);
  }

  void init() { ffmpegInit(); }
}
