// SocketPosixHandle.cpp - lending a socket descriptor to waiting threads.
#include <Torvik/net/SocketPosixHandlePrivate.hpp>

namespace Torvik::SocketPosix
{
  Handle::Use::Use(Handle& handle) : m_handle(&handle)
  {
    // Counting and loading under one lock: either the close comes first and
    // this sees -1, or the closer sees this borrower and waits for it.
    std::lock_guard lock(handle.m_mutex);
    m_fd = handle.m_fd.load();
    if (m_fd >= 0)
      ++handle.m_users;
    else
      m_handle = nullptr;
  }

  Handle::Use::~Use() { release(); }

  void Handle::Use::release()
  {
    if (!m_handle)
      return;
    Handle& handle = *m_handle;
    m_handle = nullptr;
    std::lock_guard lock(handle.m_mutex);
    if (--handle.m_users == 0)
      handle.m_unused.notify_all();
  }

  void Handle::adopt(int fd)
  {
    std::lock_guard lock(m_mutex);
    m_fd.store(fd);
  }

  int Handle::markClosed()
  {
    std::lock_guard lock(m_mutex);
    return m_fd.exchange(-1);
  }

  bool Handle::isBorrowed() const
  {
    std::lock_guard lock(m_mutex);
    return m_users > 0;
  }

  void Handle::waitUntilUnused()
  {
    std::unique_lock lock(m_mutex);
    m_unused.wait(lock, [this] { return m_users == 0; });
  }
} // namespace Torvik::SocketPosix
