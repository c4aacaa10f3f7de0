// Torvik/logfile/LogThread.hpp - the writer thread of Torvik::Log.
#pragma once

#include <Torvik/thread/Thread.hpp>

#include <cstdio>
#include <memory>

namespace Torvik
{
  /// Collects texts with the time of the call and writes them to its file once
  /// a second, oldest first, as "dd/mm/yyyy,hh:mm:ss.mmm,text" lines. The file
  /// is not flushed after each pass; the stream's own buffering applies.
  ///
  /// Its loop never ends: an object of it lives, running, until the process
  /// ends (`Log` keeps one process-wide).
  class LogThread : public Thread
  {
  public:
    /// Named "LogThread", not started, without a file.
    LogThread();
    ~LogThread() override;

    /// Queues `text` (read as UTF-8) with the current time when a file is set;
    /// otherwise does nothing. Any thread.
    void add(const char* text);
    /// Makes `file` the file (null: none) and closes the previous one. Never
    /// while a pass writes: the writer holds the same lock.
    void setFile(FILE* file);

    void childLoop() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
