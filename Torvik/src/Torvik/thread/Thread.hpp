// Torvik/thread/Thread.hpp - long-lived named threads and thread identities.
#pragma once

#include <Torvik/base/NotCopyable.hpp>
#include <Torvik/sync/ThreadNames.hpp>

#include <memory>

class QByteArray;
class QString;
class QThread;

namespace Torvik
{
  /// Base class of every long-lived named thread: a subclass supplies
  /// `childLoop`, the owner starts it with `run` and joins it with `waitEnd`.
  /// `run`, `isRunning`, `waitEnd` and `setName` belong to the owning thread;
  /// how the loop is told to end is the subclass's business. The destructor
  /// does not wait: a subclass ends its loop and waits in its own destructor.
  class Thread : public Patterns::NotCopyable
  {
  public:
    explicit Thread(const QString& name);
    virtual ~Thread();

    /// Starts the thread with the calling thread's priority; on it the system
    /// thread name is set to the object name and `childLoop` runs. Does
    /// nothing while the thread runs; after it has ended it starts anew.
    void run();
    /// True from start until `childLoop` has returned.
    [[nodiscard]] bool isRunning() const;
    /// Waits for the end: 0 and 4294967295 (-1) wait without limit, other
    /// values are milliseconds. True once ended (or never started).
    bool waitEnd(int milliseconds);
    /// Takes effect on the system thread at the next start.
    void setName(const QString& name);
    /// The underlying Qt thread, for Qt's thread affinity.
    [[nodiscard]] QThread* qthread() const;

    /// Operating-system id of the calling thread (the number in the pointer).
    [[nodiscard]] static void* currentThreadId();
    /// Names the calling thread. The system keeps only its first 15 bytes; the
    /// full name is kept in a registry of our own for the name functions.
    static void setCurrentThreadName(const QString& name);
    /// The processors the calling thread may run on: its affinity mask (a
    /// CPU list, a container's cpuset), else the machine's count when the
    /// mask cannot be read; at least 1. Thread pools size themselves from
    /// it, so that under a CPU list they leave the others their share.
    [[nodiscard]] static int usableProcessorCount();
    /// The calling thread's name; else "Main thread" on the main thread; else
    /// "#" and the decimal id.
    [[nodiscard]] static QByteArray currentThreadName();
    /// Any thread's name: "Main thread" for the main thread's id (even when it
    /// has a name); else its name; else "#" and the decimal id.
    [[nodiscard]] static QByteArray threadName(void* threadId);

    /// The thread body, run on the new thread.
    virtual void childLoop() = 0;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
