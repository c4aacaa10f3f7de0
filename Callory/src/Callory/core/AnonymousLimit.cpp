/*
 * Limits how many requests each route accepts per address and per email, using token buckets, and
 * tells a refused caller how long to wait. take() fetches one bucket from each of two tables,
 * compares their waits and charges both or neither. Buckets are refilled from the clock when they
 * are touched; the one timer only groups refusals into logged episodes. No lock is taken, so calls
 * and timer events must stay on one thread.
 */
#include <Callory/core/AnonymousLimit.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TracePeerText.hpp>

#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <algorithm>
#include <cmath>

namespace Callory
{
  namespace
  {
    const char* const limitModule = "Callory";

    /// A bucket of requests that refills at a steady rate.
    struct Bucket
    {
      double tokens = 0;
      AnonymousLimit::Clock::time_point updated;
    };

    // `burst` is the most tokens a bucket holds and `refillMs` the time to regain one. With burst
    // 5 and refillMs 2000, five requests pass at once, then one every two seconds.
    struct Rate
    {
      int burst;
      int refillMs;
    };

    constexpr Rate addressRate{AnonymousLimit::ADDRESS_BURST, AnonymousLimit::ADDRESS_REFILL_MS};
    constexpr Rate emailRate{AnonymousLimit::EMAIL_BURST, AnonymousLimit::EMAIL_REFILL_MS};

    class BucketTable
    {
    public:
      explicit BucketTable(Rate rate) : m_rate(rate) {}

      void setRate(Rate rate)
      {
        m_rate = rate;
        // The stored token counts were built up under the old rate, so they are dropped and every
        // key starts with a full bucket.
        m_table.clear();
      }

      /// The bucket of `key` refilled up to now, made full when unknown.
      Bucket& at(const QByteArray& key, AnonymousLimit::Clock::time_point now)
      {
        auto it = m_table.find(key);
        if (it == m_table.end())
        {
          // Room is made before the insert: a new bucket is full, and the sweep would erase it
          // again.
          makeRoom(now);
          it = m_table.insert(key, Bucket{double(m_rate.burst), now});
        }
        refill(*it, now);
        return *it;
      }

      /// The milliseconds until the bucket holds one request.
      [[nodiscard]] int64_t waitMs(const Bucket& bucket) const
      {
        // The missing fraction is turned into time and rounded up, so that a caller who waits this
        // long finds a whole token: 0.25 tokens at 2000 ms each give 1500 ms.
        return bucket.tokens >= 1.0 ? 0 : int64_t(std::ceil((1.0 - bucket.tokens) * m_rate.refillMs));
      }

    private:
      void refill(Bucket& bucket, AnonymousLimit::Clock::time_point now) const
      {
        const double elapsedMs = std::chrono::duration<double, std::milli>(now - bucket.updated).count();
        // Fractions of a token are kept, so frequent calls lose no refill time. A negative elapsed
        // time adds nothing, and the burst caps what a long pause can save up.
        bucket.tokens = std::min(double(m_rate.burst), bucket.tokens + std::max(elapsedMs, 0.0) / m_rate.refillMs);
        bucket.updated = now;
      }

      /// Full buckets are forgotten first (they start full again), then the
      /// one used longest ago.
      void makeRoom(AnonymousLimit::Clock::time_point now)
      {
        if (m_table.size() < AnonymousLimit::TABLE_LIMIT)
          return;
        for (auto it = m_table.begin(); it != m_table.end();)
        {
          // The stored count dates from the last touch, so it is brought up to date before the
          // test for a full bucket.
          refill(*it, now);
          it = it->tokens >= m_rate.burst ? m_table.erase(it) : std::next(it);
        }
        if (m_table.size() < AnonymousLimit::TABLE_LIMIT)
          return;
        auto oldest = m_table.begin();
        for (auto it = m_table.begin(); it != m_table.end(); ++it)
          if (it->updated < oldest->updated)
            oldest = it;
        m_table.erase(oldest);
      }

      Rate m_rate;
      QHash<QByteArray, Bucket> m_table;
    };
  } // namespace

  class AnonymousLimit::D
  {
  public:
    explicit D(QObject* context) : episodeTimer(context) {}

