#include <Tandel/base/RefusalThrottle.hpp>

#include <QtCore/QHash>
#include <QtCore/QString>

#include <algorithm>
#include <optional>

namespace Tandel
{
  namespace
  {
    struct ThrottleEntry
    {
      int refusals = 0;
      RefusalThrottle::Clock::time_point lastRefusal;
      /// When the next check under the key may run.
      RefusalThrottle::Clock::time_point nextCheck;
    };
  } // namespace

  class RefusalThrottle::D
  {
  public:
    QHash<QByteArray, ThrottleEntry> table;
    /// The refusals of every key together.
    ThrottleEntry server;
    int freeRefusals = 10;
    int maxDelayMs = 8000;
    int serverFreeRefusals = 100;
    /// Empty: the steady clock.
    std::function<Clock::time_point()> clock;

    [[nodiscard]] Clock::time_point now() const { return clock ? clock() : Clock::now(); }

    [[nodiscard]] static bool expired(const ThrottleEntry& entry, Clock::time_point now)
    {
      return now - entry.lastRefusal > std::chrono::seconds(FORGET_SECONDS) && now >= entry.nextCheck;
    }

    /// Room for one more entry: expired entries go, then the oldest.
    void makeRoom(Clock::time_point now)
    {
      if (table.size() < TABLE_LIMIT)
        return;
      for (auto it = table.begin(); it != table.end();)
        it = expired(it.value(), now) ? table.erase(it) : std::next(it);
      if (table.size() < TABLE_LIMIT)
        return;
      auto oldest = table.begin();
      for (auto it = table.begin(); it != table.end(); ++it)
      {
        if (it->lastRefusal < oldest->lastRefusal)
          oldest = it;
      }
      table.erase(oldest);
    }

    /// The live entry of `key` (an expired one is erased), or null.
    [[nodiscard]] ThrottleEntry* live(const QByteArray& key, Clock::time_point now)
    {
      auto it = table.find(key);
      if (it == table.end())
        return nullptr;
      if (expired(it.value(), now))
      {
        table.erase(it);
        return nullptr;
      }
      return &it.value();
    }

    /// Whether the entry is past its free refusals (its checks wait).
    [[nodiscard]] bool spent(const ThrottleEntry* entry) const
    {
      return entry && delayFor(entry->refusals, freeRefusals) > 0;
    }

    /// The server-wide entry, started afresh once forgotten; its delay (0
    /// within the server-wide budget).
    [[nodiscard]] int serverDelay(Clock::time_point now)
    {
      if (expired(server, now))
        server = ThrottleEntry{0, now, now};
      return delayFor(server.refusals, serverFreeRefusals);
    }

    /// The slot of a check under a subject past its free refusals, spaced
    /// after the subject's last placed check (the callers bound it); nullopt
    /// while the subject does not space its checks.
    [[nodiscard]] std::optional<Clock::time_point> subjectSlot(const ThrottleEntry* subject,
                                                               Clock::time_point now) const
    {
      if (!subject || subject->refusals < std::max(freeRefusals, 1))
        return std::nullopt;
      return std::max(now, subject->nextCheck + std::chrono::milliseconds(SUBJECT_SPACING_MS));
    }

    [[nodiscard]] int delayFor(int refusals, int free) const
    {
      // The free refusals are answered at once; from then on each check
      // waits, doubling from the base (the shift stays small: no overflow).
      if (refusals <= 0 || refusals < free)
        return 0;
      const int64_t delay = int64_t(BASE_DELAY_MS) << std::min(refusals - free, 20);
      return int(std::min<int64_t>(delay, maxDelayMs));
    }

    /// When the next check under the entry may run without waiting: the
    /// entry's wait after its last placed check or refusal, whichever is
    /// later; nullopt while the entry has no wait (free refusals left).
    [[nodiscard]] std::optional<Clock::time_point> earliestCheck(const ThrottleEntry& entry,
                                                                 Clock::time_point now) const
    {
      if (expired(entry, now))
        return std::nullopt;
      const int delay = delayFor(entry.refusals, freeRefusals);
      if (delay <= 0)
        return std::nullopt;
      return std::max(entry.nextCheck, entry.lastRefusal) + std::chrono::milliseconds(delay);
    }

    /// Places a check that waits `delay` after the checks already placed
    /// under the entry; the wait from now in milliseconds. A check is never
    /// placed later than twice the longest wait from now: beyond that the
    /// check waits that long and runs, rather than being refused unchecked,
    /// which would turn away a valid secret while someone else guesses.
    [[nodiscard]] int64_t place(ThrottleEntry& entry, int delay, Clock::time_point now) const
    {
      const Clock::time_point start = std::max(now, entry.nextCheck);
      const Clock::time_point latest = now + std::chrono::milliseconds(int64_t(maxDelayMs) * 2);
      const Clock::time_point next = std::min(start + std::chrono::milliseconds(delay), latest);
      entry.nextCheck = std::max(entry.nextCheck, next);
      return std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    }
  };

