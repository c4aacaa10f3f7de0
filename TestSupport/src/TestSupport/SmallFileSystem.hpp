// TestSupport/SmallFileSystem.hpp - a real file system of a few megabytes
// on a folder of the test, so that a write runs out of space (ENOSPC) the way
// it does on a full disk.
#pragma once

#include <QtCore/QString>

#include <cstdint>

namespace TestSupport
{
  /// A tmpfs of `bytes` mounted on `folder` (made when missing) for the
  /// object's life; unmounted (lazily, so that an open file does not keep
  /// it) when the object goes. Needs the right to mount (root): without it,
  /// or when the system refuses, `mounted` is false and `reason` tells why,
  /// for the test's skip.
  class SmallFileSystem
  {
  public:
    SmallFileSystem(const QString& folder, uint64_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    [[nodiscard]] bool mounted() const { return m_mounted; }
    [[nodiscard]] const QString& reason() const { return m_reason; }
    [[nodiscard]] const QString& folder() const { return m_folder; }
    /// Fills the file system with a file "filler" below the folder until a
    /// write fails, then frees `leave` bytes of it again (rounded to the
    /// file system's blocks); true when the file system is full then.
    bool fill(uint64_t leave = 0);
    /// Bytes an unprivileged writer may still use there.
    [[nodiscard]] uint64_t freeBytes() const;

  private:
    QString m_folder;
    QString m_reason;
    bool m_mounted = false;
  };
} // namespace TestSupport
