// Torvik/fs/FileWriterMerger.hpp - one announced stretch for several writers.
#pragma once

namespace Torvik
{
  /// While it lives, the writer scopes (Torvik/fs/FileWriter.hpp) opened inside
  /// it count as one stretch: the end is announced only when it closes.
  class FileWriterMerger
  {
  public:
    FileWriterMerger();
    ~FileWriterMerger();
    FileWriterMerger(const FileWriterMerger&) = delete;
    FileWriterMerger& operator=(const FileWriterMerger&) = delete;
  };
}
