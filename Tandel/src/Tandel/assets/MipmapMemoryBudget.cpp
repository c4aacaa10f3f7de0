// Tandel/assets/MipmapMemoryBudget.cpp - tickets admitted in their order
// within the budget.
#include <Tandel/assets/MipmapMemoryBudget.hpp>

#include <algorithm>
#include <mutex>
#include <set>

namespace Tandel
{
  struct MipmapMemoryBudget::Ticket::Shared
  {
    std::mutex mutex;
    uint64_t bytes = 0;         // under `mutex`
    uint64_t next = 1;          // under `mutex`: the number of the next ticket
    std::set<uint64_t> waiting; // under `mutex`: numbers of tickets not admitted, oldest first
    uint64_t running = 0;       // under `mutex`: admitted tickets
    Statistics statistics;      // under `mutex`
  };

  MipmapMemoryBudget::Ticket::Ticket(std::shared_ptr<Shared> shared, uint64_t number, uint64_t cost)
    : m_shared(std::move(shared)), m_number(number), m_cost(cost)
  {
  }

  MipmapMemoryBudget::Ticket::~Ticket()
  {
    std::lock_guard lock(m_shared->mutex);
    if (m_admitted)
    {
      m_shared->statistics.inUse -= m_cost;
      --m_shared->running;
    }
    else
    {
      m_shared->waiting.erase(m_number);
    }
  }

  bool MipmapMemoryBudget::Ticket::tryAdmit()
  {
    std::lock_guard lock(m_shared->mutex);
    if (m_admitted)
      return true;
    Shared& shared = *m_shared;
    // Only the oldest waiting ticket may go: a large job keeps its turn.
    const bool first = !shared.waiting.empty() && *shared.waiting.begin() == m_number;
    const uint64_t cost = std::min(m_cost, shared.bytes);
    const bool fits = shared.running == 0 || (shared.bytes > 0 && shared.statistics.inUse + cost <= shared.bytes);
    if (!first || !fits)
    {
      ++shared.statistics.deferred;
      return false;
    }
    m_cost = cost;
    shared.waiting.erase(m_number);
    ++shared.running;
    shared.statistics.inUse += m_cost;
    shared.statistics.peakInUse = std::max(shared.statistics.peakInUse, shared.statistics.inUse);
    ++shared.statistics.admitted;
    m_admitted = true;
    return true;
  }

  void MipmapMemoryBudget::Ticket::suspend()
  {
    std::lock_guard lock(m_shared->mutex);
    if (!m_admitted)
      return;
    m_shared->statistics.inUse -= m_cost;
    --m_shared->running;
    // The same number: the ticket is again the oldest, or nearly so.
    m_shared->waiting.insert(m_number);
    m_admitted = false;
  }

  uint64_t MipmapMemoryBudget::Ticket::cost() const { return m_cost; }

  MipmapMemoryBudget::MipmapMemoryBudget(uint64_t bytes) : m_shared(std::make_shared<Ticket::Shared>())
  {
    m_shared->bytes = bytes;
  }

  MipmapMemoryBudget::~MipmapMemoryBudget() = default;

  void MipmapMemoryBudget::setBytes(uint64_t bytes)
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->bytes = bytes;
  }

  uint64_t MipmapMemoryBudget::bytes() const
  {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->bytes;
  }

  std::unique_ptr<MipmapMemoryBudget::Ticket> MipmapMemoryBudget::ticket(uint64_t cost)
  {
    std::lock_guard lock(m_shared->mutex);
    const uint64_t number = m_shared->next++;
    m_shared->waiting.insert(number);
    return std::unique_ptr<Ticket>(new Ticket(m_shared, number, cost));
  }

  MipmapMemoryBudget::Statistics MipmapMemoryBudget::statistics() const
  {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->statistics;
  }
} // namespace Tandel
