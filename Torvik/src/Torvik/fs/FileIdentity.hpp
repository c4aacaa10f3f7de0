// Torvik/fs/FileIdentity.hpp - whether a path still names a file that is
// held open, by the file's device and inode.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace Torvik
{
  /// Whether `path` names the file of `device` and `inode`. Asks for the
  /// file's identity alone: a query of its times would make the file system
  /// give the next write a fine-grained change time, and so a changed inode
  /// that each later fdatasync writes as well (one more write to the disk
  /// per flush), where times kept coarse change only once a tick.
  inline bool namesFile(const char* path, dev_t device, ino_t inode)
  {
    struct statx st = {};
    return ::statx(AT_FDCWD, path, 0, STATX_INO, &st) == 0 && (st.stx_mask & STATX_INO) != 0 &&
           makedev(st.stx_dev_major, st.stx_dev_minor) == device && st.stx_ino == inode;
  }
} // namespace Torvik
