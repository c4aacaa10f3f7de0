// Torvik/memory/MemChecker.hpp - a debugging allocator that records live blocks.
#pragma once

#include <cstdint>
#include <memory>

namespace Torvik
{
  /// Blocks allocated through the checker are recorded with their size and the
  /// call stack of the allocation, so that a program can count its live
  /// allocations and find those never released. Every allocation captures a
  /// stack and takes a lock: meant for diagnosis, not for hot paths.
  ///
  /// A weakly held singleton: the records live as long as some holder keeps
  /// the checker; the next `instance` after that starts with none.
  class MemChecker
  {
  public:
    MemChecker();
    /// Drops the records; the blocks themselves are not freed.
    ~MemChecker();

    MemChecker(const MemChecker&) = delete;
    MemChecker& operator=(const MemChecker&) = delete;

    static std::shared_ptr<MemChecker> instance();
    /// Empty before the first checker and expired after the last holder let go;
    /// never creates one.
    static std::weak_ptr<MemChecker> weakInstance();

    /// A block of the system allocator, recorded with `size` and the calling
    /// stack. A failed allocation returns null and records nothing.
    void* malloc(uint64_t size);
    /// Frees a recorded block and forgets it. An unrecorded block is taken to
    /// come from the plain allocator: it is freed too and, while
    /// `setAssertOnFreeErrors` is on, an error is logged. Null does nothing.
    void free(void* ptr);

    /// Bytes of the recorded blocks.
    [[nodiscard]] uint64_t allocated() const;
    [[nodiscard]] uint64_t allocationCount() const;
    /// Forgets every record without freeing any block.
    void clearAllocations();
    /// Whether `free` of an unrecorded block is logged (on by default).
    void setAssertOnFreeErrors(bool enabled);
    /// Does nothing in this build.
    void printAllocations();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