    BucketTable addresses{addressRate};
    BucketTable emails{emailRate};
    std::function<Clock::time_point()> clock;
    int64_t total = 0;
    /// The episode: refusals in the current window and in the whole
    /// episode; the timer runs while an episode lasts.
    int64_t inWindow = 0;
    int64_t inEpisode = 0;
    QTimer episodeTimer;

    [[nodiscard]] Clock::time_point now() const { return clock ? clock() : Clock::now(); }

    void countRefusal(const char* route, const QByteArray& address)
    {
      ++total;
      // The first refusal of an episode is logged at once and left out of `inWindow`. Five quick
      // refusals log one line, then "4" when the window ends, and "5" as the episode's total after
      // a window without any.
      if (inEpisode++ > 0)
      {
        ++inWindow;
        return;
      }
      Torvik::Trace::trace(limitModule, Torvik::Trace::WARNING,
                           "Callory::AnonymousLimit # Refused requests without a token: too many for %s from %s; "
                           "further refusals are counted, one line per %d s",
                           route, Torvik::Trace::escapedPeerText(address).constData(), EPISODE_WINDOW_MS / 1000);
      episodeTimer.start(EPISODE_WINDOW_MS);
    }

    void windowEnded()
    {
      if (inWindow > 0)
      {
        Torvik::Trace::trace(limitModule, Torvik::Trace::WARNING,
                             "Callory::AnonymousLimit # Refused requests without a token: %lld in the last %d s",
                             static_cast<long long>(inWindow), EPISODE_WINDOW_MS / 1000);
        inWindow = 0;
        return;
      }
      // Reached only after a whole window without refusals. Zeroing `inEpisode` makes the next
      // refusal open a new episode with its own first line.
      Torvik::Trace::trace(limitModule, Torvik::Trace::INFO,
                           "Callory::AnonymousLimit # Refused requests without a token: the episode ended after %lld",
                           static_cast<long long>(inEpisode));
      inEpisode = 0;
      episodeTimer.stop();
    }
  };

  AnonymousLimit::AnonymousLimit(QObject* context) : d(std::make_unique<D>(context))
  {
    // The timer is also the receiver, so the connection ends together with it.
    QObject::connect(&d->episodeTimer, &QTimer::timeout, &d->episodeTimer, [this] { d->windowEnded(); });
  }

  AnonymousLimit::~AnonymousLimit() = default;

  int AnonymousLimit::take(const char* route, const QByteArray& address, const QString& email)
  {
    const Clock::time_point now = d->now();
    // Routes hold no space, so the keys tell their parts apart.
    const QByteArray prefix = QByteArray(route) + ' ';
    // This reference stays valid through the email lookup below because that one changes a
    // different table.
    Bucket& own = d->addresses.at(prefix + address, now);
    // Lower case makes spellings of one email share a bucket. Without an email, the address alone
    // decides.
    Bucket* named = email.isEmpty() ? nullptr : &d->emails.at(prefix + email.toLower().toUtf8(), now);
    // The longer wait counts, since both buckets need a token. A refusal returns before either is
    // charged, so retrying early costs nothing.
    const int64_t wait = std::max(d->addresses.waitMs(own), named ? d->emails.waitMs(*named) : int64_t(0));
    if (wait > 0)
    {
      d->countRefusal(route, address);
      return int(std::min<int64_t>(wait, 3600000));
    }
    own.tokens -= 1.0;
    if (named)
      named->tokens -= 1.0;
    return 0;
  }

  void AnonymousLimit::configure(int addressBurst, int addressRefillMs, int emailBurst, int emailRefillMs)
  {
    // The lower bound of 1 keeps the refill division away from zero and lets a full bucket hold at
    // least one request.
    d->addresses.setRate(Rate{std::max(addressBurst, 1), std::max(addressRefillMs, 1)});
    d->emails.setRate(Rate{std::max(emailBurst, 1), std::max(emailRefillMs, 1)});
  }

  int64_t AnonymousLimit::refusals() const { return d->total; }

  void AnonymousLimit::setClockForTest(std::function<Clock::time_point()> clock) { d->clock = std::move(clock); }
} // namespace Callory
