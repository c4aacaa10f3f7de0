// Torvik/fs/LockFile.hpp - exclusive ownership of a named file between processes.
//
// The single-instance and mutual-exclusion device of the system: the server
// refuses to start when another one holds the lock derived from its
// configuration path; the JSON store and the cache manager serialise their
// upgrades with it. The lock belongs to an open handle of the file, so the
// system releases it when the holder closes it or dies for any reason; the
// file itself is never written, read or deleted, and its presence means
// nothing.
#pragma once

#include <Torvik/base/NotCopyable.hpp>

#include <memory>

class QString;

namespace Torvik
{
  class LockFile : public Patterns::NotCopyable
  {
  public:
    /// Stores the path and calls `lock(blocking)`; see `isLocked`.
    LockFile(const QString& path, bool blocking);
    /// Releases the lock, as `unlock`.
    ~LockFile();

    /// Takes the lock, creating the file when it is missing. With `blocking`
    /// it waits until no other holder has it; otherwise it fails at once when
    /// another holder, in this process or another, has it. True when the lock
    /// is held afterwards; true at once when it already was. A new file is
    /// made with mode 0600. A symbolic link, a file with more than one hard
    /// link, anything but a plain file, or a file of another user is refused
    /// (false) and left as it is.
    bool lock(bool blocking);
    /// True while the lock is held.
    bool isLocked() const;
    /// Releases the lock; nothing when it is not held. The file stays.
    void unlock();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
