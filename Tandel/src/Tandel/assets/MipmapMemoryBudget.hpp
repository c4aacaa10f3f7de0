// Tandel/assets/MipmapMemoryBudget.hpp - the server-wide share of memory that
// the making of mipmap levels and previews may hold at once.
//
// Each job takes a ticket with the memory it will need (estimated from the
// image's size before its levels start) and is admitted in the order of the
// tickets: the first waiting ticket is admitted when its cost fits beside the
// jobs that run, and no later ticket passes it, so a large job is never
// starved by small ones. A cost larger than the whole budget is admitted
// alone, once nothing else runs. A ticket that is let go (its job ended, or
// it waits no longer) gives its memory and its place back.
//
// Thread-safe: tickets are taken, tried and let go on any thread; nothing
// blocks, so that a job that is not admitted gives its worker back and tries
// again later.
#pragma once

#include <cstdint>
#include <memory>

namespace Tandel
{
  class MipmapMemoryBudget
  {
  public:
    /// A job's place in the budget; let go on destruction.
    class Ticket
    {
    public:
      ~Ticket();
      Ticket(const Ticket&) = delete;
      Ticket& operator=(const Ticket&) = delete;

      /// True once the job may run: it was admitted now or before. A ticket
      /// that is not admitted keeps its place.
      [[nodiscard]] bool tryAdmit();
      /// Gives the memory back but keeps the place, for a job that has to
      /// wait for something else before it can go on.
      void suspend();
      /// The memory the ticket holds once admitted (its cost, at most the
      /// whole budget).
      [[nodiscard]] uint64_t cost() const;

    private:
      friend class MipmapMemoryBudget;
      struct Shared;
      Ticket(std::shared_ptr<Shared> shared, uint64_t number, uint64_t cost);
      std::shared_ptr<Shared> m_shared;
      uint64_t m_number = 0;
      uint64_t m_cost = 0;
      bool m_admitted = false;
    };

    /// What the budget saw, for tests and benchmarks.
    struct Statistics
    {
      /// Memory held by admitted tickets now, and the most held at once.
      uint64_t inUse = 0;
      uint64_t peakInUse = 0;
      /// Admissions, and tries that found the ticket had to wait.
      uint64_t admitted = 0;
      uint64_t deferred = 0;
    };

    /// `bytes` is the budget; 0 admits one job at a time.
    explicit MipmapMemoryBudget(uint64_t bytes);
    ~MipmapMemoryBudget();
    MipmapMemoryBudget(const MipmapMemoryBudget&) = delete;
    MipmapMemoryBudget& operator=(const MipmapMemoryBudget&) = delete;

    /// Applies to tries made afterwards.
    void setBytes(uint64_t bytes);
    [[nodiscard]] uint64_t bytes() const;

    /// A ticket at the end of the queue for a job that needs `cost` bytes.
    [[nodiscard]] std::unique_ptr<Ticket> ticket(uint64_t cost);

    [[nodiscard]] Statistics statistics() const;

  private:
    std::shared_ptr<Ticket::Shared> m_shared;
  };
} // namespace Tandel
