// Torvik/sync/ThreadNames.hpp - ids and full names of threads.
//
// The registry behind Thread's name functions, kept apart from Thread so that
// the log can print thread names without depending on the thread classes
// (which log). It neither logs nor touches the kernel's name of a thread:
// Thread::setCurrentThreadName does both on top of it.
#pragma once

class QByteArray;

namespace Torvik
{
  namespace ThreadChecks
  {
    /// Operating-system id of the thread that loaded the library (normally the
    /// process's main thread), set once at load and never changed.
    extern void* mainThreadId;
  }

  namespace ThreadNames
  {
    /// Operating-system id of the calling thread (the number in the pointer).
    [[nodiscard]] void* currentId();
    /// Records `utf8` as the calling thread's full name; an empty name removes
    /// it. The entry is removed when the thread exits.
    void setCurrent(const QByteArray& utf8);
    /// The calling thread's name; else "Main thread" on the main thread; else
    /// "#" and the decimal id.
    [[nodiscard]] QByteArray current();
    /// Any thread's name: "Main thread" for the main thread's id (even when it
    /// has a name); else its name; else "#" and the decimal id.
    [[nodiscard]] QByteArray name(void* threadId);
  }
}
