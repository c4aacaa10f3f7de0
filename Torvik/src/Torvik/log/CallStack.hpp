// Torvik/log/CallStack.hpp - the calling thread's stack, captured at construction.
#pragma once

#include <cstdint>
#include <memory>

class QStringList;

namespace Torvik
{
  /// Records up to 32 return addresses of the calling thread when constructed
  /// (the innermost ones, the construction itself first) and turns them into
  /// readable lines on demand. Symbol lookup, the expensive part, happens at
  /// most once per object, in `toStringList`.
  ///
  /// Capture and lookup may happen on any thread: they are serialised by one
  /// process-wide mutex. A single object is meant for one thread at a time.
  class CallStack
  {
  public:
    CallStack();
    CallStack(const CallStack& other);
    CallStack& operator=(const CallStack& other);
    ~CallStack();

    /// One line per frame, "#<index, two columns> <symbol> at <file>:<line>",
    /// formatted once and cached. "<nosym>" and "<unknown>" with line 0 stand
    /// in for what the debug information does not tell.
    QStringList toStringList() const;

    /// Logs each line of `toStringList` as an ERROR message.
    void print() const;

  private:
    static constexpr int MaxFrames = 32;

    uint64_t m_frames[MaxFrames] = {};
    int m_count = 0;
    // Empty until first asked for; filled under the process-wide mutex.
    mutable std::unique_ptr<QStringList> m_lines;
  };
}
