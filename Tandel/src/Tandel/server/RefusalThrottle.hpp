// Tandel/server/RefusalThrottle.hpp - slows down the guessing of secrets
// (access tokens, the connection password) from one address: after a few
// refusals, each further credential check from that address waits, longer
// with each refusal, and the checks of one address run one after another.
#pragma once

#include <QtCore/QByteArray>

#include <chrono>
#include <memory>

namespace Tandel
{
  /// One per engine server; main thread only. The table of addresses is
  /// bounded (TABLE_LIMIT entries; an address without a refusal for
  /// FORGET_SECONDS starts afresh, the oldest entry goes when the table is
  /// full).
  class RefusalThrottle
  {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr int TABLE_LIMIT = 4096;
    static constexpr int FORGET_SECONDS = 600;
    /// The first wait; each further refusal doubles it, up to the maximum.
    static constexpr int BASE_DELAY_MS = 250;

    RefusalThrottle();
    ~RefusalThrottle();
    RefusalThrottle(const RefusalThrottle&) = delete;
    RefusalThrottle& operator=(const RefusalThrottle&) = delete;

    /// Refusals that cost nothing, and the longest wait.
    void configure(int freeRefusals, int maxDelayMs);

    /// The milliseconds a credential check from `address` that starts now
    /// waits; 0 while the address has no more than the free refusals. The
    /// checks of one address are spaced by the wait, so parallel
    /// connections do not guess faster; -1 when the checks already waiting
    /// would take more than twice the longest wait (the check is refused
    /// unchecked).
    [[nodiscard]] int reserveCheck(const QByteArray& address);
    /// Counts a refused check from `address`.
    void noteRefusal(const QByteArray& address);

    /// Refusals counted for the address (0 when unknown or forgotten).
    [[nodiscard]] int refusals(const QByteArray& address) const;
    [[nodiscard]] int entryCount() const;

  private:
    class D;
    std::unique_ptr<D> d;
  };
} // namespace Tandel
