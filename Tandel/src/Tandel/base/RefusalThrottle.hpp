// Tandel/base/RefusalThrottle.hpp - slows down the guessing of secrets
// (access tokens, the connection password, document passwords): after a few
// refusals from one address, or for one document, each further check of
// that address or document waits, longer with each refusal, and those checks
// run one after another; past a server-wide budget of refusals every check
// waits. A check is delayed, never refused, by the throttle, so a valid
// secret still gets through while someone else is guessing.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>

class QString;

#include <chrono>
#include <functional>
#include <memory>

namespace Tandel
{
  /// One per engine server; main thread only. The table of addresses and
  /// documents is bounded (TABLE_LIMIT entries; an entry without a refusal
  /// for FORGET_SECONDS starts afresh, the oldest entry goes when the table
  /// is full).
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

    /// Refusals that cost nothing per address or document, the longest
    /// wait of one check, and the refusals that cost nothing server-wide.
    void configure(int freeRefusals, int maxDelayMs, int serverFreeRefusals);

    /// The key under which the refusals of a document's passwords count
    /// (no address starts with it).
    [[nodiscard]] static QByteArray documentKey(const QByteArray& documentId);
    /// The key under which the refusals of a document's passwords from one
    /// address count (neither an address nor a document key starts like it).
    [[nodiscard]] static QByteArray addressDocumentKey(const QByteArray& address, const QByteArray& documentId);
    /// The key under which the refused passwords of one account count,
    /// whichever address they come from (the address compared without
    /// regard to case; no address and no document key starts like it).
    [[nodiscard]] static QByteArray accountKey(const QString& email);

    /// The milliseconds a check of a secret that starts now waits, for a
    /// check counted under `keys` (its address, and the document for a
    /// document password): 0 while no key has more than the free refusals
    /// and the server-wide budget holds. The checks of one key are spaced
    /// by the wait, so parallel connections do not guess faster; no check
    /// waits more than twice the longest wait.
    [[nodiscard]] int reserveCheck(const QList<QByteArray>& keys);
    [[nodiscard]] int reserveCheck(const QByteArray& address) { return reserveCheck(QList<QByteArray>{address}); }
    /// The milliseconds until a check under `keys` may run without waiting
    /// on any of them: 0 while every key has free refusals left, and once
    /// the wait after each spent key's last placed check or refusal has
    /// passed.
    /// The server-wide budget is not consulted: a check that cannot wait
    /// (one inside a transaction) is refused while this is above 0, and
    /// guessing elsewhere must not turn away an owner's change.
    [[nodiscard]] int pendingWait(const QList<QByteArray>& keys) const;
    /// For a check that is refused rather than held while it would wait (a
    /// sign-in answered "too many requests"): 0 when the check may run now,
    /// and then it is placed, so that the next check under a spent key
    /// waits its delay from now (parallel guesses are no faster); else the
    /// milliseconds until it may run, and nothing is placed. The
    /// server-wide budget counts only for a check under a key that has
    /// refusals of its own: an address that is not guessing is not slowed
    /// by the guessing of others.
    [[nodiscard]] int admitCheck(const QList<QByteArray>& keys);
    /// Counts a refused check under each of `keys` and once server-wide.
    void noteRefusal(const QList<QByteArray>& keys);
    void noteRefusal(const QByteArray& address) { noteRefusal(QList<QByteArray>{address}); }

    /// Refusals counted for the key (0 when unknown or forgotten).
    [[nodiscard]] int refusals(const QByteArray& key) const;
    /// Refusals counted server-wide (0 once forgotten).
    [[nodiscard]] int serverRefusals() const;
    [[nodiscard]] int entryCount() const;

    /// Replaces the steady clock that every wait is measured on (an empty
    /// function puts it back), so that a test decides when a wait has passed
    /// instead of racing it.
    void setClockForTest(std::function<Clock::time_point()> clock);

  private:
    class D;
    std::unique_ptr<D> d;
  };
} // namespace Tandel
