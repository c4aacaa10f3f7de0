// Torvik/memory/MemChecker.cpp - the allocation records.
#include <Torvik/memory/MemChecker.hpp>

#include <Torvik/log/CallStack.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/sync/WeakSingleton.hpp>

#include <atomic>
#include <cstdlib>
#include <map>

namespace
{
  // constinit rules out dynamic initialisation, so static constructors in other files find this
  // object already initialised.
  constinit Torvik::WeakSingleton<Torvik::MemChecker> s_memChecker;
}

namespace Torvik
{
  class MemChecker::D
  {
  public:
    struct Record
    {
      CallStack stack;
      uint64_t size = 0;
    };

    std::map<void*, Record> records;
    // Guards the records and the total.
    mutable Mutex mutex{false};
    uint64_t total = 0;
    std::atomic<bool> assertOnFreeErrors{true};
  };

  MemChecker::MemChecker() : m_d(std::make_unique<D>()) {}

  MemChecker::~MemChecker() = default;

  std::shared_ptr<MemChecker> MemChecker::instance() { return s_memChecker.instance(); }

  std::weak_ptr<MemChecker> MemChecker::weakInstance() { return s_memChecker.weakInstance(); }

  void* MemChecker::malloc(uint64_t size)
  {
    void* block = std::malloc(size);
    if (!block)
      return nullptr;
    Guard guard(m_d->mutex);
    D::Record& record = m_d->records[block];
    record.stack = CallStack();
    record.size = size;
    m_d->total += size;
    return block;
  }

  void MemChecker::free(void* ptr)
  {
    if (!ptr)
      return;
    {
      Guard guard(m_d->mutex);
      auto it = m_d->records.find(ptr);
      if (it != m_d->records.end())
      {
        m_d->total -= it->second.size;
        // Erased before std::free gives the address back to the allocator, from where another
        // thread's malloc could receive it and record it anew.
        m_d->records.erase(it);
        std::free(ptr);
        return;
      }
    }
    // Reached outside the lock for a pointer without a record, which includes blocks handed out
    // before clearAllocations; total stays as it is, since their bytes were never counted or were
    // already dropped.
    if (m_d->assertOnFreeErrors.load())
      Trace::error("Tried to free invalid pointer %p! (maybe tried to zorvfree a normal malloc?)", ptr);
    std::free(ptr);
  }

  uint64_t MemChecker::allocated() const
  {
    Guard guard(m_d->mutex);
    return m_d->total;
  }

  uint64_t MemChecker::allocationCount() const
  {
    Guard guard(m_d->mutex);
    return m_d->records.size();
  }

  void MemChecker::clearAllocations()
  {
    Guard guard(m_d->mutex);
    m_d->records.clear();
    // Reset under the same lock as the map, so no reader sees one without the other: with blocks
    // of 10 and 20 bytes it goes from 30 to 0, and freeing them later subtracts nothing.
    m_d->total = 0;
  }

  void MemChecker::setAssertOnFreeErrors(bool enabled) { m_d->assertOnFreeErrors.store(enabled); }

  void MemChecker::printAllocations() {}
}
