/*
 * Limits how many documents a user may create, both within a sliding time window and in total. A
 * caller asks `refusal` first, where an empty text means the document is allowed, and calls
 * `record` for a creation that counts, since `refusal` itself records nothing. The window is kept
 * in memory as creation times per user, whereas the total is counted afresh from the index tree at
 * each check. Nothing here takes a lock, and even `refusal` changes the stored windows, so callers
 * have to serialise their calls.
 */
#include <Tandel/foldertree/DocumentQuota.hpp>

#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <Torvik/log/RepeatedMessageThrottle.hpp>
#include <Torvik/log/Trace.hpp>

#include <deque>
#include <iterator>
#include <unordered_map>
#include <vector>

namespace Tandel
{
  class DocumentQuota::D
  {
  public:
    // These defaults hold until `configure` is called; a value of 0 or less turns that limit off.
    int32_t perMinute = 60;
    int32_t total = 10000;
    /// Per user, the creation times within the last window, oldest first;
    /// never more than `perMinute` of them.
    std::unordered_map<int64_t, std::deque<Torvik::TimeStamp>> windows;
    /// A burst is refused over and over: the first refusals are logged,
    /// then a count.
    Torvik::Trace::RepeatedMessageThrottle refusalLines{5, 1000};

    // Hands the text back unchanged, so `refusal` can log and answer in one step. The throttle is
    // shared by all users: one user's burst also uses up the detailed lines of the others.
    QString refuse(int64_t userId, QString text)
    {
      const auto action = refusalLines.next();
      // A user who reached a limit is answered with it; the server is fine.
      if (action == Torvik::Trace::RepeatedMessageThrottle::LogWithDetails)
        Torvik::Trace::info("DocumentQuota::refusal # A document of user %lld refused: %s", (long long)userId,
                            text.toUtf8().constData());
      else if (action == Torvik::Trace::RepeatedMessageThrottle::LogSummary)
        Torvik::Trace::info("DocumentQuota::refusal # %llu documents refused for their users' quotas so far",
                            (unsigned long long)refusalLines.count());
      return text;
    }

    std::deque<Torvik::TimeStamp>& window(int64_t userId, Torvik::TimeStamp now)
    {
      // The sweep runs only when a new user would join a full map, and before that user's window
      // is inserted; afterwards it would erase the new, still empty window. TRACKED_USERS is where
      // sweeping starts, not a hard cap, as users with recent creations stay.
      if (windows.size() >= size_t(TRACKED_USERS) && !windows.contains(userId))
        dropEmptyWindows(now);
      std::deque<Torvik::TimeStamp>& times = windows[userId];
      dropOld(times, now);
      return times;
    }

    static void dropOld(std::deque<Torvik::TimeStamp>& times, Torvik::TimeStamp now)
    {
      const Torvik::TimeStamp start = now - Torvik::TimeStamp(WINDOW_SECONDS * Torvik::TimeStamp::FRACTIONS_PER_SECOND);
      // Times are appended in call order, so the loop can stop at the first one that is recent
      // enough. A creation exactly WINDOW_SECONDS old no longer counts.
      while (!times.empty() && times.front() <= start)
        times.pop_front();
    }

    void dropEmptyWindows(Torvik::TimeStamp now)
    {
      for (auto it = windows.begin(); it != windows.end();)
      {
        dropOld(it->second, now);
        // Erasing invalidates only the erased iterator, and `erase` returns the next one to
        // continue from.
        it = it->second.empty() ? windows.erase(it) : std::next(it);
      }
    }
  };

  DocumentQuota::DocumentQuota() : d(std::make_unique<D>()) {}

  DocumentQuota::~DocumentQuota() = default;

  // Applies from the next check on. Windows already longer than a lowered bound are trimmed when
  // `record` next runs for that user.
  void DocumentQuota::configure(int32_t perMinute, int32_t total)
  {
    d->perMinute = perMinute;
    d->total = total;
  }

  int32_t DocumentQuota::perMinute() const { return d->perMinute; }

  int32_t DocumentQuota::total() const { return d->total; }

  bool DocumentQuota::isExempt(int64_t userId)
  {
    return userId == UserManager::systemUserId() || userId == UserManager::internalServerUserId();
  }

  QString DocumentQuota::refusal(int64_t userId, int pending, const ServerNode* indexRoot, Torvik::TimeStamp now)
  {
    if (isExempt(userId))
      return QString();
    // `pending` is added to the recorded creations. With a bound of 60 and 58 recorded, 1 pending
    // gives 59 and passes, while 2 give 60 and are refused. This check comes first, so it spares
    // the tree walk and its text is the answer when both limits are reached.
    if (d->perMinute > 0 && int64_t(d->window(userId, now).size()) + pending >= d->perMinute)
      return d->refuse(userId, rateText(d->perMinute));
    // Without an index root the total can't be counted, and only the rate limit applies.
    if (indexRoot && d->total > 0 && ownedCanvases(*indexRoot, userId) + pending >= d->total)
      return d->refuse(userId, totalText(d->total));
    return QString();
  }

  void DocumentQuota::record(int64_t userId, Torvik::TimeStamp now)
  {
    // With the rate limit off no times are kept, so turning it on later starts from empty windows.
    // The return also ensures that the bound is positive when it is cast to size_t below.
    if (isExempt(userId) || d->perMinute <= 0)
      return;
    std::deque<Torvik::TimeStamp>& times = d->window(userId, now);
    times.push_back(now);
    // A lowered bound, or creations admitted together: the window keeps
    // only what the bound can ask about.
    while (times.size() > size_t(d->perMinute))
      times.pop_front();
  }

  int64_t DocumentQuota::ownedCanvases(const ServerNode& root, int64_t userId)
  {
    int64_t owned = 0;
    // An explicit stack replaces recursion, so a deeply nested tree doesn't use up the call stack.
    // The cost grows with the number of nodes visited, whoever owns them.
    std::vector<const ServerNode*> stack{&root};
    while (!stack.empty())
    {
      const ServerNode* node = stack.back();
      stack.pop_back();
      if (node->isCanvasDocument())
      {
        // A document without an integer "owner" counts for nobody. Either way the walk doesn't
        // descend into a canvas document.
        const std::optional<int> owner = node->intAttributeValue("owner");
        if (owner && int64_t(*owner) == userId)
          ++owned;
        continue;
      }
      for (const auto& [name, child] : node->childNodes())
      {
        if (child)
          stack.push_back(child.get());
      }
    }
    return owned;
  }

  QString DocumentQuota::rateText(int32_t perMinute)
  {
    return QStringLiteral("Too many documents created: at most %1 per minute are allowed, try again later")
      .arg(perMinute);
  }

  QString DocumentQuota::totalText(int32_t total)
  {
    return QStringLiteral("Too many documents: at most %1 per user are allowed").arg(total);
  }
} // namespace Tandel
