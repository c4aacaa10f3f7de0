#include <Tandel/server/BufferBudget.hpp>

#include <Brisko/BufferAccount.hpp>
#include <Brisko/TransportManager.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/memory/HeapTrimmer.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace Tandel
{
  namespace
  {
    /// Where the account's listener posts to. The listener runs on a
    /// transport's thread and may race the budget's destruction on the main
    /// thread: the budget clears the pointer under the mutex before it goes,
    /// so a post either completes first (and Qt drops the event with the
    /// object) or does not happen.
    struct Notice
    {
      std::mutex mutex;
      BufferBudget* budget = nullptr;
    };

    QString closeReason(const QString& key, int64_t held, int64_t limit)
    {
      return QStringLiteral("The server's connections hold more unfinished input and unsent output than "
                            "\"%1\" allows (%2 bytes); this connection held the most (%3 bytes) and was closed")
        .arg(key)
        .arg(limit)
        .arg(held);
    }
  } // namespace

  class BufferBudget::D
  {
  public:
    std::shared_ptr<Notice> notice = std::make_shared<Notice>();
    std::shared_ptr<Brisko::BufferAccount> account;
    HolderList holders;
    ClosedListener closed;
    /// The setting of the limit, as the log lines name it.
    QString key = QStringLiteral("connection/max-buffered-bytes-total");
    /// Transports closed in this episode that still count bytes: they let go
    /// of them on their own threads, so a pass meanwhile counts them as
    /// leaving instead of closing others for them.
    struct Closing
    {
      std::weak_ptr<Brisko::TransportManager> transport;
      /// Its figure when last seen alive.
      int64_t lastBytes = 0;
      /// When it was first seen gone (its destructor gives the account back
      /// the last figure just after the last reference went).
      std::optional<std::chrono::steady_clock::time_point> goneSince;
    };
    std::vector<Closing> closing;
    int episodeCloses = 0;
    bool followUpPending = false;
    uint64_t closedCount = 0;

    /// Bytes the transports closed before still hold. One that let go of
    /// its bytes stays listed while it exists: a closed connection may still
    /// read what its peer had sent before the socket shut, and that must
    /// count as leaving, not make it a holder to close (and count) a second
    /// time. One that is gone still counts its last figure for a follow-up
    /// period, since its destructor settles the account only after its last
    /// reference went.
    int64_t leavingBytes()
    {
      const auto now = std::chrono::steady_clock::now();
      int64_t leaving = 0;
      std::erase_if(closing, [&leaving, now](Closing& entry) {
        if (const auto transport = entry.transport.lock())
        {
          entry.lastBytes = std::max<int64_t>(0, transport->bufferedBytes());
          leaving += entry.lastBytes;
          return false;
        }
        if (!entry.goneSince)
          entry.goneSince = now;
        if (now - *entry.goneSince >= std::chrono::milliseconds(FOLLOW_UP_MS))
          return true;
        leaving += entry.lastBytes;
        return false;
      });
      return leaving;
    }

    bool isClosing(const Brisko::TransportManager* transport) const
    {
      return std::any_of(closing.begin(), closing.end(), [transport](const Closing& entry) {
        const auto held = entry.transport.lock();
        return held.get() == transport;
      });
    }

    /// Another pass soon, to see the closed ones let go (and end the
    /// episode) or to close more.
    void scheduleFollowUp(BufferBudget& budget)
    {
      if (followUpPending)
        return;
      followUpPending = true;
      QTimer::singleShot(FOLLOW_UP_MS, &budget, [&budget, this] {
        followUpPending = false;
        budget.enforce();
      });
    }

    void endEpisode()
    {
      if (episodeCloses == 0)
        return;
      Torvik::Trace::info("BufferBudget::enforce # Buffered bytes are within \"%s\" (%lld) again, %d connections "
                          "were closed for it (%d of them not logged one by one)",
                          key.toUtf8().constData(), (long long)account->limit(), episodeCloses,
                          std::max(0, episodeCloses - LOGGED_CLOSES_PER_EPISODE));
      episodeCloses = 0;
      // The closed connections' buffers are free now; the C library would
      // keep the pages for later allocations. One trim follows the episode,
      // on the trimmer's own thread.
      Torvik::HeapTrimmer::instance().noteReleased();
    }
  };

  BufferBudget::BufferBudget(int64_t limit, HolderList holders, ClosedListener closed)
    : BufferBudget(limit, std::move(holders), std::move(closed), QStringLiteral("connection/max-buffered-bytes-total"),
                   nullptr)
  {
  }

  BufferBudget::BufferBudget(int64_t limit, HolderList holders, ClosedListener closed, QString key,
                             std::shared_ptr<Brisko::BufferAccount> parent)
    : d(std::make_unique<D>())
  {
    d->holders = std::move(holders);
    d->closed = std::move(closed);
    d->key = std::move(key);
    d->notice->budget = this;
    d->account = std::make_shared<Brisko::BufferAccount>(
      limit,
      [notice = d->notice] {
        const std::lock_guard<std::mutex> lock(notice->mutex);
        if (BufferBudget* budget = notice->budget)
          QMetaObject::invokeMethod(budget, [budget] { budget->enforce(); }, Qt::QueuedConnection);
      },
      std::move(parent));
  }

  BufferBudget::~BufferBudget()
  {
    const std::lock_guard<std::mutex> lock(d->notice->mutex);
    d->notice->budget = nullptr;
  }

  const std::shared_ptr<Brisko::BufferAccount>& BufferBudget::account() const { return d->account; }

  uint64_t BufferBudget::closedCount() const { return d->closedCount; }

  void BufferBudget::enforce()
  {
    // From here on a further growth past the limit asks for another pass.
    d->account->rearm();
    const int64_t limit = d->account->limit();
    if (limit <= 0)
      return;
    const int64_t leaving = d->leavingBytes();
    const int64_t held = d->account->held();
    int64_t excess = held - leaving - limit;
    if (excess <= 0)
    {
      if (d->closing.empty())
        d->endEpisode();
      else
        d->scheduleFollowUp(*this);
      return;
    }

    // The figures move while the pass runs: each holder's is read once.
    std::vector<std::pair<int64_t, Holder>> ranked;
    for (Holder& holder : d->holders())
    {
      if (!holder.transport || d->isClosing(holder.transport.get()))
        continue;
      const int64_t bytes = holder.transport->bufferedBytes();
      if (bytes > 0)
        ranked.emplace_back(bytes, std::move(holder));
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    bool closedAny = false;
    for (const auto& [bytes, holder] : ranked)
    {
      if (excess <= 0)
        break;
      // A transport may be listed twice (a handshake's entry lingers after
      // its connection took over).
      if (d->isClosing(holder.transport.get()))
        continue;
      if (++d->episodeCloses <= LOGGED_CLOSES_PER_EPISODE)
        Torvik::Trace::error("BufferBudget::enforce # Connection %u to %s holds %lld bytes of unfinished input and "
                             "unsent output, the most while all connections hold %lld, more than the %lld of "
                             "\"%s\": closing it",
                             holder.connectionId, holder.transport->peerAddress().constData(), (long long)bytes,
                             (long long)(held - leaving), (long long)limit, d->key.toUtf8().constData());
      holder.transport->closeWithReason(closeReason(d->key, bytes, limit));
      d->closing.push_back(D::Closing{holder.transport, bytes, std::nullopt});
      ++d->closedCount;
      closedAny = true;
      excess -= bytes;
      if (d->closed)
        d->closed(holder);
    }
    // Without a holder to close the bytes belong to connections on their
    // way out; the next growth past the limit asks again.
    if (!closedAny && d->closing.empty())
      return;
    d->scheduleFollowUp(*this);
  }
} // namespace Tandel
