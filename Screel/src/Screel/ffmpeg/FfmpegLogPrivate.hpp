// Screel/ffmpeg/FfmpegLogPrivate.hpp - not API: the per-thread context of
// FFmpeg's log routing and the small FFmpeg helpers the decoder and the
// capture-format scan share.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

#include <functional>

struct AVDictionary;

namespace Screel::detail
{
  /// One per thread; the log callback touches only the calling thread's.
  struct LogContext
  {
    /// Set by the log callback on "max delay reached", read and cleared by the read loop.
    bool maxDelayReached = false;
    /// UTF-8 source of the decoder running on this thread; null outside decoders.
    const char* sourceName = nullptr;
    /// While set, sees every line first; returning true consumes it.
    std::function<bool(int level, const char* line)>* logInterceptor = nullptr;
  };

  LogContext& logContext();

  /// Logs "<message> - <FFmpeg's text for code>" as an error.
  void logAvError(const QString& message, int code);

  /// av_dict_set for each entry in key order; with a prefix, rejected entries
  /// are warned about with FFmpeg's result.
  void dictionaryFromOptions(const QMap<QString, QString>& options, AVDictionary** target, const char* prefix);

  /// The log routing itself, exposed for tests: level and the formatted line.
  void routeLogLine(int level, const char* text);
}
