// Callory/core/GarbageCollectable.cpp - hold counts of the REST models.
#include <Callory/core/GarbageCollectable.hpp>

namespace Callory
{
  void GarbageCollectable::gcAddRef() { holdCount.fetch_add(1); }
  // Holds nest: with two guards on one model the count is 2, and collection is allowed again only
  // after both have released theirs.
  bool GarbageCollectable::isGcAllowed() const { return holdCount.load() <= 0; }
  void GarbageCollectable::gcRelease() { holdCount.fetch_sub(1); }

  GcLockGuard::GcLockGuard(GarbageCollectable* model) : heldModel(model) { heldModel->gcAddRef(); }
  GcLockGuard::GcLockGuard(const GcLockGuard& other) : heldModel(other.heldModel)
  {
    if (heldModel)
      heldModel->gcAddRef();
  }
  // Clearing the source makes its destructor skip the release; otherwise the one hold would be
  // given back twice.
  GcLockGuard::GcLockGuard(GcLockGuard&& other) noexcept : heldModel(other.heldModel) { other.heldModel = nullptr; }
  GcLockGuard::~GcLockGuard()
  {
    if (heldModel)
      heldModel->gcRelease();
  }
} // namespace Callory
