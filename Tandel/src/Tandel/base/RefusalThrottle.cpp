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
      guessing = guessing || it->refusals > 0;
      if (const std::optional<Clock::time_point> next = d->earliestCheck(it.value(), now))
      {
        earliest = std::max(earliest, *next);
        spent.append(key);
      }
    }
    if (D::expired(d->server, now))
      d->server = ThrottleEntry{0, now, now};
    const int serverDelay = d->delayFor(d->server.refusals, d->serverFreeRefusals);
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
      if (const int delay = d->delayFor(it->refusals, d->freeRefusals); delay > 0)
        wait = std::max(wait, d->place(it.value(), delay, now));
    }
    if (D::expired(d->server, now))
      d->server = ThrottleEntry{0, now, now};
    if (const int delay = d->delayFor(d->server.refusals, d->serverFreeRefusals); delay > 0)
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
