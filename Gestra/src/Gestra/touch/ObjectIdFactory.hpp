// Gestra/touch/ObjectIdFactory.hpp - the process-wide source of local object ids.
#pragma once

#include <Gestra/touch/TrackedData.hpp>

#include <atomic>
#include <cstdint>

namespace Gestra
{
  /// Ids come from one atomic 32-bit counter starting at 0; it wraps modulo
  /// 2^32, so ids from 2^31 on come out negative. Safe from any thread.
  class ObjectIdFactory
  {
  public:
    ObjectIdFactory() = default;
    ObjectIdFactory(const ObjectIdFactory&) = delete;
    ObjectIdFactory& operator=(const ObjectIdFactory&) = delete;

    /// The factory every source of the process takes its ids from.
    static ObjectIdFactory& instance();

    /// Reserves `count` consecutive ids and returns the first.
    ObjectId generateId(unsigned count);

  private:
    std::atomic<uint32_t> m_counter{0};
  };
} // namespace Gestra