  RefusalThrottle::RefusalThrottle() : d(std::make_unique<D>()) {}

  RefusalThrottle::~RefusalThrottle() = default;

  void RefusalThrottle::configure(int freeRefusals, int maxDelayMs, int serverFreeRefusals)
  {
    d->freeRefusals = std::max(freeRefusals, 0);
    d->maxDelayMs = std::max(maxDelayMs, 0);
    d->serverFreeRefusals = std::max(serverFreeRefusals, 0);
  }

  QByteArray RefusalThrottle::documentKey(const QByteArray& documentId)
  {
    return QByteArrayLiteral("document ") + documentId;
  }

  QByteArray RefusalThrottle::addressDocumentKey(const QByteArray& address, const QByteArray& documentId)
  {
    // Addresses hold no space, so the key tells its two parts apart.
    return QByteArrayLiteral("from ") + address + QByteArrayLiteral(" document ") + documentId;
  }

  QByteArray RefusalThrottle::accountKey(const QString& email)
  {
    return QByteArrayLiteral("account ") + email.toLower().toUtf8();
  }

  QByteArray RefusalThrottle::tokenKey(const QString& token)
  {
    return QByteArrayLiteral("token ") + token.left(TOKEN_PREFIX_CHARS).toUtf8();
  }

  QByteArray RefusalThrottle::pairKey(const QByteArray& address, const QByteArray& subject)
  {
    // Addresses hold no space, so the key tells its two parts apart.
    return QByteArrayLiteral("from ") + address + QByteArrayLiteral(" for ") + subject;
  }

  RefusalThrottle::SignInLeave RefusalThrottle::admitSignIn(const QByteArray& address, const QByteArray& subject)
  {
    const Clock::time_point now = d->now();
    ThrottleEntry* own = d->live(address, now);
    ThrottleEntry* pair = d->live(pairKey(address, subject), now);
    ThrottleEntry* about = d->live(subject, now);
    // The guesser's own keys: refused while their delay runs.
    Clock::time_point earliest = now;
    bool spent = false;
    for (const ThrottleEntry* entry : {own, pair})
    {
      if (!entry)
        continue;
      if (const std::optional<Clock::time_point> next = d->earliestCheck(*entry, now))
      {
        earliest = std::max(earliest, *next);
        spent = true;
      }
    }
    const int serverDelay = d->serverDelay(now);
    const bool serverCounts = d->spent(own) && serverDelay > 0;
    if (serverCounts)
      earliest = std::max(earliest, std::max(d->server.nextCheck, d->server.lastRefusal) +
                                      std::chrono::milliseconds(serverDelay));
    if (earliest > now)
      return {true, int(std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count())};
    // The subject only spaces its checks: an address that never failed
    // against it waits a short while at most; one that did waits its turn
    // or is refused until its turn comes within that while.
    Clock::time_point slot = now;
    if (const std::optional<Clock::time_point> next = d->subjectSlot(about, now))
    {
      const Clock::time_point cap = now + std::chrono::milliseconds(SUBJECT_MAX_WAIT_MS);
      slot = *next;
      if (slot > cap)
      {
        if (pair && pair->refusals > 0)
          return {true, int(std::chrono::ceil<std::chrono::milliseconds>(slot - cap).count())};
        slot = cap;
      }
      about->nextCheck = std::max(about->nextCheck, slot);
    }
    if (spent)
    {
      for (ThrottleEntry* entry : {own, pair})
        if (d->spent(entry))
          entry->nextCheck = std::max(entry->nextCheck, slot);
    }
    if (serverCounts)
      d->server.nextCheck = std::max(d->server.nextCheck, slot);
    return {false, int(std::chrono::ceil<std::chrono::milliseconds>(slot - now).count())};
  }

  int RefusalThrottle::reserveSignIn(const QByteArray& address, const QByteArray& subject)
  {
    const Clock::time_point now = d->now();
    ThrottleEntry* own = d->live(address, now);
    ThrottleEntry* pair = d->live(pairKey(address, subject), now);
    ThrottleEntry* about = d->live(subject, now);
    int64_t wait = 0;
    for (ThrottleEntry* entry : {own, pair})
    {
      if (!entry)
        continue;
      if (const int delay = d->delayFor(entry->refusals, d->freeRefusals); delay > 0)
        wait = std::max(wait, d->place(*entry, delay, now));
    }
    if (const int delay = d->serverDelay(now); delay > 0 && d->spent(own))
      wait = std::max(wait, d->place(d->server, delay, now));
    if (std::optional<Clock::time_point> slot = d->subjectSlot(about, now))
    {
      // Held, never refused: at most the short while for an address that
      // never failed against the subject, twice the longest wait for one
      // that did.
      const bool clean = !pair || pair->refusals == 0;
      const Clock::time_point cap =
        now + std::chrono::milliseconds(clean ? int64_t(SUBJECT_MAX_WAIT_MS) : int64_t(d->maxDelayMs) * 2);
      *slot = std::min(*slot, cap);
      about->nextCheck = std::max(about->nextCheck, *slot);
      wait = std::max<int64_t>(wait, std::chrono::ceil<std::chrono::milliseconds>(*slot - now).count());
    }
    return int(wait);
  }

