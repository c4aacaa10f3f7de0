// Tandel/base/RefusalThrottle.hpp - slows down the guessing of secrets
// (access tokens, the connection password, document passwords): after a few
// refusals from one address, or for one document, each further check of
// that address or document waits, longer with each refusal, and those checks
// run one after another; past a server-wide budget of refusals the checks of
// addresses that are past their own free refusals wait besides. A sign-in
// also counts under its subject (the account, or the first characters of an
// access token) and under the pair of address and subject: the address and
// the pair slow and refuse the guesser, the subject only spaces the checks
// of one account (never by more than SUBJECT_MAX_WAIT_MS for an address that
// has not failed against it), so the owner gets in while others guess.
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
    /// A subject (an account, a token prefix) past its free refusals has its
    /// checks spaced by this, whichever address they come from: guessing
    /// one account from any number of addresses runs at most two checks a
    /// second (besides the one first try of each address that never failed
    /// against it).
    static constexpr int SUBJECT_SPACING_MS = 500;
    /// The longest wait the subject's spacing puts on a check from an
    /// address that has not failed against the subject: such a check always
    /// runs, at most this late.
    static constexpr int SUBJECT_MAX_WAIT_MS = 500;
    /// The characters of an access token that its subject key holds.
    static constexpr int TOKEN_PREFIX_CHARS = 8;

    /// The leave of one sign-in (admitSignIn).
    struct SignInLeave
    {
      /// Refused unchecked ("too many requests"): the wait is the time
      /// until a check may be admitted. Else the check runs after the wait.
      bool refused = false;
      int waitMs = 0;
    };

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
    /// The key under which refused access tokens that begin with the same
    /// TOKEN_PREFIX_CHARS characters count.
    [[nodiscard]] static QByteArray tokenKey(const QString& token);
    /// The key under which the refusals of one address for one subject
    /// (an account or token key) count.
    [[nodiscard]] static QByteArray pairKey(const QByteArray& address, const QByteArray& subject);

    /// For a sign-in that is refused rather than held while its address
    /// waits (the REST API's password and token sign-ins): refused with the
    /// wait while the address's or the pair's own delay runs (their checks
    /// are spaced as by admitCheck), or past the server-wide count for an
    /// address that is itself past its free refusals. Else admitted, after
    /// a wait when the subject is past its free refusals: its checks are
    /// spaced by SUBJECT_SPACING_MS; a check from an address that has not
    /// failed against the subject waits at most SUBJECT_MAX_WAIT_MS, one
    /// from an address that has is refused when its turn would come later.
    /// An unknown account and a known one are treated alike.
    [[nodiscard]] SignInLeave admitSignIn(const QByteArray& address, const QByteArray& subject);
    /// For a sign-in that is held, never refused (the engine's handshake):
    /// the milliseconds its check waits, from the address's and the pair's
    /// own delays (spaced as by reserveCheck), the server-wide count for an
    /// address past its free refusals, and the subject's spacing (at most
    /// SUBJECT_MAX_WAIT_MS for an address that has not failed against it).
    [[nodiscard]] int reserveSignIn(const QByteArray& address, const QByteArray& subject);
    /// Counts a refused sign-in under the address, the pair and the subject.
    void noteSignInRefusal(const QByteArray& address, const QByteArray& subject);

    /// The milliseconds a check of a secret that starts now waits, for a
    /// check counted under `keys` (its address, and the document for a
    /// document password): 0 while no key has more than the free refusals.
    /// The checks of one key are spaced by the wait, so parallel
    /// connections do not guess faster; past the server-wide budget a check
    /// under a key past its own free refusals waits for the server-wide
    /// spacing too; no check waits more than twice the longest wait.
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
