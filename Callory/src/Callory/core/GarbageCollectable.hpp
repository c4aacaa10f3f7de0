// Callory/core/GarbageCollectable.hpp - the hold count of a REST model and the
// scoped hold (GcLockGuard) that operations take while they work on one. The
// collection of idle models drops a model only while nothing holds it.
#pragma once

#include <atomic>

namespace Callory
{
  class GarbageCollectable
  {
  public:
    GarbageCollectable() = default;
    virtual ~GarbageCollectable() = default;
    GarbageCollectable(const GarbageCollectable&) = delete;
    GarbageCollectable& operator=(const GarbageCollectable&) = delete;

    virtual void gcAddRef();
    /// True while no hold is taken (a plain read).
    [[nodiscard]] virtual bool isGcAllowed() const;
    virtual void gcRelease();

  private:
    std::atomic<int> holdCount{0};
  };

  /// One hold of one model for the guard's whole life; copying takes a second
  /// hold, moving hands the hold over. No assignment.
  class GcLockGuard
  {
  public:
    /// `model` is never null.
    explicit GcLockGuard(GarbageCollectable* model);
    GcLockGuard(const GcLockGuard& other);
    GcLockGuard(GcLockGuard&& other) noexcept;
    ~GcLockGuard();
    GcLockGuard& operator=(const GcLockGuard&) = delete;
    GcLockGuard& operator=(GcLockGuard&&) = delete;

  private:
    GarbageCollectable* heldModel;
  };
} // namespace Callory
