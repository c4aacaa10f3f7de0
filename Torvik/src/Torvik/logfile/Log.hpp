// Torvik/logfile/Log.hpp - a cheap time-stamped log file, written once a second.
#pragma once

namespace Torvik
{
  /// Plain printf-style lines written to one file by a background thread
  /// (Torvik/logfile/LogThread.hpp) once a second, each stamped with the time of the
  /// call: "dd/mm/yyyy,hh:mm:ss.mmm,text". It bypasses the trace filters and
  /// has no severities. Lines are collected only while a file is set; those of
  /// the last second before the process ends may never be written.
  ///
  /// The process-wide writer thread is created and started at the first call
  /// of any of these functions and lives until the process ends.
  class Log
  {
  public:
    Log() = delete;

    /// Formats into 4096 bytes (a longer text is cut to 4095 bytes, read as
    /// UTF-8) and queues it with the current time. Without a file the text is
    /// dropped.
    static void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
    /// Opens `path` for writing, emptying an existing file. On failure returns
    /// false and keeps the previous file; on success closes the previous one.
    /// Lines still pending go to the new file.
    static bool setLogFile(const char* path);
    /// `setLogFile` of "<prefix>-DD-MM-YYYY,hh:mm:ss-log.txt" with the local
    /// date and time now. The name has no length limit of its own.
    static bool setTimedLogFile(const char* prefix);
  };
}
