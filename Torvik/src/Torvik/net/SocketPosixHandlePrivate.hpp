// SocketPosixHandlePrivate.hpp - a socket descriptor that one thread may
// close while other threads wait on it.
//
// Not part of the library's interface: only the socket sources include it.
//
// Closing a descriptor releases its number at once, and the next socket or
// file opened anywhere in the process may get the same number. A thread that
// loaded the number just before the close would then read from, write to or
// accept on an unrelated descriptor. A Handle therefore lends its descriptor
// out for the span of one system call or wait (`Use`), and the closing thread
// marks it closed, wakes the borrowers and hands the number back to the
// system only once none of them holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Torvik::SocketPosix
{
  class Handle
  {
  public:
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    /// Borrows the descriptor for as long as the object lives (or until
    /// `release`). `fd()` is -1 when the handle was closed before.
    class Use
    {
    public:
      explicit Use(Handle& handle);
      ~Use();
      Use(const Use&) = delete;
      Use& operator=(const Use&) = delete;

      int fd() const { return m_fd; }
      /// Gives the descriptor back early, e.g. before the borrower closes the
      /// handle itself.
      void release();

    private:
      Handle* m_handle;
      int m_fd;
    };

    /// The descriptor as last seen, -1 when closed. Only for queries that do
    /// not hand it to the system (isOpen, accessors).
    int fd() const { return m_fd.load(); }

    /// Takes over `fd`. Only the thread that owns the object calls this,
    /// while no other thread uses it.
    void adopt(int fd);

    /// Marks the handle closed and returns the descriptor it held, or -1 when
    /// it was closed already. New borrowers see -1 from here on; the caller
    /// then wakes the borrowers that remain (shutdown) and calls
    /// `waitUntilUnused` before closing the returned descriptor.
    int markClosed();

    /// Whether some thread borrows the descriptor right now.
    bool isBorrowed() const;

    /// Blocks until no thread borrows the descriptor any more. Never call it
    /// while the calling thread holds a `Use` of this handle.
    void waitUntilUnused();

  private:
    std::atomic<int> m_fd{-1};
    mutable std::mutex m_mutex;
    std::condition_variable m_unused;
    /// Live `Use` objects that hold a valid descriptor; guarded by m_mutex.
    int m_users = 0;
  };
} // namespace Torvik::SocketPosix
