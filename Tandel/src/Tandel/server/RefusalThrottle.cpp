#include <Tandel/server/RefusalThrottle.hpp>

#include <QtCore/QHash>

#include <algorithm>

namespace Tandel
{
  namespace
  {
    struct Entry
    {
      int refusals = 0;
      RefusalThrottle::Clock::time_point lastRefusal;
      /// When the next check of the address may run.
      RefusalThrottle::Clock::time_point nextCheck;
    };
  } // namespace

  class RefusalThrottle::D
  {
  public:
    QHash<QByteArray, Entry> table;
    int freeRefusals = 10;
    int maxDelayMs = 8000;

    [[nodiscard]] bool expired(const Entry& entry, Clock::time_point now) const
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

    [[nodiscard]] int delayFor(int refusals) const
    {
      // The free refusals are answered at once; from then on each check
      // waits, doubling from the base (the shift stays small: no overflow).
      if (refusals <= 0 || refusals < freeRefusals)
        return 0;
      const int64_t delay = int64_t(BASE_DELAY_MS) << std::min(refusals - freeRefusals, 20);
      return int(std::min<int64_t>(delay, std::max(maxDelayMs, 0)));
    }
  };

  RefusalThrottle::RefusalThrottle() : d(std::make_unique<D>()) {}

  RefusalThrottle::~RefusalThrottle() = default;

  void RefusalThrottle::configure(int freeRefusals, int maxDelayMs)
  {
    d->freeRefusals = std::max(freeRefusals, 0);
    d->maxDelayMs = std::max(maxDelayMs, 0);
  }

  int RefusalThrottle::reserveCheck(const QByteArray& address)
  {
    const Clock::time_point now = Clock::now();
    auto it = d->table.find(address);
    if (it == d->table.end())
      return 0;
    if (d->expired(it.value(), now))
    {
      d->table.erase(it);
      return 0;
    }
    const int delay = d->delayFor(it->refusals);
    if (delay == 0)
      return 0;
    const Clock::time_point start = std::max(now, it->nextCheck);
    const Clock::time_point next = start + std::chrono::milliseconds(delay);
    // The backlog of one address is bounded: beyond it a check is refused
    // without being made, which tells a guesser nothing.
    if (next - now > std::chrono::milliseconds(int64_t(d->maxDelayMs) * 2))
      return -1;
    it->nextCheck = next;
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
  }

  void RefusalThrottle::noteRefusal(const QByteArray& address)
  {
    const Clock::time_point now = Clock::now();
    auto it = d->table.find(address);
    if (it == d->table.end())
    {
      d->makeRoom(now);
      it = d->table.insert(address, Entry{0, now, now});
    }
    else if (d->expired(it.value(), now))
    {
      *it = Entry{0, now, now};
    }
    ++it->refusals;
    it->lastRefusal = now;
  }

  int RefusalThrottle::refusals(const QByteArray& address) const
  {
    const auto it = d->table.constFind(address);
    if (it == d->table.constEnd() || d->expired(it.value(), Clock::now()))
      return 0;
    return it->refusals;
  }

  int RefusalThrottle::entryCount() const { return d->table.size(); }
} // namespace Tandel