  void RefusalThrottle::noteSignInRefusal(const QByteArray& address, const QByteArray& subject)
  {
    noteRefusal(QList<QByteArray>{address, pairKey(address, subject), subject});
  }

  int RefusalThrottle::admitCheck(const QList<QByteArray>& keys)
  {
    const Clock::time_point now = d->now();
    Clock::time_point earliest = now;
    bool guessing = false;
    QList<QByteArray> spent;
    for (const QByteArray& key : keys)
    {
      auto it = d->table.find(key);
      if (it == d->table.end())
        continue;
      if (D::expired(it.value(), now))
      {
        d->table.erase(it);
        continue;
      }
      guessing = guessing || d->spent(&it.value());
      if (const std::optional<Clock::time_point> next = d->earliestCheck(it.value(), now))
      {
        earliest = std::max(earliest, *next);
        spent.append(key);
      }
    }
    const int serverDelay = d->serverDelay(now);
    const bool serverCounts = guessing && serverDelay > 0;
    if (serverCounts)
      earliest = std::max(earliest, std::max(d->server.nextCheck, d->server.lastRefusal) +
                                      std::chrono::milliseconds(serverDelay));
    if (earliest > now)
      return int(std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count());
    for (const QByteArray& key : spent)
      d->table[key].nextCheck = now;
    if (serverCounts)
      d->server.nextCheck = now;
    return 0;
  }

  int RefusalThrottle::pendingWait(const QList<QByteArray>& keys) const
  {
    const Clock::time_point now = d->now();
    int64_t wait = 0;
    for (const QByteArray& key : keys)
    {
      const auto it = d->table.constFind(key);
      if (it == d->table.constEnd())
        continue;
      if (const std::optional<Clock::time_point> earliest = d->earliestCheck(it.value(), now);
          earliest && *earliest > now)
        wait = std::max<int64_t>(wait, std::chrono::ceil<std::chrono::milliseconds>(*earliest - now).count());
    }
    return int(wait);
  }

  int RefusalThrottle::reserveCheck(const QList<QByteArray>& keys)
  {
    const Clock::time_point now = d->now();
    int64_t wait = 0;
    bool guessing = false;
    for (const QByteArray& key : keys)
    {
      ThrottleEntry* entry = d->live(key, now);
      if (!entry)
        continue;
      if (const int delay = d->delayFor(entry->refusals, d->freeRefusals); delay > 0)
      {
        wait = std::max(wait, d->place(*entry, delay, now));
        guessing = true;
      }
    }
    // The server-wide count slows only keys that are guessing themselves.
    if (const int delay = d->serverDelay(now); delay > 0 && guessing)
      wait = std::max(wait, d->place(d->server, delay, now));
    return int(wait);
  }

  void RefusalThrottle::noteRefusal(const QList<QByteArray>& keys)
  {
    const Clock::time_point now = d->now();
    for (const QByteArray& key : keys)
    {
      auto it = d->table.find(key);
      if (it == d->table.end())
      {
        d->makeRoom(now);
        it = d->table.insert(key, ThrottleEntry{0, now, now});
      }
      else if (D::expired(it.value(), now))
      {
        *it = ThrottleEntry{0, now, now};
      }
      ++it->refusals;
      it->lastRefusal = now;
    }
    if (D::expired(d->server, now))
      d->server = ThrottleEntry{0, now, now};
    ++d->server.refusals;
    d->server.lastRefusal = now;
  }

  int RefusalThrottle::refusals(const QByteArray& key) const
  {
    const auto it = d->table.constFind(key);
    if (it == d->table.constEnd() || D::expired(it.value(), d->now()))
      return 0;
    return it->refusals;
  }

  int RefusalThrottle::serverRefusals() const { return D::expired(d->server, d->now()) ? 0 : d->server.refusals; }

  int RefusalThrottle::entryCount() const { return d->table.size(); }

  void RefusalThrottle::setClockForTest(std::function<Clock::time_point()> clock) { d->clock = std::move(clock); }
} // namespace Tandel
