// Callory/core/AnonymousLimit.hpp - the rate of the REST routes that
// need no token (password-reset tokens, their check and use, registration,
// e-mail confirmation): each caller address, and each e-mail address named,
// has a bucket of requests per route that refills at a steady rate (a
// person's whole round of registration, confirmation and reset fits in
// the buckets); a request that
// finds an empty bucket is answered "too many requests" with the wait until
// the bucket has one again, before any lookup, hash or mail. The refusals
// are logged once per episode with their count, not once each.
//
// Main thread only. The tables are bounded (TABLE_LIMIT entries each; a full
// bucket is forgotten first, then the one used longest ago).
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class QObject;

namespace Callory
{
  class AnonymousLimit
  {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr int TABLE_LIMIT = 8192;
    /// One caller address on one route: 5 requests at once, then one every
    /// 12 s (five a minute).
    static constexpr int ADDRESS_BURST = 5;
    static constexpr int ADDRESS_REFILL_MS = 12000;
    /// One e-mail address named on one route: 3 requests at once, then one
    /// a minute.
    static constexpr int EMAIL_BURST = 3;
    static constexpr int EMAIL_REFILL_MS = 60000;
    /// The window of the episode log: a window with refusals writes one
    /// line with their count; the first one without ends the episode.
    static constexpr int EPISODE_WINDOW_MS = 10000;

    /// `context` owns the episode log's timer (the main thread's object).
    explicit AnonymousLimit(QObject* context);
    ~AnonymousLimit();
    AnonymousLimit(const AnonymousLimit&) = delete;
    AnonymousLimit& operator=(const AnonymousLimit&) = delete;

    /// Takes one request of `route` from `address` (and for `email`, when
    /// not empty, compared without regard to case): 0 when admitted, else
    /// the milliseconds until it would be, and nothing is taken.
    [[nodiscard]] int take(const char* route, const QByteArray& address, const QString& email);

    /// Other rates than the defaults above, for buckets made from now on
    /// (tests of other things than the rate).
    void configure(int addressBurst, int addressRefillMs, int emailBurst, int emailRefillMs);

    /// Refusals counted since this object was made.
    [[nodiscard]] int64_t refusals() const;
    /// Replaces the steady clock (an empty function puts it back).
    void setClockForTest(std::function<Clock::time_point()> clock);

  private:
    class D;
    std::unique_ptr<D> d;
  };
} // namespace Callory
